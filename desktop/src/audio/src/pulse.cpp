// The output host over libpulse's threaded main loop. Every wait on the
// server is bounded: requests are issued under the main loop's lock, and
// their answers are waited for on a condition variable of our own, without
// that lock, so a hung server costs at most a time-out.
#include <orbilune/audio/output.hpp>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace orbilune::audio {

using orbilune_base::unexpected;
using namespace std::chrono_literals;

namespace {

constexpr auto kServerTimeout = 2s;
// The server's buffer starts small for a low latency and doubles after each
// underflow the server reports (a loaded machine), up to the cap: at most
// 140 ms more, for as long as the host lives.
constexpr pa_usec_t kBufferTargetUs = 20'000;
constexpr pa_usec_t kBufferMaxUs = 160'000;

class PulseHost;

// A lock of the threaded main loop for one scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(ml_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

class PulseStream final : public OutputStream {
 public:
  PulseStream(PulseHost& host, DataCallback data, ErrorCallback error, uint32_t channels)
      : host_(host), data_(std::move(data)), error_(std::move(error)), frame_bytes_(4 * channels) {}
  ~PulseStream() override;

  // Creates and connects the stream (corked) and waits until it is ready.
  orbilune_base::Expected<void, std::string> connect(pa_context* ctx, const pa_sample_spec& spec,
                                                     const pa_channel_map& map);
  orbilune_base::Expected<void, std::string> play() override;
  std::optional<uint64_t> latency_us() override;
  std::optional<std::string> device() override;

  // Main loop thread, lock held.
  void report_locked(StreamError::Kind kind, std::string text, uint64_t buffer_us = 0) {
    if (kind == StreamError::Kind::other) {
      if (reported_ || closing_) return;
      reported_ = true;
    }
    error_(StreamError{kind, std::move(text), buffer_us});
  }
  // Whether the stream follows the default sink that just changed from
  // `was` to `now`: it is still on the old one, or the server itself moved
  // it from there to the new one. A stream the user put elsewhere does not.
  bool follows_default_locked(const std::string& was, const std::string& now) const {
    return on_ == was || (on_ == now && moved_from_ == was);
  }

 private:
  static void on_state(pa_stream* s, void* ud);
  static void on_write(pa_stream* s, size_t nbytes, void* ud);
  static void on_underflow(pa_stream* s, void* ud);
  static void on_overflow(pa_stream*, void* ud) {
    static_cast<PulseStream*>(ud)->report_locked(StreamError::Kind::xrun, "output overflow");
  }
  // Moved by the user (a sound settings panel) or by the server: the stream
  // plays on where it was put, without a reopen.
  static void on_moved(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const char* dev = pa_stream_get_device_name(s);
    self->moved_from_ = std::exchange(self->on_, dev ? dev : "");
    self->report_locked(StreamError::Kind::moved, self->on_);
  }
  static void on_success(pa_stream*, int ok, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    std::lock_guard lk(self->mu_);
    self->op_done_ = true;
    self->op_ok_ = ok != 0;
    self->cv_.notify_all();
  }

