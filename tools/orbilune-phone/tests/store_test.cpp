// The phone simulator's own key file and its list of computers.
#include "store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>


namespace fs = std::filesystem;
using orbilune_phone::KnownComputer;
using orbilune_phone::PhoneStore;

namespace {

class PhoneStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orbilune-phone-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PhoneStoreTest, KeyIsMadeOnceAndKeptPrivate) {
  std::string err;
  // The subdirectory does not exist yet, so this open has to create it as well as the key file.
  auto first = PhoneStore::open(dir_ / "d", &err);
  ASSERT_TRUE(first) << err;
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "d" / "phone.json").c_str(), &st), 0);
  // The mask leaves just the permission bits. The file holds the private key in plain hex, so
  // group and others must have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = PhoneStore::open(dir_ / "d", &err);
  ASSERT_TRUE(second) << err;
  // Equal keys show that the second open loaded the file and did not generate a new pair.
  EXPECT_EQ(first->keypair().pub, second->keypair().pub);
  EXPECT_EQ(first->peer_id(), second->peer_id());
}

TEST_F(PhoneStoreTest, ComputersAreRememberedAndForgotten) {
  std::string err;
  auto s = PhoneStore::open(dir_, &err);
  ASSERT_TRUE(s) << err;
  auto a = orbilune_core::handshake::generate_keypair();
  auto b = orbilune_core::handshake::generate_keypair();
  s->remember({orbilune_phone::peer_id_of(a.pub), "Desk", a.pub, "127.0.0.1:5000"});
  s->remember({orbilune_phone::peer_id_of(b.pub), "Lap", b.pub, ""});
  s->remember({orbilune_phone::peer_id_of(a.pub), "Desk 2", a.pub, "127.0.0.1:6000"});  // update in place

  // A second store reads the state back from disk, so the checks below cover saving and loading,
  // not just the list in memory.
  auto again = PhoneStore::open(dir_, &err);
  ASSERT_TRUE(again) << err;
  ASSERT_EQ(again->computers().size(), 2u);
  // The update kept the first position, and the list holds two entries after three calls to
  // remember.
  EXPECT_EQ(again->computers()[0].name, "Desk 2");
  ASSERT_NE(again->find_by_addr("127.0.0.1:6000"), nullptr);
  EXPECT_EQ(again->find_by_key(b.pub)->name, "Lap");
  EXPECT_EQ(again->find_by_id(orbilune_phone::peer_id_of(a.pub))->public_key, a.pub);
  EXPECT_TRUE(again->forget(a.pub));
  // The key is already gone, so the second call reports false.
  EXPECT_FALSE(again->forget(a.pub));
  // Opening once more shows that the removal reached the file.
  auto third = PhoneStore::open(dir_, &err);
  ASSERT_TRUE(third) << err;
  ASSERT_EQ(third->computers().size(), 1u);
  EXPECT_EQ(third->computers()[0].name, "Lap");
}

TEST_F(PhoneStoreTest, UnreadableFileIsAnErrorNotANewKey) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // open reads it.
  std::ofstream(dir_ / "phone.json") << "{not json";
  std::string err;
  EXPECT_FALSE(PhoneStore::open(dir_, &err));
  // The message has to name the file that could not be used.
  EXPECT_NE(err.find("phone.json"), std::string::npos);
  std::ifstream in(dir_ / "phone.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{not json");  // left alone
}

}  // namespace
