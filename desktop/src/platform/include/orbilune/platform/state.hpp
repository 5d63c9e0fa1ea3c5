// Typed application state registered once and read from any thread
// (`Shared`, `TrayState`, ...).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace orbilune::platform {

class StateRegistry {
 public:
  // Any thread. Registers the one value of type T; false (and nothing kept)
  // when a T is already registered or `value` is null.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    if (!value) return false;
    std::lock_guard lk(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // Any thread. The registered T, or null when none is registered yet.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lk(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace orbilune::platform