  PulseHost& host_;
  DataCallback data_;
  ErrorCallback error_;
  std::size_t frame_bytes_;
  pa_stream* s_ = nullptr;
  // Under the main loop's lock.
  pa_sample_spec spec_{};
  pa_buffer_attr attr_{};
  std::string on_;          // the sink it plays on
  std::string moved_from_;  // the sink it was on before its last move
  bool ready_once_ = false;
  bool reported_ = false;
  bool closing_ = false;
  // Answers to the worker's waits.
  std::mutex mu_;
  std::condition_variable cv_;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
  bool op_done_ = false;
  bool op_ok_ = false;
};

class PulseHost final : public OutputHost {
 public:
  PulseHost() {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return;
    pa_threaded_mainloop_set_name(ml_, "orbilune-pulse");
    if (pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
  }
  ~PulseHost() override {
    if (!ml_) return;
    {
      LoopLock lk(ml_);
      drop_context_locked();
    }
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  std::optional<std::string> default_device() override {
    if (!ensure_context()) return std::nullopt;
    auto reply = run_op([this](pa_context* c) { return pa_context_get_server_info(c, on_server_info, this); });
    if (!reply || reply->default_sink.empty()) return std::nullopt;
    LoopLock lk(ml_);
    default_sink_ = reply->default_sink;
    return reply->default_sink;
  }

  orbilune_base::Expected<DeviceConfig, std::string> default_config(const std::string& device) override {
    auto info = sink_info(device);
    if (!info) return unexpected(info.error());
    return DeviceConfig{info->channels, info->rate};
  }

  std::optional<std::string> device_name(const std::string& device) override {
    auto info = sink_info(device);
    if (!info || info->description.empty()) return std::nullopt;
    return info->description;
  }

  orbilune_base::Expected<std::unique_ptr<OutputStream>, std::string> build_stream(const std::string& device,
                                                                                   DeviceConfig config,
                                                                                   DataCallback data,
                                                                                   ErrorCallback error) override {
    if (!ensure_context()) return unexpected(std::string("no connection to the sound server"));
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
      return unexpected(fmt::format("unsupported channel count {}", config.channels));
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return unexpected(fmt::format("unsupported rate {}", config.sample_rate));
    // The sink's own channel map, so that our first two channels are its
    // first two and nothing is remapped.
    pa_channel_map map{};
    auto info = sink_info(device);
    if (info && info->map.channels == config.channels) {
      map = info->map;
    } else if (!pa_channel_map_init_auto(&map, config.channels, PA_CHANNEL_MAP_DEFAULT)) {
      return unexpected(fmt::format("no channel map for {} channels", config.channels));
    }
    auto stream = std::make_unique<PulseStream>(*this, std::move(data), std::move(error), config.channels);
    pa_context* ctx = nullptr;
    {
      LoopLock lk(ml_);
      ctx = ctx_;
      if (ctx) pa_context_ref(ctx);
    }
    if (!ctx) return unexpected(std::string("no connection to the sound server"));
    auto connected = stream->connect(ctx, spec, map);
    {
      LoopLock lk(ml_);
      pa_context_unref(ctx);
      if (connected) active_ = stream.get();
    }
    if (!connected) return unexpected(connected.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

  pa_threaded_mainloop* loop() const { return ml_; }
  // Main loop lock held.
  void forget_stream_locked(PulseStream* s) {
    if (active_ == s) active_ = nullptr;
  }
  pa_usec_t buffer_us_locked() const { return buffer_us_; }
  // After an underflow: the doubled size, or 0 at the cap.
  pa_usec_t grow_buffer_locked() {
    if (buffer_us_ >= kBufferMaxUs) return 0;
    buffer_us_ = std::min(buffer_us_ * 2, kBufferMaxUs);
    return buffer_us_;
  }

 private:
  struct Reply {
    bool done = false;
    bool ok = false;
    std::string default_sink;
    uint32_t channels = 0;
    uint32_t rate = 0;
    pa_channel_map map{};
    std::string description;
  };

  orbilune_base::Expected<Reply, std::string> sink_info(const std::string& device) {
    if (!ensure_context()) return unexpected(std::string("no connection to the sound server"));
    auto reply = run_op([&](pa_context* c) { return pa_context_get_sink_info_by_name(c, device.c_str(), on_sink_info, this); });
    if (!reply) return unexpected(reply.error());
    return *reply;
  }

  // Connects (again) when the context is not ready. Bounded.
  bool ensure_context() {
    if (!ml_) return false;
    {
      LoopLock lk(ml_);
      if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
      drop_context_locked();
      ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Orbilune");
      if (!ctx_) return false;
      {
        std::lock_guard g(mu_);
        ctx_state_ = PA_CONTEXT_UNCONNECTED;
      }
      pa_context_set_state_callback(ctx_, on_context_state, this);
      // No autospawn: a missing server is "no output", never a new daemon.
      if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        drop_context_locked();
        return false;
      }
    }
    std::unique_lock g(mu_);
    const bool settled = cv_.wait_for(g, kServerTimeout, [&] { return !PA_CONTEXT_IS_GOOD(ctx_state_) || ctx_state_ == PA_CONTEXT_READY; });
    const bool ready = settled && ctx_state_ == PA_CONTEXT_READY;
    g.unlock();
    if (!ready) return false;
    LoopLock lk(ml_);
    if (!ctx_) return false;
    pa_context_set_subscribe_callback(ctx_, on_subscribe, this);
    if (auto* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) pa_operation_unref(op);
    return true;
  }

  void drop_context_locked() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // Issues one request and waits for its answer at most kServerTimeout; a
  // request still running then is cancelled, so its callback never comes late.
  template <class Issue>
  orbilune_base::Expected<Reply, std::string> run_op(Issue issue) {
    {
      std::lock_guard g(mu_);
      reply_ = Reply{};
    }
    pa_operation* op = nullptr;
    {
      LoopLock lk(ml_);
      if (ctx_) op = issue(ctx_);
      if (!op) return unexpected(std::string(ctx_ ? pa_strerror(pa_context_errno(ctx_)) : "no connection to the sound server"));
    }
    std::unique_lock g(mu_);
    const bool done =
        cv_.wait_for(g, kServerTimeout, [&] { return reply_.done || !PA_CONTEXT_IS_GOOD(ctx_state_); });
    Reply got = reply_;
    g.unlock();
    std::string err;
    {
      LoopLock lk(ml_);
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
      if (!got.ok) err = ctx_ && pa_context_errno(ctx_) ? pa_strerror(pa_context_errno(ctx_)) : "";
    }
    if (!done || !got.done) return unexpected(std::string(err.empty() ? "the sound server did not answer" : err));
    if (!got.ok) return unexpected(err.empty() ? std::string("no such device") : err);
    return got;
  }

  static void on_context_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    std::lock_guard g(self->mu_);
    self->ctx_state_ = pa_context_get_state(c);
    self->cv_.notify_all();
  }

  static void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    std::lock_guard g(self->mu_);
    self->reply_.done = true;
    self->reply_.ok = i != nullptr;
    if (i && i->default_sink_name) self->reply_.default_sink = i->default_sink_name;
    self->cv_.notify_all();
  }

  static void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    std::lock_guard g(self->mu_);
    if (self->reply_.done) return;
    if (i) {
      self->reply_.ok = true;
      self->reply_.channels = i->sample_spec.channels;
      self->reply_.rate = i->sample_spec.rate;
      self->reply_.map = i->channel_map;
      self->reply_.description = i->description ? i->description : (i->name ? i->name : "");
    }
    if (i || eol != 0) {
      self->reply_.done = true;
      self->cv_.notify_all();
    }
  }

