/*
 * Turns audio commands into sound. A packet is decoded, converted to stereo, written to the dump
 * if there is one, and appended to a playout buffer, from which the output stream's data callback
 * takes its samples. The stream is opened on demand by packets and reports back only through
 * shared atomics, which the worker reads later in its own loop. After a command or a receive
 * timeout the same loop also ends idle playback and logs statistics about once a second.
 */
#include <orbilune/audio/convert.hpp>
#include <orbilune/audio/worker.hpp>

#include <orbilune_base/log.hpp>
#include <orbilune_base/utf8.hpp>

#include <cstdlib>
#include <new>

namespace orbilune::audio {

namespace {

orbilune_log::Logger& log() { return orbilune_log::get("orbilune::audio"); }

}  // namespace

AudioWorker::AudioWorker(WorkerOptions opts)
    : host_(opts.host ? std::move(opts.host) : make_pulse_host()),
      now_(opts.now ? std::move(opts.now) : [] { return Clock::now(); }),
      stream_failed_(std::make_shared<std::atomic<bool>>(false)),
      stream_moved_(std::make_shared<std::atomic<bool>>(false)),
      server_underflows_(std::make_shared<std::atomic<uint32_t>>(0)),
      playout_(std::make_shared<PlayoutBuffer>()) {
  const char* path = std::getenv("ORBILUNE_DEV_AUDIO_DUMP");
  // An unset, empty or non-UTF-8 path leaves dump_ empty, which later code reads as no dump.
  if (path && *path && orbilune_base::is_utf8(path)) {
    WavDump::OpenError err;
    dump_ = WavDump::create(path, err);
    if (dump_) {
      log().info(fmt::format("audio: dumping decoded PCM to {}", path));
    } else if (!err.text.empty()) {
      log().warn(fmt::format("audio dump {}: {}", path, err.text));
    }
  }
  started_at_ = stats_at_ = now_();
}

AudioWorker::~AudioWorker() {
  // The stream goes first: its callback holds the playout buffer.
  stream_.reset();
  decoder_.reset();
}

void AudioWorker::handle(AudioCmd cmd, bool backlog) {
  if (auto* c = std::get_if<AudioCmd::Config>(&cmd.v)) {
    log().info(fmt::format("audio: stream config {} {} Hz x{}", c->codec, c->sample_rate, c->channels));
    // Compared before the fields are overwritten and the codec string is moved away. An unchanged
    // config keeps the running decoder; a changed one drops it, and the next packet makes a new
    // one from the stored values.
    if (c->codec != codec_ || c->sample_rate != sample_rate_ || c->channels != channels_) decoder_.reset();
    codec_ = std::move(c->codec);
    sample_rate_ = c->sample_rate;
    channels_ = c->channels;
  } else if (auto* p = std::get_if<AudioCmd::Packet>(&cmd.v)) {
    on_packet(*p, backlog);
  } else {
    end_playback("stopped");
  }
}

void AudioWorker::on_packet(AudioCmd::Packet& p, bool backlog) {
  const auto now = now_();
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - started_at_).count();
  // Modular: a wild phone timestamp wraps instead of overflowing.
  const auto transit = static_cast<int64_t>(static_cast<uint64_t>(since) - p.pts_us);
  transit_min_us_ = std::min(transit_min_us_, transit);
  transit_max_us_ = std::max(transit_max_us_, transit);

  // Set before decoding, so packets that fail to decode still keep playback from being ended as
  // idle.
  last_packet_at_ = now;
  period_packets_ += 1;
  packets_played_ += 1;

  try {
    decode_and_play(p, backlog);
  } catch (const std::bad_alloc&) {
    // Whatever one packet needed that could not be had, it is that packet's
    // decode error, never the end of the program.
    period_errors_ += 1;
    // The count is already raised here, so the first three failures of a statistics period are
    // logged and the rest only counted.
    if (period_errors_ < 4) log().warn("audio: decode failed (out of memory); resetting decoder");
    decoder_.reset();
  }
}

void AudioWorker::decode_and_play(AudioCmd::Packet& p, bool backlog) {
  if (!decoder_) {
    auto made = make_audio_decoder(codec_, sample_rate_, channels_);
    if (!made) {
      // The next packet tries again, so the warning is limited to the first error of a period.
      if (period_errors_++ == 0) log().warn(fmt::format("audio: no decoder for {}: {}", codec_, made.error()));
      return;
    }
    decoder_ = std::move(*made);
    // A new decoder starts a new stream: nothing of the old one carries over.
    converter_.reset();
    log().info(fmt::format("audio: decoding {} via {}", codec_, decoder_->via()));
  }

  pcm_.clear();
  auto got = decoder_->decode(p.data, pcm_);
  if (!got) {
    period_errors_ += 1;
    if (period_errors_ < 4) log().warn(fmt::format("audio: decode failed ({}); resetting decoder", got.error()));
    decoder_.reset();
    return;
  }
  // A decode may succeed without yielding samples yet; such a packet does not open the stream.
  if (pcm_.empty()) return;

  // The decoder's own rate and channels, never the configured ones.
  const std::vector<float> stereo = converter_.convert(pcm_, got->channels, got->sample_rate);
  decoded_sum_sq_ += sum_of_squares(stereo);
  decoded_samples_ += stereo.size();
  if (dump_) dump_->append(stereo);
  // Must come before the append: opening a stream resets the playout buffer and would throw this
  // packet's samples away.
  ensure_stream(backlog);
  append(*playout_, stereo);
}

