#pragma once
// The box's own queue "<id>-main": every request is logged; "version" answers the software
// version, "health" the box's state (health.hpp), anything else "unknown action".
#include <functional>
#include <utility>

#include "bus/server.hpp"
#include "peripheral/peripheral.hpp"

namespace ombrix::core {

class DeviceHandler final : public peripheral::Handler {
 public:
  // Without `health`, "health" is an unknown action too.
  explicit DeviceHandler(std::function<bus::Reply()> health = {}) : health_(std::move(health)) {}
  peripheral::Kind kind() const override { return peripheral::Kind::Device; }
  bus::Reply handle(const std::string& request) const override { return bus::DeviceAction(request, health_); }

 private:
  std::function<bus::Reply()> health_;
};

}  // namespace ombrix::core
