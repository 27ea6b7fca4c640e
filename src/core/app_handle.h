// What code running off the main thread may ask of the application: usable from
// any thread, for the life of the process. Errors are ignored by design.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumeq::core {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Shows the window with this label, brings it to the front and focuses it.
  virtual void show_and_focus(const std::string& window_label) = 0;
  // Delivers the event to every page listener that exists now; nothing is queued.
  // The payload keeps its members in the order given.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace lumeq::core
