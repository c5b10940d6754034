/*
 * Checks the box piece by piece and adds one finding after another to a Report, most with a level,
 * what was seen and, when something is amiss, advice. The configuration check comes first because
 * it fills the settings, the bound configuration and the flag that says they loaded; checks that
 * need the configuration add nothing while that flag is unset. The list of devices udev marks is
 * fetched once and shared by the provisioning and peripheral checks. The network, broker, spooler,
 * devices and systemd are reached through the seams, which answer with a Result where the question
 * itself can fail. Secrets are redacted from the report as the last step.
 */
#include "doctor/doctor.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/envfile.hpp"
#include "core/probe.hpp"
#include "core/provisioning.hpp"
#include "core/record.hpp"
#include "peripheral/peripheral.hpp"
#include "platform/log.hpp"

namespace ombrix::doctor {
namespace {

namespace fs = std::filesystem;
using log::Escaped;
using log::MaskedUrl;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The separator depends on whether anything has been written yet: {"a", "b"} gives "a, b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// A peripheral as the doctor sees it: remembered by the service, marked by udev now, or both.
struct Device {
  std::string vendorId, productId;  // lower case, as udev and ombrix.conf give them
  bool remembered = false;
  // Points into the list that marked() keeps, so it stays valid while the Doctor lives and that
  // list is not replaced; null when udev does not mark the device now.
  const platform::UdevEvent* marked = nullptr;

