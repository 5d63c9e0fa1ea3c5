// Preloaded into the app host by its tests: a rename onto "peers.json" first
// waits ORBILUNE_TEST_SLOW_PEERS_MS milliseconds, so that the node's store is
// still being written when the host is asked to quit.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void wait_for_peers(const char* newpath) {
  const char* ms = getenv("ORBILUNE_TEST_SLOW_PEERS_MS");
  const char* slash = strrchr(newpath, '/');
  if (ms == NULL || strcmp(slash ? slash + 1 : newpath, "peers.json") != 0) return;
  const long v = atol(ms);
  struct timespec left = {v / 1000, (v % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int rename(const char* oldpath, const char* newpath) {
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  wait_for_peers(newpath);
  return real(oldpath, newpath);
}

int renameat(int olddir, const char* oldpath, int newdir, const char* newpath) {
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  wait_for_peers(newpath);
  return real(olddir, oldpath, newdir, newpath);
}

int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  wait_for_peers(newpath);
  return real(olddir, oldpath, newdir, newpath, flags);
}
