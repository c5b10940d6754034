// The real things behind the doctor's seams (the broker's has a file of its own; the spooler queue, the
// drawer's node and the clock are the checks it shares with the service, checks.hpp).
#include <system_error>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "backoffice/curl_doer.hpp"
#include "core/probe.hpp"
#include "doctor/seams.hpp"
#include "platform/line_printer.hpp"

namespace ombrix::doctor {
namespace {

namespace fs = std::filesystem;

}  // namespace

// Wires each seam to the function or library call that does the real work, so the checks in Doctor
// reach the box only through these callables. The helpers below supply some of them: one judges
// from owner, group and mode bits whether the service's user may open a device node, another
// parses what systemctl prints. A failed system call or command comes back as an error in the
// Result, apart from a finding such as "may not open" or "no service manager".
Seams Seams::real() {
  Seams s;
  s.canPhoneHome = [](const std::string& host) { return core::CanPhoneHome(host); };
  backoffice::TransportSettings transport;
  transport.connectTimeout = kNetworkLimit;
  transport.totalTimeout = kNetworkLimit;
  s.http = std::make_shared<backoffice::CurlRequestDoer>(transport);
  s.inspectBroker = InspectBroker;
  s.markedDevices = []() -> Result<std::vector<platform::UdevEvent>> {
    auto monitor = platform::connectUdevMonitor();
    if (!monitor) return fail(monitor.error());
    return (*monitor)->present("DEVICETYPE");
  };
  s.usbNodeOf = [](const platform::UdevEvent& e) { return UsbNodeOf(e); };
  // The seam passes only the node; the lambda lets the default user "ombrix" apply, since a
  // std::function does not carry default arguments.
  s.serviceUserMayOpen = [](const fs::path& node) { return UserMayOpen(node); };
  s.spoolerQueue = LookUpSpoolerQueue;
  s.printerPort = [](const std::string& v, const std::string& p) {
    return checks::ReadPrinterPort(v, p, platform::ReadPortStatus);
  };
  s.clockSynchronised = ClockSynchronised;
  s.now = [] { return std::chrono::system_clock::now(); };
  s.serviceState = [] { return ServiceStateOf("ombrix.service"); };
  return s;
}

Result<std::optional<SpoolerQueue>> LookUpSpoolerQueue(const std::string& name) {
  return checks::LookUpSpoolerQueue(name, kNetworkLimit);
}

bool MayReadWrite(std::uint32_t ownerUid, std::uint32_t ownerGid, std::uint32_t mode, std::uint32_t uid,
                  const std::vector<std::uint32_t>& gids) {
  // The kernel looks at one class only: the owner's bits for the owner, else the group's for a
  // member, else the others'.
  if (uid == ownerUid) return (mode & 0600) == 0600;
  // Both bits must be set: with mode 0640 a group member gets 0640 & 0060 = 0040, so the answer is
  // no.
  if (std::find(gids.begin(), gids.end(), ownerGid) != gids.end()) return (mode & 0060) == 0060;
  return (mode & 0006) == 0006;
}

Result<bool> UserMayOpen(const fs::path& node, const std::string& user) {
  struct stat st{};
  if (::stat(node.c_str(), &st) != 0) return fail(fmt::format("stat {}: {}", node.string(), std::strerror(errno)));
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return fail(fmt::format("no user {}", user));
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist returns -1 and stores the needed number in count:
  // with 70 groups, count goes from 64 to 70 and the second call fits.
  if (::getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user.c_str(), pw->pw_gid, groups.data(), &count) < 0)
      return fail(fmt::format("cannot list the groups of {}", user));
  }
  // Drops the unused slots. They hold zero, which would otherwise read as membership of group 0
  // and grant access to nodes of root's group.
  groups.resize(static_cast<std::size_t>(count));
  return MayReadWrite(st.st_uid, st.st_gid, st.st_mode, pw->pw_uid,
                      std::vector<std::uint32_t>(groups.begin(), groups.end()));
}

Result<std::optional<ServiceState>> ServiceStateOf(const std::string& unit, platform::ProcessRunner& runner,
                                                   const fs::path& systemdRunDir) {
  std::error_code ec;
  // With the error code given, an unreadable or absent path yields none instead of throwing.
  if (!fs::is_directory(systemdRunDir, ec)) return std::optional<ServiceState>();
  auto shown = runner.run("systemctl", {"show", "--property=ActiveState,SubState,StatusText", "--", unit});
  if (!shown) return fail(shown.error());
  if (!shown->succeeded()) return fail(fmt::format("systemctl show: {}", shown->describe()));
  ServiceState state;
  std::size_t start = 0;
  while (start < shown->out.size()) {
    std::size_t end = shown->out.find('\n', start);
    if (end == std::string::npos) end = shown->out.size();
    std::string_view line(shown->out.data() + start, end - start);
    start = end + 1;
    // Splits at the first equals sign, so a StatusText of "queue=3" keeps its own.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "ActiveState") state.activeState = value;
    else if (key == "SubState") state.subState = value;
    else if (key == "StatusText") state.statusText = value;
  }
  if (state.activeState.empty()) return fail("systemctl show gave no ActiveState");
  return std::optional<ServiceState>(std::move(state));
}

}  // namespace ombrix::doctor
