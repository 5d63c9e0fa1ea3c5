#include "orbilune_core/session/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "orbilune_base/log.hpp"
#include "orbilune_core/shared.hpp"

namespace orbilune_core::session {

namespace {

orbilune_log::Logger& log() {
  static auto& l = orbilune_log::get("orbilune_core::session");
  return l;
}

}  // namespace

// ---- Wakeup ----

void Wakeup::wake() {
  asio::post(strand_, [self = shared_from_this()] { self->wake_here(); });
}

void Wakeup::wake_here() {
  if (!armed_) return;
  armed_ = false;
  signal_.emit(asio::cancellation_type::terminal);
}

asio::cancellation_slot Wakeup::arm() {
  armed_ = true;
  return signal_.slot();
}

// ---- media queues ----

void MediaQueue::push(Head head, std::vector<uint8_t> message) {
  {
    std::lock_guard lk(mu_);
    on_push(message.size());
    entries_.push_back(Entry{head, std::move(message)});
  }
  notify();
}

PopResult MediaQueue::pop() {
  std::lock_guard lk(mu_);
  PopResult r;
  if (!entries_.empty()) {
    r.message = std::move(entries_.front().message);
    entries_.pop_front();
    on_pop(r.message->size());
  }
  r.more = !entries_.empty();
  return r;
}

void MediaQueue::notify() {
  raised_.store(true);
  if (writer_) writer_->wake();
}

std::size_t MediaQueue::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void VideoQueue::on_push(std::size_t n) { queued_.store(queued_.load() + n); }

void VideoQueue::on_pop(std::size_t n) {
  const std::size_t q = queued_.load();
  queued_.store(q > n ? q - n : 0);
}

// ---- Io ----

void Io::send(const orbilune_proto::ControlMsg& msg) const {
  auto out = Outgoing::message(orbilune_proto::kChannelControl, orbilune_proto::encode(msg));
  if (conn_ && std::holds_alternative<orbilune_proto::Pong>(msg)) {
    if (conn_->queued_pongs >= kMaxQueuedPongs) return;
    std::get<Outgoing::Message>(out.item).pong = true;
    if (tx_.send(std::move(out))) ++conn_->queued_pongs;
    return;
  }
  tx_.send(std::move(out));
}

// ---- join handles ----

struct JoinHandle::State {
  bool done = false;
  asio::steady_timer* waiter = nullptr;
};

JoinHandle JoinHandle::make() {
  JoinHandle h;
  h.state_ = std::make_shared<State>();
  return h;
}

bool JoinHandle::finished() const { return !state_ || state_->done; }

void JoinHandle::mark_finished() const {
  if (!state_) return;
  state_->done = true;
  if (state_->waiter) state_->waiter->cancel();
}

asio::awaitable<bool> JoinHandle::wait_for(std::chrono::steady_clock::duration limit) const {
  if (finished()) co_return true;
  auto state = state_;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  state->waiter = &timer;
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  state->waiter = nullptr;
  co_return state->done;
}

// ---- reader ----

namespace {

// Read in large pieces and open every whole record they hold, so that a
// record costs no system call of its own.
constexpr std::size_t kReadBufferBytes = 4 * (kMaxCiphertext + 2);
// Read buffers of a connection whose records an opener task opens: one being
// read into, the others waiting for the opener or being opened.
constexpr std::size_t kOpenSlices = 4;

std::size_t record_len(const std::vector<uint8_t>& buf, std::size_t at) {
  return (std::size_t{buf[at]} << 8) | buf[at + 1];
}

// One past the last whole transport record in [start, end).
std::size_t whole_records_end(const std::vector<uint8_t>& buf, std::size_t start, std::size_t end) {
  while (end - start >= 2) {
    const std::size_t len = record_len(buf, start);
    if (end - start - 2 < len) break;
    start += 2 + len;
  }
  return start;
}

// Whole records for the opener; the last slice also carries the reader's error.
struct OpenSlice {
  std::vector<uint8_t> buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<std::string> error;
};

// What the opener gives back: the buffer of a slice whose messages it sent,
// or its end.
struct Opened {
  std::vector<uint8_t> buf;
  bool done = false;
};

// Opens the slices in order, sending each whole message and then an error on
// `incoming` as the reader would; ends at the first error, at the reader's end
// or once `stop` is set. Ending first, it stops the reader: nothing more of
// the connection is read, as when the reader itself meets an error. `records`
// is the reader's: it is used here only while a slice is out.
asio::awaitable<void> opener_task(std::shared_ptr<Connection> conn, std::shared_ptr<RecordReader> records,
                                  Receiver<OpenSlice> slices, Sender<Opened> back, Sender<Incoming> incoming,
                                  std::shared_ptr<Wakeup> session, std::shared_ptr<std::atomic<bool>> stop) {
  auto deliver = [&](Incoming item) {
    if (stop->load() || !incoming.send(std::move(item))) return false;
    if (session) session->wake();
    return true;
  };
  bool reader_ended = false;  // its last slice came, or it let go
  for (bool going = true; going;) {
    auto slice = co_await slices.async_recv();
    if (!slice) {
      reader_ended = true;
      break;
    }
    for (std::size_t at = slice->begin; going && at < slice->end;) {
      const std::size_t len = record_len(slice->buf, at);
      auto r = records->open(std::span<const uint8_t>(slice->buf.data() + at + 2, len));
      at += 2 + len;
      if (!r) {
        deliver(Incoming::error(std::move(r.error())));
        going = false;
      } else if (r->has_value()) {
        going = deliver(Incoming{std::move(**r)});
      }
    }
    if (going && slice->error) {
      deliver(Incoming::error(std::move(*slice->error)));
      reader_ended = true;
      going = false;
    }
    if (going) back.send(Opened{std::move(slice->buf)});
  }
  back.send(Opened{{}, true});
  if (!reader_ended && !stop->load()) {
    asio::post(conn->strand, [conn] {
      conn->reader_stopped = true;
      conn->reader_cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

// The reader's end of its opener task; the opener stops when this goes.
struct OpenerLink {
  OpenerLink() = default;
  OpenerLink(const OpenerLink&) = delete;
  OpenerLink& operator=(const OpenerLink&) = delete;
  ~OpenerLink() { stop->store(true); }

  Sender<OpenSlice> slices;
  Receiver<Opened> back;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::vector<uint8_t>> spares;  // buffers to read into next
  std::size_t out = 0;                       // slices not given back yet
};

void start_opener(OpenerLink& link, const std::shared_ptr<Connection>& conn, std::shared_ptr<RecordReader> records,
                  Sender<Incoming> incoming, std::shared_ptr<Wakeup> session) {
  auto [slices_tx, slices_rx] = unbounded_channel<OpenSlice>();
  auto [back_tx, back_rx] = unbounded_channel<Opened>();
  link.slices = std::move(slices_tx);
  link.back = std::move(back_rx);
  for (std::size_t i = 1; i < kOpenSlices; ++i) link.spares.emplace_back(kReadBufferBytes);
  asio::co_spawn(conn->opener,
                 opener_task(conn, std::move(records), std::move(slices_rx), std::move(back_tx),
                             std::move(incoming), std::move(session), link.stop),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);  // a task that throws broke an invariant
                 });
}

// Takes what the opener gave back; false once it has ended.
bool take_back(OpenerLink& link, Opened o) {
  if (o.done) return false;
  link.spares.push_back(std::move(o.buf));
  --link.out;
  return true;
}

}  // namespace

asio::awaitable<void> reader_task(std::shared_ptr<Connection> conn, std::shared_ptr<const Transport> transport,
                                  Sender<Incoming> incoming, std::shared_ptr<Wakeup> session) {
  auto records = std::make_shared<RecordReader>(std::move(transport));
  std::vector<uint8_t> buf(kReadBufferBytes);
  std::size_t start = 0;  // first byte not yet taken
  std::size_t end = 0;    // one past the last byte read
  // Once the session is live (its limit can no longer change), a read that
  // filled all the room (the peer sends faster than one thread opens) and
  // any read while slices are still out go to an opener task; otherwise the
  // reader opens the records itself, without a hand-off to wait for, and
  // only while no slice is out, so order holds.
  std::optional<OpenerLink> opener;
  bool filled = false;  // the last read took all the room there was
  // Something the opener gave back; cancelled by the reader's stop.
  auto wait_back = [&](std::error_code& ec) {
    return opener->back.async_receive(
        asio::bind_cancellation_slot(conn->reader_cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  };
  std::string error;
  bool failed = false;
  for (;;) {
    if (!opener && conn->opener && conn->pending_limit == kMaxPendingBytes) {
      records->set_pending_limit(kMaxPendingBytes);
      start_opener(opener.emplace(), conn, records, incoming, session);
    }
    if (opener) {
      while (auto o = opener->back.try_recv()) {
        if (!take_back(*opener, std::move(*o))) co_return;  // it ended at an error it sent
      }
      const std::size_t whole = whole_records_end(buf, start, end);
      if (whole > start && (opener->out > 0 || filled)) {
        if (opener->spares.empty()) {
          std::error_code ec;
          auto o = co_await wait_back(ec);
          if (conn->reader_stopped || ec || !o || !take_back(*opener, std::move(*o))) co_return;
        }
        std::vector<uint8_t> next = std::move(opener->spares.back());
        opener->spares.pop_back();
        const std::size_t tail = end - whole;
        std::memcpy(next.data(), buf.data() + whole, tail);
        if (!opener->slices.send(OpenSlice{std::move(buf), start, whole, std::nullopt})) co_return;
        ++opener->out;
        buf = std::move(next);
        start = 0;
        end = tail;
      }
    }
    bool delivered = false;
    while (end - start >= 2) {
      const std::size_t len = record_len(buf, start);
      if (end - start - 2 < len) break;
      if (delivered) {
        // Let the session take the message just sent before opening more.
        co_await asio::post(conn->strand, asio::use_awaitable);
        if (conn->reader_stopped) co_return;
        delivered = false;
      }
      records->set_pending_limit(conn->pending_limit);
      auto r = records->open(std::span<const uint8_t>(buf.data() + start + 2, len));
      start += 2 + len;
      if (!r) {
        error = std::move(r.error());
        failed = true;
        break;
      }
      if (r->has_value()) {
        if (!incoming.send(Incoming{std::move(**r)})) co_return;
        if (session) session->wake_here();
        delivered = true;
      }
    }
    if (failed) break;
    if (start == end) {
      start = end = 0;
    } else if (buf.size() - end < kMaxCiphertext + 2) {
      // Too little room behind a partial record for the rest of it.
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (conn->reader_stopped) co_return;
    std::error_code ec;
    const std::size_t room = buf.size() - end;
    const std::size_t n = co_await conn->socket.async_read_some(
        asio::buffer(buf.data() + end, room),
        asio::bind_cancellation_slot(conn->reader_cancel.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (!ec) {
      end += n;
      filled = n == room;
      continue;
    }
    if (conn->reader_stopped) co_return;
    error = fmt::format("read: {}", ec.message());
    break;
  }
  if (conn->reader_stopped) co_return;
  if (opener && opener->out > 0) {
    // The opener sends the error after the slices it holds; this task ends
    // after it, so that the reader's end still follows every message.
    if (!opener->slices.send(OpenSlice{{}, 0, 0, std::move(error)})) co_return;
    for (;;) {
      std::error_code ec;
      auto o = co_await wait_back(ec);
      if (conn->reader_stopped || ec || !o || !take_back(*opener, std::move(*o))) co_return;
    }
  }
  if (incoming.send(Incoming::error(std::move(error))) && session) session->wake_here();
}

// ---- writer ----

asio::awaitable<RecordWriter::Status> write_message(asio::ip::tcp::socket& socket, RecordWriter& records,
                                                    uint8_t channel, std::span<const uint8_t> message) {
  std::vector<uint8_t> out;
  auto sealed = records.append_message(channel, message, out);
  if (!sealed) co_return sealed;
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return orbilune_base::unexpected(ec.message());
  co_return RecordWriter::Status{};
}

namespace {

// Sends one video message record by record, writing all queued audio after
// each record so that audio never waits behind a large access unit.
asio::awaitable<RecordWriter::Status> write_video(asio::ip::tcp::socket& socket, RecordWriter& records,
                                                  std::vector<uint8_t>& buf, std::span<const uint8_t> message,
                                                  AudioQueue& audio) {
  for (const auto& rec : orbilune_proto::fragment(orbilune_proto::kChannelVideo, message)) {
    auto n = records.seal_record(rec, std::span<uint8_t>(buf));
    if (!n) co_return orbilune_base::unexpected(n.error());
    std::error_code ec;
    co_await asio::async_write(socket, asio::buffer(buf.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return orbilune_base::unexpected(ec.message());
    for (;;) {
      auto a = audio.pop();
      if (!a.message) break;
      auto w = co_await write_message(socket, records, orbilune_proto::kChannelAudio, *a.message);
      if (!w) co_return w;
    }
  }
  co_return RecordWriter::Status{};
}

}  // namespace

asio::awaitable<void> writer_task(std::shared_ptr<Connection> conn, std::shared_ptr<const Transport> transport,
                                  Receiver<Outgoing> outgoing, std::shared_ptr<VideoQueue> video,
                                  std::shared_ptr<AudioQueue> audio, std::shared_ptr<Wakeup> wake) {
  RecordWriter records(std::move(transport));
  std::vector<uint8_t> video_buf(kMaxCiphertext + 2);
  RecordWriter::Status status;
  for (;;) {
    // One item per turn, always looking in the same order.
    std::optional<Outgoing> item = outgoing.try_recv();
    bool closed = false;
    if (!item) {
      if (audio->take_notification()) {
        auto a = audio->pop();
        if (a.more) audio->notify();
        if (a.message) {
          status = co_await write_message(conn->socket, records, orbilune_proto::kChannelAudio, *a.message);
          if (!status) break;
        }
        continue;
      }
      if (video->take_notification()) {
        auto v = video->pop();
        if (v.more) video->notify();
        if (v.message) {
          status = co_await write_video(conn->socket, records, video_buf, *v.message, *audio);
          if (!status) break;
        }
        continue;
      }
      // Nothing ready: wait on the outgoing channel; a media queue's
      // notification interrupts the wait (an item that arrives meanwhile stays
      // queued for the next turn).
      std::error_code ec;
      auto slot = wake->arm();
      item = co_await outgoing.async_receive(
          asio::bind_cancellation_slot(slot, asio::redirect_error(asio::use_awaitable, ec)));
      wake->disarm();
      if (ec) {
        item.reset();
        if (ec == asio::error::operation_aborted) continue;
        status = orbilune_base::unexpected(ec.message());
        break;
      }
      closed = !item;
    }
    if (closed || item->is_end_of_stream()) break;
    auto& m = std::get<Outgoing::Message>(item->item);
    if (m.pong && conn->queued_pongs > 0) --conn->queued_pongs;
    status = co_await write_message(conn->socket, records, m.channel, m.data);
    if (!status) break;
  }
  if (!status) log().debug(fmt::format("writer stopped: {}", status.error()));
  std::error_code ignored;
  conn->socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

// ---- start and teardown ----

SessionIo start_io(asio::any_io_executor strand, asio::ip::tcp::socket socket, Transport transport,
                   uint64_t claim, const std::shared_ptr<Shared>& shared, std::shared_ptr<Wakeup> session) {
  std::error_code ec;
  socket.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ec);
  if (ec) log().debug(fmt::format("SO_SNDBUF: {}", ec.message()));

  auto conn = std::make_shared<Connection>(std::move(socket), strand);
  if (shared) conn->opener = shared->opener;
  auto sealed = std::make_shared<const Transport>(std::move(transport));

  auto [out_tx, out_rx] = unbounded_channel<Outgoing>();
  auto [in_tx, in_rx] = unbounded_channel<Incoming>();
  auto writer_wake = std::make_shared<Wakeup>(strand);
  auto video = std::make_shared<VideoQueue>(writer_wake);
  auto audio = std::make_shared<AudioQueue>(writer_wake);

  SessionIo io;
  io.writer = JoinHandle::make();
  io.reader = JoinHandle::make();
  auto done = [](JoinHandle h) {
    return [h](std::exception_ptr e) {
      h.mark_finished();
      if (e) std::rethrow_exception(e);  // a task that throws broke an invariant
    };
  };
  asio::co_spawn(strand, writer_task(conn, sealed, std::move(out_rx), video, audio, writer_wake),
                 asio::bind_executor(strand, done(io.writer)));
  asio::co_spawn(strand, reader_task(conn, sealed, std::move(in_tx), std::move(session)),
                 asio::bind_executor(strand, done(io.reader)));

  io.io = Io(out_tx, conn);
  io.incoming = std::move(in_rx);
  io.video = video;
  io.audio = audio;
  io.connection = conn;
  if (shared) shared->set_slot_io(claim, std::move(out_tx), std::move(video), std::move(audio));
  return io;
}

asio::awaitable<void> close_after_last_word(asio::ip::tcp::socket& s, std::chrono::steady_clock::duration limit,
                                            std::size_t max_bytes) {
  struct State {
    bool done = false;
  };
  auto st = std::make_shared<State>();
  std::error_code ec;
  s.shutdown(asio::socket_base::shutdown_send, ec);
  // The timer's handler runs on the caller's strand, so it sees `done` before the socket can go.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([st, &s](std::error_code e) {
    if (e || st->done) return;
    std::error_code ignored;
    s.cancel(ignored);
  });
  std::array<uint8_t, 4096> sink;
  for (std::size_t taken = 0; !ec && taken < max_bytes;) {
    taken += co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  st->done = true;
  timer.cancel();
  s.close(ec);
}

asio::awaitable<void> teardown(SessionIo& io, std::chrono::steady_clock::duration grace, bool last_word) {
  io.io.sender().send(Outgoing::end_of_stream());
  const bool writer_ended = co_await io.writer.wait_for(grace);
  if (auto conn = io.connection) {
    conn->reader_stopped = true;
    if (writer_ended) {
      conn->reader_cancel.emit(asio::cancellation_type::terminal);
      // The reader lets go of the socket at once; what it read is dropped.
      if (last_word && co_await io.reader.wait_for(grace)) co_await close_after_last_word(conn->socket);
    } else {
      // A peer that never reads would keep the writer and the socket forever.
      std::error_code ignored;
      conn->socket.close(ignored);
    }
  }
  io.io = Io();
  io.writer = JoinHandle();
  io.reader = JoinHandle();
  io.video.reset();
  io.audio.reset();
  io.connection.reset();
}

}  // namespace orbilune_core::session
