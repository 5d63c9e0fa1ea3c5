/*
 * Passes commands to the audio and screen workers through senders guarded by a mutex, so any
 * thread may send or close. Closing swaps in an empty sender, which lets go of the old one.
 */
#include <orbilune/app/workers.hpp>

namespace orbilune {

void AudioTx::send(AudioCmd cmd) {
  std::lock_guard lk(mu_);
  (void)tx_.send(std::move(cmd));  // an ended worker: dropped
}

void AudioTx::close() {
  std::lock_guard lk(mu_);
  tx_ = orbilune_core::Sender<AudioCmd>();
}

void ScreenWorker::close() {
  std::lock_guard lk(mu_);
  tx_ = orbilune_core::Sender<ScreenCmd>();
}

void ScreenWorker::send(ScreenCmd cmd) {
  std::lock_guard lk(mu_);
  (void)tx_.send(std::move(cmd));
}

void ScreenWorker::quit(std::chrono::milliseconds timeout) {
  // Set before Quit is queued, so code that polls the flag can see the stop while earlier commands
  // still wait.
  stop_flag_->store(true, std::memory_order_release);
  auto [reply, answer] = orbilune_core::oneshot<orbilune_base::Unit>();
  // The mutex is held only inside send, not during the wait for the answer.
  send(ScreenCmd::Quit{std::move(reply)});
  // A worker that has ended drops the reply sender, which ends the wait early.
  (void)answer.recv_for(timeout);
}

void send_audio_cmd(AudioCmdSender& audio_tx, AudioCmd cmd) { audio_tx.send(std::move(cmd)); }

void send_screen_cmd(ScreenCmdSender& screen_worker, ScreenCmd cmd) { screen_worker.send(std::move(cmd)); }

void quit_screen_worker(ScreenCmdSender& screen_worker, std::chrono::milliseconds timeout) {
  screen_worker.quit(timeout);
}

}  // namespace orbilune
