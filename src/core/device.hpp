#pragma once
// The box's own queue ("<id>-main"): every request is logged; "version" answers the software
// version, "health" the box's state (health.hpp), anything else "unknown action".
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "bus/server.hpp"
#include "peripheral/peripheral.hpp"

namespace ombrix::core {

// The software version, as the device answers "version".
extern const std::string_view version;

// Logs every request; "version" gives `version`, anything else "unknown action".
bus::Reply Action(const std::string& arg);
// The same, with `health` (when given) answering "health".
bus::Reply DeviceAction(const std::string& arg, const std::function<bus::Reply()>& health);

// The handler of the box's own queue, beside the peripherals' (peripheral.hpp).
class DeviceHandler final : public peripheral::Handler {
 public:
  // Without `health`, "health" is an unknown action too.
  explicit DeviceHandler(std::function<bus::Reply()> health = {}) : health_(std::move(health)) {}
  peripheral::Kind kind() const override { return peripheral::Kind::Device; }
  bus::Reply handle(const std::string& request) const override { return DeviceAction(request, health_); }

 private:
  std::function<bus::Reply()> health_;
};

}  // namespace ombrix::core
