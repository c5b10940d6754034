#include "core/record.hpp"

#include "bus/socket.hpp"

namespace ombrix::core {

std::vector<std::string> servedPeripherals(const config::Config& config) {
  std::vector<std::string> keys;
  const auto& remembered = config.Peripherals;
  for (std::size_t i = 0; i < remembered.size() && i < kMaxPeripherals; ++i)
    if (remembered[i].size() >= 8) keys.push_back(remembered[i]);
  return keys;
}

std::vector<std::string> secretsOf(const config::Config& config) {
  std::vector<std::string> secrets{config.ConnectionString, config.Token};
  if (auto url = bus::parseUrl(config.ConnectionString); url) secrets.push_back(url->password);
  return secrets;
}

}  // namespace ombrix::core
