// The dispatcher and the channel over a real GLib main loop, without a display.
#include <orbilune/platform/channel.hpp>
#include <orbilune/platform/dispatcher.hpp>

#include <gtest/gtest.h>

#include <glib.h>
#include <glib-unix.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orbilune::platform {
namespace {

// Iterates the default context until `done` or a generous bound.
template <class P>
bool spin_until(P done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(200);
  }
  return true;
}

TEST(Dispatcher, PostsFromManyThreadsRunInOrderPerThreadAndAllRun) {
  Dispatcher d;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(d.post([&, t, i] { seen[t].push_back(i); }));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(spin_until([&] {
    size_t n = 0;
    for (auto& s : seen) n += s.size();
    return n == kThreads * kEach;
  }));
  for (auto& s : seen)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[i], i);
}

TEST(Dispatcher, OneThreadsPostsKeepTheirOrderAcrossTurns) {
  Dispatcher d;
  std::vector<int> order;
  d.post([&] {
    order.push_back(1);
    d.post([&] { order.push_back(3); });  // queued behind 2
  });
  d.post([&] { order.push_back(2); });
  ASSERT_TRUE(spin_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Dispatcher, QueryRunsInlineOnTheMainThreadAndWaitsElsewhere) {
  Dispatcher d;
  EXPECT_TRUE(d.on_main_thread());
  auto inline_r = d.query([] { return 7; });  // no loop turn needed
  ASSERT_TRUE(inline_r.has_value());
  EXPECT_EQ(*inline_r, 7);

  std::atomic<bool> got{false};
  std::thread::id ran_on;
  std::thread other([&] {
    EXPECT_FALSE(d.on_main_thread());
    auto r = d.query([&] {
      ran_on = std::this_thread::get_id();
      return std::string("answer");
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "answer");
    auto v = d.query([] {});  // a void query answers Unit
    EXPECT_TRUE(v.has_value());
    got = true;
  });
  ASSERT_TRUE(spin_until([&] { return got.load(); }));
  other.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Dispatcher, AfterTheLoopEndsPostsAndQueriesFailAtOnce) {
  Dispatcher d;
  // A query already waiting when the loop ends is released with the error.
  std::atomic<bool> waiting_done{false};
  std::string waiting_error;
  std::thread waiter([&] {
    auto r = d.query([] { return 1; });
    EXPECT_FALSE(r.has_value());
    if (!r) waiting_error = r.error();
    waiting_done = true;
  });
  // Wait for the query to be queued, then end the loop without running it.
  for (int i = 0; i < 20000 && d.pending() == 0; ++i) g_usleep(1000);
  ASSERT_EQ(d.pending(), 1u);
  d.shut_down();
  waiter.join();
  EXPECT_EQ(waiting_error, kLoopEndedText);

  EXPECT_FALSE(d.post([] { FAIL() << "ran after the end"; }));
  EXPECT_FALSE(d.query([] { return 3; }).has_value());  // not inline either
  std::thread late([&] {
    auto start = std::chrono::steady_clock::now();
    auto r = d.query([] { return 2; });
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
  late.join();
  // Nothing left to run on the context.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(FrameQueue, FramesAreLengthPrefixedBigEndian) {
  std::vector<uint8_t> m(0x010203, 0xab);
  auto f = frame_message(m);
  ASSERT_EQ(f.size(), m.size() + 4);
  EXPECT_EQ((std::vector<uint8_t>(f.begin(), f.begin() + 4)), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(frame_message({}), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(FrameQueue, BoundsTakeWholeMessagesOnly) {
  struct Case {
    const char* name;
    std::size_t max_bytes, max_messages;
    std::vector<std::size_t> sizes;
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"fits exactly", 24, 10, {8, 8}, {true, true}},
      {"one byte over", 23, 10, {8, 8}, {true, false}},
      {"a later small one still fits", 20, 10, {8, 12, 4}, {true, false, true}},
      {"message count", 1000, 2, {0, 0, 0}, {true, true, false}},
      {"larger than the whole bound", 10, 10, {7}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueue q(c.max_bytes, c.max_messages);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::vector<uint8_t> m(c.sizes[i], 1);
      EXPECT_EQ(q.push(m), c.taken[i]) << i;
    }
  }
  // A frame taken out for writing still counts until it is released.
  FrameQueue q(16, 10);
  ASSERT_TRUE(q.push(std::vector<uint8_t>(12, 0)));
  auto f = q.pop();
  EXPECT_EQ(f.size(), 16u);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.push(std::vector<uint8_t>(1, 0)));
  q.release(f.size());
  EXPECT_TRUE(q.push(std::vector<uint8_t>(12, 0)));
}

// Reads frames from the channel's reading end on the test thread.
struct Reader {
  int fd = -1;
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> messages;

  void pump() {
    uint8_t tmp[65536];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n > 0) buf.insert(buf.end(), tmp, tmp + n);
    for (;;) {
      if (buf.size() < 4) return;
      uint32_t len = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
      if (buf.size() < 4 + std::size_t(len)) return;
      messages.emplace_back(buf.begin() + 4, buf.begin() + 4 + len);
      buf.erase(buf.begin(), buf.begin() + 4 + len);
    }
  }
};

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
  return v;
}

TEST(PipeChannel, MessagesArriveWholeAndInOrderThroughAFullPipe) {
  Dispatcher d;
  auto ch = PipeChannel::create(d);
  ASSERT_TRUE(ch);
  Reader r;
  r.fd = ch->take_read_fd();
  ASSERT_GE(r.fd, 0);
  EXPECT_EQ(ch->take_read_fd(), -1);  // handed out once
  fcntl(r.fd, F_SETFL, fcntl(r.fd, F_GETFL) | O_NONBLOCK);

  const std::vector<std::size_t> sizes{0, 1, 9, 65536, 2u << 20, 3};
  // Sent from another thread while nobody reads: the 2 MiB one cannot fit
  // the pipe, so the writer must wait for room without blocking anyone.
  std::thread sender([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(ch->send(pattern(sizes[i], uint8_t(i))));
  });
  sender.join();
  ASSERT_TRUE(spin_until([&] {
    r.pump();
    return r.messages.size() == sizes.size();
  }));
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(r.messages[i], pattern(sizes[i], uint8_t(i))) << i;
  close(r.fd);
}

TEST(PipeChannel, AKeyFrameSizedMessageGoesIntoThePipeWholeWhileNobodyReads) {
  Dispatcher d;
  auto ch = PipeChannel::create(d);
  ASSERT_TRUE(ch);
  int fd = ch->take_read_fd();
  ASSERT_GE(fd, 0);
  const std::size_t size = 512u << 10;
  ASSERT_TRUE(ch->send(pattern(size, 7)));
  int queued = 0;
  EXPECT_TRUE(spin_until([&] { return ioctl(fd, FIONREAD, &queued) == 0 && std::size_t(queued) == size + 4; },
                         std::chrono::seconds(5)))
      << queued;
  close(fd);
}

TEST(PipeChannel, SendIsRefusedOnOverflowAndAfterEitherEndCloses) {
  Dispatcher d;
  {
    auto ch = PipeChannel::create(d, 100, 8);
    ASSERT_TRUE(ch);
    int fd = ch->take_read_fd();
    EXPECT_TRUE(ch->send(std::vector<uint8_t>(60, 1)));
    EXPECT_FALSE(ch->send(std::vector<uint8_t>(60, 2)));  // would pass the bound: lost whole
    EXPECT_TRUE(ch->send(std::vector<uint8_t>(20, 3)));
    ch->close();
    EXPECT_TRUE(ch->is_closed());
    EXPECT_FALSE(ch->send({1}));
    close(fd);
  }
  {
    // The page's end goes away: the write fails with EPIPE (no SIGPIPE),
    // and the channel refuses from then on.
    std::signal(SIGPIPE, SIG_IGN);
    auto ch = PipeChannel::create(d);
    close(ch->take_read_fd());
    EXPECT_TRUE(ch->send({1, 2, 3}));
    ASSERT_TRUE(spin_until([&] { return ch->is_closed(); }));
    EXPECT_FALSE(ch->send({4}));
  }
}

TEST(PipeChannel, ADroppedChannelWithFramesInFlightIsFreedWhenThePageEndCloses) {
  Dispatcher d;
  auto ch = PipeChannel::create(d);
  int fd = ch->take_read_fd();
  ASSERT_TRUE(ch->send(pattern(1u << 20, 1)));  // more than the pipe holds
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  std::weak_ptr<PipeChannel> weak = ch;
  ch.reset();  // the pending write keeps it alive
  close(fd);
  EXPECT_TRUE(spin_until([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace orbilune::platform
