#include "core/service.hpp"

#include <unistd.h>

#include "config/envfile.hpp"
#include "platform/exit.hpp"
#include "platform/log.hpp"

namespace ombrix::core {

void Service::loadEnvConfig() {
  config::loadEnvFiles({workDir_ / config::kEnvFile, workDir_ / config::kConfigFile});
  if (auto bound = config::Bind(config_, config::processEnvironment()); !bound) {
    log::Printf("Failed to load environment variable: {}\n", bound.error());
    platform::exitProcess(1);
  }
}

int Service::run() {
  if (auto created = config::CreateConfig(workDir_); !created) {
    log::Printf("Failed to create config file: {}\n", created.error());
    return 1;
  }
  loadEnvConfig();
  for (;;) ::pause();
}

}  // namespace ombrix::core