  // A server change may be a new default sink; any other change (a default
  // source, say) leaves the stream alone.
  static void on_subscribe(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (auto* op = pa_context_get_server_info(c, on_server_changed, ud)) pa_operation_unref(op);
  }

  // A stream that followed the old default is opened again on the new one,
  // in that device's own rate and channels.
  static void on_server_changed(pa_context*, const pa_server_info* i, void* ud) {
    auto* self = static_cast<PulseHost*>(ud);
    if (!i || !i->default_sink_name) return;
    const std::string now = i->default_sink_name;
    const std::string was = std::exchange(self->default_sink_, now);
    if (was.empty() || was == now || !self->active_) return;
    if (self->active_->follows_default_locked(was, now)) {
      self->active_->report_locked(StreamError::Kind::other, fmt::format("default output device changed to {}", now));
    }
  }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;       // under the main loop's lock
  PulseStream* active_ = nullptr;   // under the main loop's lock
  std::string default_sink_;        // under the main loop's lock: the last known default
  pa_usec_t buffer_us_ = kBufferTargetUs;  // under the main loop's lock
  std::mutex mu_;                   // the answers below
  std::condition_variable cv_;
  pa_context_state_t ctx_state_ = PA_CONTEXT_UNCONNECTED;
  Reply reply_;
};

PulseStream::~PulseStream() {
  if (!s_) return;
  LoopLock lk(host_.loop());
  host_.forget_stream_locked(this);
  closing_ = true;
  pa_stream_set_state_callback(s_, nullptr, nullptr);
  pa_stream_set_write_callback(s_, nullptr, nullptr);
  pa_stream_set_underflow_callback(s_, nullptr, nullptr);
  pa_stream_set_overflow_callback(s_, nullptr, nullptr);
  pa_stream_set_moved_callback(s_, nullptr, nullptr);
  pa_stream_disconnect(s_);
  pa_stream_unref(s_);
}

orbilune_base::Expected<void, std::string> PulseStream::connect(pa_context* ctx, const pa_sample_spec& spec,
                                                                const pa_channel_map& map) {
  {
    LoopLock lk(host_.loop());
    s_ = pa_stream_new(ctx, "Orbilune", &spec, &map);
    if (!s_) return unexpected(std::string(pa_strerror(pa_context_errno(ctx))));
    pa_stream_set_state_callback(s_, on_state, this);
    pa_stream_set_write_callback(s_, on_write, this);
    pa_stream_set_underflow_callback(s_, on_underflow, this);
    pa_stream_set_overflow_callback(s_, on_overflow, this);
    pa_stream_set_moved_callback(s_, on_moved, this);
    spec_ = spec;
    pa_buffer_attr& attr = attr_;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(host_.buffer_us_locked(), &spec));
    // Start at once: our callback always fills what is asked (silence while
    // priming), and the server may ask for less than a default prebuffer.
    attr.prebuf = 0;
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // No device named: the stream stays on the default and may be moved.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(s_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
      return unexpected(std::string(pa_strerror(pa_context_errno(ctx))));
    }
  }
  std::unique_lock g(mu_);
  const bool settled = cv_.wait_for(g, kServerTimeout, [&] { return state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state_); });
  const pa_stream_state_t st = state_;
  g.unlock();
  if (!settled) return unexpected(std::string("the sound server did not answer"));
  if (st != PA_STREAM_READY) {
    LoopLock lk(host_.loop());
    return unexpected(std::string(pa_strerror(pa_context_errno(ctx))));
  }
  return {};
}