  // With vendor "04b8" and product "0202" this gives "04b8:0202" for the report, while
  // spoolerQueue() gives "04b8-0202", the name the spooler is asked for.
  std::string ids() const { return vendorId + ":" + productId; }
  std::string spoolerQueue() const { return vendorId + "-" + productId; }
  // The kind of device comes from the udev event alone, so a remembered device that is not marked
  // now is never taken for a drawer.
  bool drawer() const { return marked != nullptr && marked->property("DEVICETYPE") == "HID"; }
};

// A printer's port status on its line; what the printer says is wrong comes with its advice.
template <typename Worsen>
void checkPort(const checks::PortReading& reading, std::string& detail, Worsen& worsen) {
  using Outcome = checks::PortReading::Outcome;
  // A port that is held leaves the level alone: the status could not be read, which says nothing
  // against the printer. A failed read, by contrast, is a warning.
  if (reading.outcome == Outcome::Held) {
    detail += fmt::format("; port status not read ({})", Escaped(reading.reason));
  } else if (reading.outcome == Outcome::Failed) {
    detail += fmt::format("; port status unknown: {}", Escaped(reading.reason));
    worsen(Level::Warn, "Unplug the printer and plug it in again.");
  } else if (reading.outcome == Outcome::Read) {
    // The detail lists all faults found, but only one advice is given: paper first, then offline,
    // then any other error. A printer that is out of paper and offline is therefore told to load
    // paper.
    const auto faults = checks::PortStatusFaults(reading.status);
    if (faults.empty()) {
      detail += "; paper ok, online, no error";
      return;
    }
    detail += "; " + joined(faults);
    if (reading.status.paperEmpty)
      worsen(Level::Warn, "Load paper: the jobs waiting in the spooler print once it is in.");
    else if (!reading.status.online)
      worsen(Level::Warn, "Put the printer online: close its cover, and press its online button if it has one.");
    else
      worsen(Level::Warn, "Look at the printer (a paper jam, the cutter, the cover): it reports an error.");
  }
}

}  // namespace

// The order matters at both ends. checkConfiguration sets what the later checks read, and redact
// must follow the last check, since a line added after it would keep its secrets.
Report Doctor::run() {
  Report report;
  checkConfiguration(report);
  checkProvisioning(report);
  checkNetwork(report);
  checkClock(report);
  checkBackoffice(report);
  checkBroker(report);
  checkPeripherals(report);
  checkService(report);
  report.redact(core::secretsOf(config_));
  return report;
}

// Asks udev on the first call only and keeps the answer, an error included. Both callers thus
// judge the same list, and the Device::marked pointers into it stay valid.
const Result<std::vector<platform::UdevEvent>>& Doctor::marked() {
  if (!marked_) marked_ = seams_.markedDevices();
  return *marked_;
}

// ---- configuration ------------------------------------------------------------------------

void Doctor::checkConfiguration(Report& report) {
  const fs::path envFile = workDir_ / config::kEnvFile;
  const fs::path confFile = workDir_ / config::kConfigFile;
  Check check{Level::Ok, "configuration", "", ""};
  std::error_code ec;
  // With the error code argument a failing lookup yields false instead of throwing, so it is
  // treated like a file that is not there.
  const bool confExists = fs::exists(confFile, ec);

  // Read as the service reads them: ombrix.conf over .env over the starting environment.
  auto env = config::readEnvFile(envFile);
  // A missing ombrix.conf counts as an empty one, not as a failure. The two maps serve only to
  // find out whether the files load; the values themselves come from settingsIn() below.
  auto conf = confExists ? config::readEnvFile(confFile) : Result<config::EnvMap>(config::EnvMap{});
  // The advice depends on whether this process can read and enter the working directory: if not,
  // the user lacks rights; if so, the file itself is missing or cannot be loaded.
  if (!env) {
    report.add({Level::Fail, "configuration", fmt::format("cannot load {}: {}", envFile.string(), Escaped(env.error().text())),
                ::access(workDir_.c_str(), R_OK | X_OK) != 0
                    ? "Run ombrix-doctor as root (sudo ombrix-doctor), or name the working directory with -C."
                    : fmt::format("Write {} with OMBRIX_CORE_API_URL (template: /usr/share/ombrix/ombrix.env).",
                                  envFile.string())});
    return;
  }
  if (!conf) {
    report.add({Level::Fail, "configuration", fmt::format("cannot load {}: {}", confFile.string(), Escaped(conf.error().text())),
                "Fix the line named or delete ombrix.conf to provision the box again from scratch."});
    return;
  }
  config::EnvLookup lookup = config::settingsIn(workDir_);
  // Kept before the checks that may still return, because checkNetwork reads the probe host from
  // it even when the URL is missing or binding fails. It also has to be copied before lookup is
  // moved from below.
  settings_ = lookup;
  // A URL that is present but empty counts as not set.
  if (auto url = lookup("OMBRIX_CORE_API_URL"); !url || url->empty()) {
    report.add({Level::Fail, "configuration", fmt::format("OMBRIX_CORE_API_URL is not set in {}", envFile.string()),
                fmt::format("Set OMBRIX_CORE_API_URL in {} to the back office's base URL, then systemctl restart ombrix.",
                            envFile.string())});
    return;
  }
  // Before its first start the service has not made ombrix.conf yet; it would hold the empty state.
  if (!confExists) {
    // The old lookup is moved into the lambda that replaces it, so the wrapper calls the former
    // one and not itself. Real settings still win; only a key without a value gets a default, and
    // the box id gets "0" because it is bound as a number.
    lookup = [environment = std::move(lookup)](const std::string& key) -> std::optional<std::string> {
      if (auto value = environment(key)) return value;
      return key == "OMBRIX_OMBRIX_ID" ? "0" : "";
    };
  }
  if (auto bound = config::Bind(config_, lookup); !bound) {
    report.add({Level::Fail, "configuration", fmt::format("cannot use the settings: {}", Escaped(bound.error().text())),
                fmt::format("Correct the value named in {} or {}.", envFile.string(), confFile.string())});
    return;
  }
  // Reached only when both files load, the URL is set and the binding took. Otherwise the
  // provisioning, back office and broker checks add no line, and the peripheral check knows only
  // what udev marks.
  loaded_ = true;
  check.detail = fmt::format(".env and {} load; back office {}",
                             confExists ? "ombrix.conf" : "no ombrix.conf yet (the service makes it)",
                             Escaped(MaskedUrl(config_.CoreApiUrl)));
  report.add(std::move(check));
}

void Doctor::checkProvisioning(Report& report) {
  if (!loaded_) return;
  const auto& c = config_;
  const std::string code = Escaped(c.ActivationCode);
  // The service prints the code as soon as a receipt printer is plugged in, then waits for the store.
  auto stage = core::stageOf(c);
  // Only the local stage moves on; the configuration is untouched. If udev cannot be asked, the
  // stage stays Registered and the advice is to plug in the printer.
  if (stage == core::Stage::Registered) {
    if (const auto& devices = marked(); devices && std::any_of(devices->begin(), devices->end(), [](const platform::UdevEvent& e) {
          return e.property("DEVICETYPE") == "LP";
        }))
      stage = core::Stage::AwaitingStore;
  }
  // Each case adds its one line and returns. There is no default, so a stage added to the enum
  // needs its own case here or the report says nothing about provisioning.
  switch (stage) {
    case core::Stage::Unregistered:
      report.add({Level::Warn, "provisioning", "not registered with the back office",
                  "Make sure the network and the back office below are OK, then plug in the receipt printer or "
                  "restart the service (systemctl restart ombrix) so that it registers."});
      return;
    case core::Stage::Registered:
    case core::Stage::PrintingCode:
      report.add({Level::Warn, "provisioning", fmt::format("waiting for a printer to print code {}", code),
                  fmt::format("Plug in the receipt printer: the service prints activation code {} on it.", code)});
      return;
    case core::Stage::AwaitingStore:
      report.add({Level::Warn, "provisioning", fmt::format("waiting for the store to attach code {}", code),
                  fmt::format("Enter activation code {} in the back office to attach the box to its store.", code)});
      return;
    case core::Stage::Paired:
      report.add({Level::Warn, "provisioning", fmt::format("paired as box {}, without its token yet", c.OmbrixId),
                  "Restart the service (systemctl restart ombrix) once the back office answers: it fetches the token."});
      return;
    case core::Stage::Authorised:
      report.add({Level::Ok, "provisioning", fmt::format("paired as box {}", c.OmbrixId), ""});
      return;
  }
}

// ---- network, clock, back office ----------------------------------------------------------

void Doctor::checkNetwork(Report& report) {
  // The probe gets the host as configured, while the report shows the escaped form. This check
  // does not look at loaded_, so the network is tested even when the configuration is unusable.
  const std::string probed = core::probeHost(settings_);
  const std::string host = Escaped(probed);
  if (seams_.canPhoneHome(probed))
    report.add({Level::Ok, "network", fmt::format("the connectivity probe (ping {}) is answered", host), ""});
  else
    report.add({Level::Fail, "network", fmt::format("the connectivity probe (ping {}) gets no answer", host),
                "Connect the box to the shop's network with a way to the internet, or set OMBRIX_PROBE_HOST in .env "
                "to a host the network lets through."});
}

void Doctor::checkClock(Report& report) {
  // Flooring drops the fraction of a second and the format drops the seconds: 12:34:56.789 is
  // shown as 12:34 UTC.
  const std::string now = fmt::format("{:%Y-%m-%d %H:%M} UTC", std::chrono::floor<std::chrono::seconds>(seams_.now()));
  auto synchronised = seams_.clockSynchronised();
  if (synchronised && *synchronised) {
    report.add({Level::Ok, "clock", fmt::format("synchronised, {}", now), ""});
    return;
  }
  // Both a clock that is not synchronised and a failure to find out end here as a warning; the
  // text tells them apart, and the time is shown so that the reader can judge it.
  report.add({Level::Warn, "clock",
              synchronised ? fmt::format("not synchronised, it says {}", now)
                           : fmt::format("cannot tell whether it is synchronised ({}), it says {}",
                                         Escaped(synchronised.error().text()), now),
              "Check the date and turn time synchronisation on (timedatectl set-ntp true): a clock far off makes "
              "certificates fail."});
}

void Doctor::checkBackoffice(Report& report) {
  if (!loaded_ || config_.CoreApiUrl.empty()) return;
  const std::string shown = Escaped(MaskedUrl(config_.CoreApiUrl));
  backoffice::HttpRequest request;
  request.Method = "GET";
  request.Url = config_.CoreApiUrl;
  // The status code is shown but not judged: a response with code 404 or 500 still proves that the
  // back office is reachable. Only the lack of a response is a failure.
  auto response = seams_.http->Do(request);
  if (response) {
    report.add({Level::Ok, "back office", fmt::format("{} answers (HTTP {})", shown, response->StatusCode), ""});
    return;
  }
  report.add({Level::Fail, "back office", fmt::format("no answer within {} s: {}", kNetworkLimit.count(), Escaped(response.error().text())),
              "Check OMBRIX_CORE_API_URL in .env, the network, and the clock (a certificate fails on a clock far off)."});
}

// ---- broker -------------------------------------------------------------------------------

void Doctor::checkBroker(Report& report) {
  // Without a connection string the box is not paired and has no broker to log in to, so no line
  // is added.
  if (!loaded_ || config_.ConnectionString.empty()) return;
  const std::string shown = Escaped(MaskedUrl(config_.ConnectionString));
  std::vector<std::string> queues{config::GetQueue(config_)};
  for (const auto& key : core::servedPeripherals(config_)) {
    // A key is the vendor id followed by the product id, four characters each: "04b80202" splits
    // into "04b8" and "0202". The case is kept as remembered, unlike in checkPeripherals, because
    // queue names on the broker are case-sensitive. A key shorter than four characters would make
    // substr throw.
    queues.push_back(peripheral::Identity{config_.OmbrixId, key.substr(0, 4), key.substr(4, 4), ""}.queue());
  }
  const bool quorum = config_.QueueType == config::QueueType::Quorum;
  auto states = seams_.inspectBroker(config_.ConnectionString, queues, quorum);
  if (!states) {
    report.add({Level::Fail, "broker",
                fmt::format("cannot log in to {} within {} s: {}", shown, kNetworkLimit.count(),
                            Escaped(states.error().text())),
                "Check that the broker runs and that the box reaches it; a refused login means the box's broker "
                "account must be restored in the back office."});
    return;
  }
  report.add({Level::Ok, "broker", fmt::format("logged in to {}", shown), ""});

  // The type is judged before the consumers, so a queue of the wrong type, which the service
  // cannot serve, is explained ahead of the line that reports it without a consumer.
  checkQueueType(report, *states);
  std::vector<std::string> missing, idle, served;
  for (const auto& q : *states) {
    if (!q.exists)
      missing.push_back(q.name);
    else if (q.consumers == 0)
      idle.push_back(q.name);
    else
      served.push_back(q.name);
  }
  // The list asked for starts with the box's own queue, so when nothing is missing or idle there
  // is at least one served queue to name.
  if (missing.empty() && idle.empty()) {
    report.add({Level::Ok, "served queues", fmt::format("each has a consumer: {}", joined(served)), ""});
    return;
  }
  std::vector<std::string> parts;
  if (!idle.empty()) parts.push_back(fmt::format("no consumer on {}", joined(idle)));
  if (!missing.empty()) parts.push_back(fmt::format("missing: {}", joined(missing)));
  report.add({Level::Fail, "served queues", joined(parts),
              "The service does not serve them: check it (systemctl status ombrix) and its log (journalctl -u ombrix)."});
}

// The type OMBRIX_QUEUE_TYPE asks for against the type the broker has for each existing queue; a
// queue the broker holds otherwise is never served, and which side to change depends on the chain.
void Doctor::checkQueueType(Report& report, const std::vector<QueueState>& states) {
  // The configured type is compared by name, since the broker's type arrives as text and may be
  // one that the enum does not have.
  const std::string configured(config::QueueTypeName(config_.QueueType));
  std::vector<std::string> other, refused;
  std::string brokerType;
  for (const auto& q : states) {
    if (!q.exists) continue;
    // A known type that differs goes to one list; a queue of unknown type whose declaration was
    // refused goes to the other, with the broker's words. Missing queues are skipped, as they have
    // no type yet.
    if (q.type && *q.type != configured) {
      other.push_back(fmt::format("{} ({})", q.name, Escaped(*q.type)));
      // Stored unescaped because it is compared below to choose the advice. With several
      // mismatches the last one decides, while the detail names each queue with its own type.
      brokerType = *q.type;
    } else if (!q.type && !q.refused.empty()) {
      refused.push_back(fmt::format("{} ({})", q.name, Escaped(q.refused)));
    }
  }
  if (other.empty() && refused.empty()) {
    report.add({Level::Ok, "queue type",
                fmt::format("{} (OMBRIX_QUEUE_TYPE), as the broker has every queue that exists", configured), ""});
    return;
  }
  // The advice follows the type the broker holds: with classic set on the box and quorum on the
  // broker, it is the box that changes. A third type, such as "stream", cannot be served at all,
  // and an empty brokerType means that there were only refusals.
  std::string fix;
  if (brokerType == "quorum") {
    fix = "Change the box: set OMBRIX_QUEUE_TYPE=quorum in .env (the chain's broker runs quorum queues), then "
          "systemctl restart ombrix.";
  } else if (brokerType == "classic") {
    fix = "Change the box: set OMBRIX_QUEUE_TYPE=classic in .env (or remove it) to serve the classic queues, then "
          "systemctl restart ombrix; the broker's queues change only by moving the whole chain to quorum queues "
          "(README: Running a chain's broker).";
  } else if (!brokerType.empty()) {
    fix = "Change the broker: the service serves classic and quorum queues only; delete the queue there (its "
          "requests with it) or declare it as one of those.";
  } else {
    fix = "Change the broker: it holds these queues with other arguments than the service declares "
          "(README: Running a chain's broker gives them); delete and declare them again once empty.";
  }
  std::vector<std::string> parts;
  if (!other.empty()) parts.push_back(fmt::format("the broker has {}", joined(other)));
  if (!refused.empty()) parts.push_back(fmt::format("refused as declared: {}", joined(refused)));
  report.add({Level::Fail, "queue type",
              fmt::format("OMBRIX_QUEUE_TYPE is {}, but {}", configured, joined(parts)), fix});
}

// ---- peripherals --------------------------------------------------------------------------

void Doctor::checkPeripherals(Report& report) {
  // A failed listing is reported but does not end the check: remembered peripherals can still be
  // looked up in the spooler.
  const auto& devicesNow = marked();
  if (!devicesNow)
    report.add({Level::Warn, "peripherals", fmt::format("cannot list the devices udev marks: {}", Escaped(devicesNow.error().text())),
                "Check that udev runs (systemctl status systemd-udevd)."});

  // One entry per vendor and product pair: the remembered devices go in first, then what udev
  // marks is merged into them. Two plugged-in devices with the same ids therefore share one line.
  std::vector<Device> devices;
  if (loaded_) {
    // Lowered so that the comparison with the ids from udev, lowered too, finds the same device
    // whatever case the key was remembered in.
    for (const auto& key : core::servedPeripherals(config_))
      devices.push_back({lower(key.substr(0, 4)), lower(key.substr(4, 4)), true, nullptr});
  }
  if (devicesNow) {
    for (const auto& event : *devicesNow) {
      const std::string type = event.property("DEVICETYPE");
      if (type != "LP" && type != "HID") continue;
      Device seen{lower(event.property("VENDORID")), lower(event.property("PRODUCTID")), false, &event};
      auto same = std::find_if(devices.begin(), devices.end(), [&](const Device& d) {
        return d.vendorId == seen.vendorId && d.productId == seen.productId;
      });
      // A device already listed keeps its first event, except that a later HID event replaces an
      // LP one. The address taken is that of the element in the kept list, not of a copy.
      if (same == devices.end())
        devices.push_back(seen);
      else if (same->marked == nullptr || type == "HID")  // a drawer is served as one once udev marks it
        same->marked = &event;
    }
  }
  // When the listing failed, its warning is already in the report, and "nothing plugged in" could
  // not be claimed.
  if (devices.empty()) {
    if (devicesNow)
      report.add({Level::Warn, "peripherals", "no receipt printer or cash drawer is remembered or plugged in",
                  "Plug in the shop's receipt printer and cash drawer by USB."});
    return;
  }

  // An unpaired box registers no peripherals, so being unremembered is a finding only once it is
  // paired. This also keeps devices from being called unremembered when the configuration did not
  // load.
  const bool paired = loaded_ && !config_.ConnectionString.empty();
  for (const auto& d : devices) {
    const std::string ids = Escaped(d.ids());
    std::string presence = d.marked ? "present" : (devicesNow ? "absent" : "presence unknown");
    if (!d.remembered && paired) presence += ", not remembered yet";
    Check check{Level::Ok, "", "", ""};
    // The worst finding gives the line its level and its advice.
    auto worsen = [&](Level level, std::string advice) {
      // Relies on Level growing from Ok to Fail. On a tie the first advice stays, so the order of
      // the calls below is the order of importance: after a Fail for a queue that is not raw, a
      // Warn about paper changes nothing, whereas a Fail after a Warn replaces both level and
      // advice.
      if (level <= check.level && !check.advice.empty()) return;
      if (level < check.level) return;
      check.level = level;
      check.advice = std::move(advice);
    };

    if (d.drawer()) {
      check.name = fmt::format("cash drawer {}", ids);
      // The event can be dereferenced because drawer() is true only when one is set. The node is
      // looked up first, as the question of access needs its path.
      auto node = seams_.usbNodeOf(*d.marked);
      if (!node) {
        check.detail = fmt::format("{}; its USB node cannot be found: {}", presence, Escaped(node.error().text()));
        worsen(Level::Warn, "Unplug the drawer and plug it in again.");
      } else if (auto may = seams_.serviceUserMayOpen(*node); !may) {
        check.detail = fmt::format("{}; cannot tell whether user ombrix may open {}: {}", presence, Escaped(node->string()),
                                   Escaped(may.error().text()));
        worsen(Level::Warn, "Check that the package's user ombrix exists (systemd-sysusers).");
      } else if (!*may) {
        check.detail = fmt::format("{}; user ombrix may not open {}", presence, Escaped(node->string()));
        worsen(Level::Fail,
                 "Apply the package's udev rules: udevadm control --reload && udevadm trigger --action=change "
                 "--subsystem-match=usb, then unplug and plug in the drawer.");
      } else {
        check.detail = fmt::format("{}; user ombrix may open {}", presence, Escaped(node->string()));
      }
    } else {
      // Absent, it is served as a receipt printer, as the service does until a drawer's "add".
      check.name = (d.marked ? "receipt printer " : "peripheral ") + ids;
      const std::string name = Escaped(d.spoolerQueue());
      auto queue = seams_.spoolerQueue(d.spoolerQueue());
      // Two layers are unwrapped: an error means that the spooler could not be asked, an empty
      // optional that it answered and has no such queue. Both are failures, but one needs the
      // spooler started and the other a queue added.
      if (!queue) {
        check.detail = fmt::format("{}; the spooler cannot be asked about queue {}: {}", presence, name,
                                   Escaped(queue.error().text()));
        worsen(Level::Fail, "Start the print spooler: systemctl start cups.");
      } else if (!*queue) {
        check.detail = fmt::format("{}; no spooler queue {}", presence, name);
        worsen(Level::Fail,
                 d.marked ? fmt::format("Add a raw queue for it: lpadmin -p {} -E -v URI, with the printer's usb:// URI "
                                        "from lpinfo -v (journalctl -u 'ombrix-printer-queue@*' tells why it was not "
                                        "made when the printer was plugged in).",
                                        name)
                          : fmt::format("Add a raw queue for it: lpadmin -p {} -E -v URI, with the printer's usb:// URI "
                                        "from lpinfo -v (if it is a cash drawer, plug it in instead).",
                                        name));
      } else {
        const auto& q = **queue;
        const std::vector<std::string> wrong = checks::SpoolerQueueFaults(q);
        check.detail = fmt::format("{}; spooler queue {} {}, device {}", presence, name,
                                   wrong.empty() ? "enabled, accepting, raw" : joined(wrong),
                                   Escaped(MaskedUrl(q.deviceUri)));
        // A queue that is not raw and also disabled gets the advice on raw only, while the detail
        // lists the faults found; the next run then advises enabling it.
        if (!q.raw)
          worsen(Level::Fail, fmt::format("Make the queue raw: lpadmin -p {} -m raw.", name));
        else if (!wrong.empty())
          worsen(Level::Fail, fmt::format("Enable it: cupsenable {} && cupsaccept {}.", name, name));
      }
      // Asked only of a printer that is present, and after the spooler, so that a failure of the
      // queue keeps its advice over a warning from the port. The port's findings still show in the
      // detail.
      if (d.marked && seams_.printerPort) checkPort(seams_.printerPort(d.vendorId, d.productId), check.detail, worsen);
    }
    // This and the next finding exclude each other: a device without a udev event is in the list
    // only because it is remembered. Both come last as warnings, so their advice shows only when
    // nothing earlier gave any.
    if (!d.marked && devicesNow) worsen(Level::Warn, "Plug it in, or check its USB cable.");
    if (!d.remembered && paired)
      worsen(Level::Warn, "Restart the service (systemctl restart ombrix) so that it registers the device.");
    report.add(std::move(check));
  }
}

// ---- service ------------------------------------------------------------------------------

void Doctor::checkService(Report& report) {
  // As with the spooler, an error means that systemd could not be asked, and an empty optional
  // that there is none to ask.
  auto state = seams_.serviceState();
  if (!state) {
    report.add({Level::Warn, "service", fmt::format("cannot ask systemd about {}: {}", kUnit, Escaped(state.error().text())),
                "Look at it yourself: systemctl status ombrix."});
    return;
  }
  if (!*state) return;  // no service manager runs here
  const auto& s = **state;
  std::string detail = fmt::format("{} {} ({})", kUnit, Escaped(s.activeState), Escaped(s.subState));
  if (!s.statusText.empty()) detail += fmt::format(": {}", Escaped(s.statusText));
  // Only active (running) passes. The state activating (auto-restart) counts as a failure, because
  // systemd is then waiting to start a service that has ended; other activating states are a
  // normal start. Anything else, such as failed or inactive, fails as well.
  if (s.activeState == "active" && s.subState == "running")
    report.add({Level::Ok, "service", detail, ""});
  else if ((s.activeState == "activating" && s.subState != "auto-restart") || s.activeState == "reloading")
    report.add({Level::Warn, "service", detail, "It is starting: its status line says what it waits for."});
  else
    report.add({Level::Fail, "service", detail,
                "Start it (systemctl restart ombrix) and read why it stopped: journalctl -u ombrix."});
}

}  // namespace ombrix::doctor
