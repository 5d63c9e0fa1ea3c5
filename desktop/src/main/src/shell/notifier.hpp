// Desktop notifications over the session bus (org.freedesktop.Notifications),
// every call asynchronous on the main loop: a notification service that the
// bus starts but that never answers holds up no caller. The body is escaped
// as markup only for a service that announces "body-markup".
#pragma once

#include <orbilune/platform/dispatcher.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace orbilune {

class Notifier {
 public:
  explicit Notifier(platform::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Any thread, returns at once. A notification with the same title that is
  // still up is replaced. Failures are logged at debug, target orbilune::app,
  // as "notification failed: {}".
  void show(std::string title, std::string body);
  // Any thread, returns at once: withdraws the notification last shown with
  // that title (also one whose service has not answered yet).
  void withdraw(std::string title);

 private:
  struct Shown {
    std::string title;
    std::string body;
    uint32_t replaces = 0;
    std::optional<uint32_t> id;  // once the service answered
    bool withdrawn = false;
  };
  enum class Bus { none, connecting, ready, failed };

  // Main thread from here on.
  void on_main_show(std::shared_ptr<Shown> n);
  void on_main_withdraw(const std::string& title);
  void connect_bus();
  void flush();
  // Asks the service what it reads first: it may have been replaced since.
  void ask_caps_then_notify(const std::shared_ptr<Shown>& n);
  void send_notify(const std::shared_ptr<Shown>& n, bool markup);
  void send_close(uint32_t id);
  void fail_waiting(const std::string& why);

  platform::Dispatcher& dispatcher_;
  GDBusConnection* bus_ = nullptr;
  Bus bus_state_ = Bus::none;
  std::vector<std::shared_ptr<Shown>> waiting_;  // until the bus is there
  std::map<std::string, std::shared_ptr<Shown>> up_;  // by title
};

}  // namespace orbilune