orbilune_base::Expected<void, std::string> PulseStream::play() {
  pa_operation* op = nullptr;
  {
    std::lock_guard g(mu_);
    op_done_ = op_ok_ = false;
  }
  {
    LoopLock lk(host_.loop());
    op = pa_stream_cork(s_, 0, on_success, this);
    if (!op) return unexpected(std::string(pa_strerror(pa_context_errno(pa_stream_get_context(s_)))));
  }
  std::unique_lock g(mu_);
  const bool done = cv_.wait_for(g, kServerTimeout, [&] { return op_done_ || !PA_STREAM_IS_GOOD(state_); });
  const bool ok = done && op_done_ && op_ok_;
  g.unlock();
  LoopLock lk(host_.loop());
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!ok) {
    return unexpected(std::string(done ? pa_strerror(pa_context_errno(pa_stream_get_context(s_)))
                                       : "the sound server did not answer"));
  }
  return {};
}

std::optional<uint64_t> PulseStream::latency_us() {
  LoopLock lk(host_.loop());
  pa_usec_t us = 0;
  int negative = 0;
  if (pa_stream_get_latency(s_, &us, &negative) < 0) return std::nullopt;
  return negative ? 0 : us;
}

std::optional<std::string> PulseStream::device() {
  LoopLock lk(host_.loop());
  const char* dev = pa_stream_get_device_name(s_);
  if (!dev) return std::nullopt;
  return std::string(dev);
}

void PulseStream::on_state(pa_stream* s, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  const pa_stream_state_t st = pa_stream_get_state(s);
  {
    std::lock_guard g(self->mu_);
    self->state_ = st;
    self->cv_.notify_all();
  }
  if (st == PA_STREAM_READY && !self->ready_once_) {
    self->ready_once_ = true;
    const char* dev = pa_stream_get_device_name(s);
    self->on_ = dev ? dev : "";
  }
  if (self->ready_once_ && !PA_STREAM_IS_GOOD(st)) {
    const int err = pa_context_errno(pa_stream_get_context(s));
    self->report_locked(StreamError::Kind::other,
                        err ? pa_strerror(err) : std::string("the sound server closed the stream"));
  }
}

void PulseStream::on_underflow(pa_stream* s, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  const pa_usec_t grown = self->host_.grow_buffer_locked();
  if (grown) {
    self->attr_.tlength = static_cast<uint32_t>(pa_usec_to_bytes(grown, &self->spec_));
    if (auto* op = pa_stream_set_buffer_attr(s, &self->attr_, nullptr, nullptr)) pa_operation_unref(op);
  }
  self->report_locked(StreamError::Kind::underflow, "output underflow", grown);
}

void PulseStream::on_write(pa_stream* s, size_t nbytes, void* ud) {
  auto* self = static_cast<PulseStream*>(ud);
  while (nbytes >= self->frame_bytes_) {
    void* data = nullptr;
    size_t n = nbytes;
    if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
    n -= n % self->frame_bytes_;
    if (n == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    self->data_(static_cast<float*>(data), n / sizeof(float));
    if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    nbytes -= n;
  }
}

}  // namespace

std::unique_ptr<OutputHost> make_pulse_host() { return std::make_unique<PulseHost>(); }

}  // namespace orbilune::audio
