// An output host whose device and failures the test sets, and whose stream's
// data callback the test pulls by hand.
#pragma once

#include <orbilune/audio/output.hpp>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace audio_test {

struct FakeOutputState {
  std::optional<std::string> device = "sink0";
  orbilune_base::Expected<orbilune::audio::DeviceConfig, std::string> config =
      orbilune::audio::DeviceConfig{2, 48000};
  std::optional<std::string> name = "Speakers";
  // Where the server puts a new stream (empty: on the device it was built
  // for), and the names of other devices.
  std::string routed_to;
  std::string moved_to;  // non-empty: the open stream was moved there
  std::map<std::string, std::string> names;
  int device_queries = 0;  // tries to find the default device
  std::string build_error;  // non-empty: building fails
  std::string play_error;   // non-empty: play fails
  bool out_of_memory = false;  // building throws std::bad_alloc
  int opened = 0;
  int closed = 0;
  orbilune::audio::DataCallback data;
  orbilune::audio::ErrorCallback error;
  uint32_t channels = 2;

  // Pulls `frames` device frames from the open stream.
  std::vector<float> pull(std::size_t frames) {
    std::vector<float> out(frames * channels);
    if (data) data(out.data(), out.size());
    return out;
  }
};

class FakeOutputHost final : public orbilune::audio::OutputHost {
 public:
  explicit FakeOutputHost(std::shared_ptr<FakeOutputState> s) : s_(std::move(s)) {}

  std::optional<std::string> default_device() override {
    s_->device_queries += 1;
    return s_->device;
  }
  orbilune_base::Expected<orbilune::audio::DeviceConfig, std::string> default_config(const std::string&) override {
    return s_->config;
  }
  std::optional<std::string> device_name(const std::string& device) override {
    if (auto it = s_->names.find(device); it != s_->names.end()) return it->second;
    return s_->name;
  }
  orbilune_base::Expected<std::unique_ptr<orbilune::audio::OutputStream>, std::string> build_stream(
      const std::string& dev, orbilune::audio::DeviceConfig cfg, orbilune::audio::DataCallback data,
      orbilune::audio::ErrorCallback error) override {
    if (s_->out_of_memory) throw std::bad_alloc();
    if (!s_->build_error.empty()) return orbilune_base::unexpected(s_->build_error);
    s_->data = std::move(data);
    s_->error = std::move(error);
    s_->channels = cfg.channels;
    s_->opened += 1;
    return std::unique_ptr<orbilune::audio::OutputStream>(new Stream(s_, s_->routed_to.empty() ? dev : s_->routed_to));
  }

 private:
  struct Stream final : orbilune::audio::OutputStream {
    Stream(std::shared_ptr<FakeOutputState> s, std::string on) : s_(std::move(s)), on_(std::move(on)) {}
    ~Stream() override {
      s_->closed += 1;
      s_->data = nullptr;
      s_->error = nullptr;
    }
    orbilune_base::Expected<void, std::string> play() override {
      if (!s_->play_error.empty()) return orbilune_base::unexpected(s_->play_error);
      return {};
    }
    std::optional<uint64_t> latency_us() override { return 0; }
    std::optional<std::string> device() override { return s_->moved_to.empty() ? on_ : s_->moved_to; }
    std::shared_ptr<FakeOutputState> s_;
    std::string on_;
  };
  std::shared_ptr<FakeOutputState> s_;
};

}  // namespace audio_test
