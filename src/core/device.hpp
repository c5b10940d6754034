#pragma once
// The device's own request handler, which answers on its queue ("<id>-main").
#include <functional>
#include <string>
#include <string_view>

#include "bus/server.hpp"

namespace ombrix::core {

// The software version, as the device answers "version".
extern const std::string_view version;

// Logs every request; "version" gives `version`, anything else "unknown action".
bus::Reply Action(const std::string& arg);
// The same, with `health` (when given) answering "health".
bus::Reply DeviceAction(const std::string& arg, const std::function<bus::Reply()>& health);

}  // namespace ombrix::core
