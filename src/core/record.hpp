#pragma once
// What the service and ombrix-doctor read alike from the configuration record.
#include <cstddef>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace ombrix::core {

// At most this many peripherals are remembered and served: each costs a registration, a broker
// connection with its threads, and 9 bytes of one line of ombrix.conf.
inline constexpr std::size_t kMaxPeripherals = 32;

// The remembered keys ("<vendor><product>") that are served: the first ones up to the bound, each
// long enough for two ids of four characters.
std::vector<std::string> servedPeripherals(const config::Config& config);

// Texts that must never be shown: the connection string, the broker password, the token.
std::vector<std::string> secretsOf(const config::Config& config);

}  // namespace ombrix::core
