/*
 * Answers the device queue's requests: each is logged in escaped form before it is matched, so
 * unknown ones reach the log too.
 */
#include "core/device.hpp"

#include "platform/log.hpp"

namespace ombrix::core {

const std::string_view version = "v" OMBRIX_VERSION "\n";

bus::Reply Action(const std::string& arg) { return DeviceAction(arg, {}); }

bus::Reply DeviceAction(const std::string& arg, const std::function<bus::Reply()>& health) {
  log::Println(log::Escaped(arg));
  if (arg == "version") return {std::string(version), std::nullopt};
  // The empty function that Action passes is false here, so its "health" falls through to "unknown
  // action".
  if (health && arg == "health") return health();
  return {"unknown action", std::nullopt};
}

}  // namespace ombrix::core
