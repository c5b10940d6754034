// The real things behind the service's seams.
#include <thread>

#include "backoffice/exchanges.hpp"
#include "core/probe.hpp"
#include "core/service.hpp"
#include "peripheral/registration.hpp"
#include "platform/signals.hpp"

namespace ombrix::core {

Seams Seams::real() {
  Seams s;
  s.canPhoneHome = [] { return CanPhoneHome(); };
  s.clock = &platform::systemClock();
  s.registerOmbrix = backoffice::RegisterOmbrix;
  s.pollingConnectionString = backoffice::PollingConnectionString;
  s.ombrixToken = backoffice::OmbrixToken;
  s.registerDevice = [](const peripheral::Peripheral& p, config::Config c) -> Status {
    auto r = p.RegisterDevice(std::move(c));
    if (!r) return fail(r.error());
    return {};
  };
  s.findDeviceInfo = [](const std::string& v, const std::string& p) { return peripheral::FindDeviceInfo(v, p); };
  // Each served queue gets a thread that lives as long as the process; it receives copies.
  s.serve = [](std::string host, std::string queue, bus::Handler action) {
    std::thread([host = std::move(host), queue = std::move(queue), action = std::move(action)] {
      // A peripheral's handled requests are kept on disk too; "version" on the device's own queue has no effect.
      bus::Serve(host, queue, action, {.memoryFile = queue.ends_with("-main") ? "" : "handled-" + queue});
    }).detach();
  };
  s.connectUdev = platform::connectUdevMonitor;
  s.onTerminationSignal = platform::onTerminationSignal;
  return s;
}

}  // namespace ombrix::core
