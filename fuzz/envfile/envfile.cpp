// Env-files and the binder: a file's text is parsed as .env and ombrix.conf are, and what it
// yields is bound into the configuration record as the service binds the environment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"
#include "config/envfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = ombrix::config::parseEnvFile(text);
  if (!env) return 0;
  // Expansion is bounded: no value beyond 64 KiB.
  for (const auto& [key, value] : *env)
    if (value.size() > 64 * 1024) std::abort();
  ombrix::config::Config config;
  (void)ombrix::config::Bind(config, [&](const std::string& key) -> std::optional<std::string> {
    auto it = env->find(key);
    if (it == env->end()) return std::nullopt;
    return it->second;
  });
  return 0;
}
