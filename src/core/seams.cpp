// The real things behind the service's seams.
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
  s.registerDevice = [](const peripheral::Peripheral& p, config::Config c) -> OrExit<Status> {
    auto r = p.RegisterDevice(std::move(c));
    if (!r) return std::unexpected(r.error());
    if (!*r) return Status(fail(r->error()));
    return Status();
  };
  s.findDeviceInfo = [](const std::string& v, const std::string& p) { return peripheral::FindDeviceInfo(v, p); };
  s.startServer = bus::Server::Open;
  s.connectUdev = platform::connectUdevMonitor;
  s.onTerminationSignal = platform::onTerminationSignal;
  s.notifier = &platform::systemNotifier();
  return s;
}

}  // namespace ombrix::core