// Leaves stream_ either open or empty; an empty one is tried again by a later packet. A backlog
// delays only the opening of a stream, while the failure and move flags are still handled.
void AudioWorker::ensure_stream(bool backlog) {
  // Reads and clears in one step, so a failure reported in between is not lost.
  if (stream_failed_->exchange(false)) {
    log().warn("audio: output stream failed; reopening");
    stream_.reset();
  }
  if (stream_ && stream_moved_->exchange(false)) label(*stream_, "");
  if (stream_ || backlog) return;
  if (retry_stream_at_ && now_() < *retry_stream_at_) return;
  retry_stream_at_.reset();
  // Tried again once a second for as long as it fails, but warned about only
  // when it starts failing or fails differently. The retry time is taken
  // after the try, which may have waited on the server.
  auto failed = [this](std::string text) {
    retry_stream_at_ = now_() + kStreamRetryInterval;
    if (text == last_failure_) {
      log().debug(text);
    } else {
      log().warn(text);
      last_failure_ = std::move(text);
    }
  };
  auto device = host_->default_device();
  if (!device) return failed("audio: no output device");
  auto cfg = host_->default_config(*device);
  if (!cfg) return failed(fmt::format("audio: no output config: {}", cfg.error()));
  // Both are cleared before the build, since the new stream's callbacks may use them as soon as it
  // exists. Samples and a move flag left from the previous stream must not reach this one.
  reset(*playout_);
  stream_moved_->store(false);
  PlayoutCursor cursor(playout_, cfg->sample_rate, cfg->channels);
  // The lambda owns its cursor and is mutable because the reading position has to last from one
  // call to the next.
  DataCallback data = [cursor](float* out, std::size_t n) mutable { fill_output(cursor, out, n); };
  // Captures the shared atomics and not the worker, so the callback stays valid whichever of the
  // two is destroyed first.
  ErrorCallback error = [flag = stream_failed_, moved = stream_moved_,
                         underflows = server_underflows_](const StreamError& e) {
    switch (e.kind) {
      case StreamError::Kind::other:
        log().warn(fmt::format("audio: output stream error: {}", e.text));
        // Only marks the failure. The stream is destroyed by the worker at its next packet, not
        // from inside the stream's own callback.
        flag->store(true);
        break;
      case StreamError::Kind::moved:
        moved->store(true);
        break;
      case StreamError::Kind::underflow:
        // The listener hears the server's gap as our own underrun.
        underflows->fetch_add(1);
        if (e.buffer_us) {
          log().info(fmt::format("audio: {}; server buffer raised to {} ms", e.text, e.buffer_us / 1000));
        } else {
          log().debug(fmt::format("audio: {}", e.text));
        }
        break;
      default:
        log().debug(fmt::format("audio: {}", e.text));
    }
  };
  auto built = host_->build_stream(*device, *cfg, std::move(data), std::move(error));
  if (!built) return failed(fmt::format("audio: could not open output stream: {}", built.error()));
  auto played = (*built)->play();
  // Returning here destroys the stream just built, and stream_ stays empty for the next try.
  if (!played) return failed(fmt::format("audio: play failed: {}", played.error()));
  last_failure_.clear();
  // Set before label, which prints the rate and channels from it.
  stream_config_ = *cfg;
  // The server may have put the stream elsewhere than on the default (a
  // sink it remembers for this application): name the device it is on.
  label(*built->get(), *device);
  stream_ = std::move(*built);
}

// After a move the stream keeps its own rate and channels (the server
// converts them for the device it is on now); only the name changes.
void AudioWorker::label(OutputStream& s, const std::string& fallback) {
  const std::string on = s.device().value_or(fallback);
  const std::string name = host_->device_name(on).value_or("default output");
  std::string text = fmt::format("{} {} Hz x{}", name, stream_config_.sample_rate, stream_config_.channels);
  // A new stream is labelled while stream_ is still empty, so it is logged even under an unchanged
  // name. Only a move that ends in the same text stays quiet.
  if (text == device_label_ && stream_) return;
  device_label_ = std::move(text);
  log().info(fmt::format("audio: playing on {}", device_label_));
}

// May be called again when nothing plays: the log line is then skipped and the resets change
// nothing. The decoder goes too, so the next packet starts with a fresh one.
void AudioWorker::end_playback(std::string_view word) {
  if (stream_ || last_packet_at_) {
    log().info(fmt::format("audio: playback {} after {} packets", word, packets_played_));
  }
  stream_.reset();
  decoder_.reset();
  last_packet_at_.reset();
  packets_played_ = 0;
  reset(*playout_);
  if (dump_) dump_->update_header();
}

void AudioWorker::after_wake() {
  const auto now = now_();
  // end_playback clears last_packet_at_, so an idle stretch ends playback once and not at each
  // wake.
  if (last_packet_at_ && now - *last_packet_at_ > std::chrono::seconds(3)) end_playback("idle");
  if (now - stats_at_ >= std::chrono::seconds(1)) statistics_step();
}

void AudioWorker::statistics_step() {
  const auto now = now_();
  const double elapsed = std::chrono::duration<double>(now - stats_at_).count();
  // Moved on even when no line is logged, so a silent stretch does not stretch the next period and
  // lower its packet rate.
  stats_at_ = now;
  if (period_packets_ == 0 && !stream_) {
    period_errors_ = 0;
    return;
  }
  StatsLine s;
  uint64_t queued_values = 0, target = 0, dropped = 0, out_samples = 0;
  double out_sum = 0;
  {
    // Counters are copied and zeroed under one lock, so nothing counted in between is lost. The
    // formatting waits until the lock is released, to hold up other users of the buffer as briefly
    // as possible.
    std::lock_guard lk(playout_->mu);
    auto& b = *playout_;
    queued_values = b.samples.size();
    target = b.target_frames;
    dropped = b.dropped_frames;
    s.underruns = b.underruns + server_underflows_->exchange(0);
    s.priming = !b.playing;
    out_sum = b.out_sum_sq;
    out_samples = b.out_samples;
    b.dropped_frames = 0;
    b.out_sum_sq = 0;
    b.out_samples = 0;
    b.underruns = 0;
  }
  // Maximum below minimum means that no packet came in this period. Converting to double before
  // subtracting avoids signed overflow between extreme transits.
  s.jitter_ms = transit_max_us_ < transit_min_us_
                    ? 0.0
                    : (static_cast<double>(transit_max_us_) - static_cast<double>(transit_min_us_)) / 1000.0;
  // Reset to the opposite extremes, so the next packet sets both.
  transit_min_us_ = std::numeric_limits<int64_t>::max();
  transit_max_us_ = std::numeric_limits<int64_t>::min();
  // Guards only the building of the line; the period's counters are reset below at any log level.
  if (log().enabled(orbilune_log::Level::info)) {
    // Uses the measured time because a period may run past one second: 50 packets in 1.25 s are 40
    // per second.
    s.packets_per_s = elapsed > 0 ? period_packets_ / elapsed : 0;
    s.codec = codec_;
    s.decoded_level = level_text(decoded_sum_sq_, decoded_samples_);
    s.out_level = level_text(out_sum, out_samples);
    // The buffer holds interleaved left and right values, so 9600 of them are 4800 frames.
    s.queued_ms = frames_ms(queued_values / 2);
    s.target_ms = frames_ms(target);
    s.dropped_ms = frames_ms(dropped);
    s.errors = period_errors_;
    s.device = stream_ ? device_label_ : "no output";
    log().info(format_stats_line(s));
  }
  period_packets_ = 0;
  period_errors_ = 0;
  decoded_sum_sq_ = 0;
  decoded_samples_ = 0;
  // Refreshed with the statistics, so a dump cut short by a crash still has a header that covers
  // nearly all its samples.
  if (dump_) dump_->update_header();
}

// Runs until the channel is closed. A timeout is not an error: it goes straight to after_wake,
// which keeps the idle check and statistics going without commands. Commands still waiting in the
// channel are passed on as the backlog flag.
void run_audio_worker(AudioWorker& w, orbilune_core::Receiver<AudioCmd>& rx) {
  for (;;) {
    auto got = rx.recv_timeout(kWakeInterval);
    try {
      if (got) {
        w.handle(std::move(*got), rx.size() > 0);
      } else if (got.error() == orbilune_core::RecvError::closed) {
        return;
      }
      w.after_wake();
    } catch (const std::bad_alloc&) {
      // The command is lost; the worker goes on with the next.
    }
  }
}

void audio_thread_main(orbilune_core::Receiver<AudioCmd> rx) {
  AudioWorker w;
  run_audio_worker(w, rx);
}

}  // namespace orbilune::audio
