// The device's package, as scripts/package builds it: unpacked into a scratch root, its files, control data,
// maintainer scripts, systemd unit and udev rules are checked the way the device will use them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ombrix::testing::Child;
using ombrix::testing::readFile;
using ombrix::testing::TempDir;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Child starts programs by path: look bare names up on PATH.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (auto dir : path | std::views::split(':')) {
    fs::path candidate = fs::path(std::string(dir.begin(), dir.end())) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

Ran run(std::vector<std::string> argv, const fs::path& cwd = {}) {
  argv[0] = onPath(argv[0]);
  TempDir output;
  Child child({.argv = std::move(argv), .cwd = cwd, .env = {}, .outputDir = output.path()});
  auto status = child.wait(std::chrono::seconds(50));
  return {status.value_or(-1), child.out(), child.err()};
}

fs::path findDeb() {
  for (const auto& entry : fs::directory_iterator(OMBRIX_DEB_DIR))
    if (entry.path().extension() == ".deb") return entry.path();
  return {};
}

bool isExecutable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (auto part : text | std::views::split(separator)) parts.emplace_back(part.begin(), part.end());
  return parts;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    deb = findDeb();
    ASSERT_FALSE(deb.empty()) << "no .deb in " << OMBRIX_DEB_DIR;
    Ran unpacked = run({"dpkg-deb", "-x", deb.string(), root.path().string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    Ran control = run({"dpkg-deb", "-e", deb.string(), (control_.path() / "DEBIAN").string()});
    ASSERT_EQ(control.status, 0) << control.err;
  }

  std::string field(const std::string& name) const {
    Ran shown = run({"dpkg-deb", "-f", deb.string(), name});
    return shown.out.empty() ? "" : shown.out.substr(0, shown.out.find_last_not_of('\n') + 1);
  }
  fs::path controlFile(const std::string& name) const { return control_.path() / "DEBIAN" / name; }

  // The machine's own units in the unpacked root, standing in for the targets a unit depends on
  // when systemd-analyze verifies it there.
  void machineUnitsInRoot() const {
    for (const char* dir : {"/lib/systemd/system", "/lib/systemd/system"}) {
      if (!fs::is_directory(dir)) continue;
      fs::create_directories(root.path() / "etc/systemd");
      fs::copy(dir, root.path() / "etc/systemd/system",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::skip_existing);
      return;
    }
  }

  // systemd-sysusers with the packaged `conf` (in usr/lib/sysusers.d) on the empty root `scratch`.
  void sysusers(const TempDir& scratch, const std::string& conf) const {
    fs::create_directory(scratch / "etc");
    Ran created = run({"systemd-sysusers", "--root=" + scratch.path().string(),
                       (root.path() / "usr/lib/sysusers.d" / conf).string()});
    ASSERT_EQ(created.status, 0) << created.err;
  }

  // udev_test.sh with the packaged rules and helper on the emulated devices.
  Ran udevTest(const std::string& syspath, const std::string& action) const {
    const fs::path here = fs::path(OMBRIX_SOURCE_DIR) / "tests/packaging";
    return run({(here / "udev_test.sh").string(), (root.path() / "lib/udev/rules.d/70-ombrix.rules").string(),
                (root.path() / "lib/udev/ombrix-hid-kind").string(), (here / "devices.umockdev").string(), syspath,
                action});
  }

  fs::path deb;
  TempDir root;

 private:
  TempDir control_;
};

TEST_F(Package, HoldsTheProgramsUnitRulesAndEnvTemplate) {
  for (const auto& program : split(OMBRIX_PACKAGED_PROGRAMS, ',')) {
    fs::path path = root.path() / "usr/bin" / program;
    EXPECT_TRUE(fs::is_regular_file(path) && isExecutable(path)) << path;
  }
  for (const char* file : {"lib/systemd/system/ombrix.service", "lib/udev/rules.d/70-ombrix.rules",
                           "usr/lib/sysusers.d/ombrix.conf", "usr/lib/sysctl.d/50-ombrix.conf",
                           "usr/share/ombrix/ombrix.env", "usr/share/doc/ombrix/README.md"})
    EXPECT_TRUE(fs::is_regular_file(root.path() / file)) << file;
  for (const char* helper : {"lib/udev/ombrix-hid-kind", "usr/lib/ombrix/ombrix-printer-queue"})
    EXPECT_TRUE(fs::is_regular_file(root.path() / helper) && isExecutable(root.path() / helper)) << helper;
  for (const char* file : {"lib/systemd/system/ombrix-printer-queue@.service",
                           "usr/lib/sysusers.d/ombrix-printer-queue.conf", "usr/share/doc/ombrix/copyright",
                           "usr/share/doc/ombrix/changelog.gz"})
    EXPECT_TRUE(fs::is_regular_file(root.path() / file)) << file;
  // Each command's manual page, in a form man reads.
  for (const auto& program : split(OMBRIX_PACKAGED_PROGRAMS, ',')) {
    const fs::path page = root.path() / "usr/share/man/man1" / (program + ".1.gz");
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    Ran shown = run({"sh", "-c", "zcat \"$0\" | MANWIDTH=80 man -l - 2>&1", page.string()});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_THAT(shown.out, HasSubstr("SYNOPSIS")) << program;
    EXPECT_THAT(shown.out, HasSubstr("EXIT STATUS")) << program;
  }

  // The template is what the installer copies to /var/lib/ombrix/.env: the one required setting,
  // left for the deployer to fill in, and nothing that the service would read as a value by mistake.
  std::istringstream env(readFile(root.path() / "usr/share/ombrix/ombrix.env"));
  std::vector<std::string> settings;
  for (std::string line; std::getline(env, line);)
    if (!line.empty() && !line.starts_with('#')) settings.push_back(line);
  EXPECT_EQ(settings, std::vector<std::string>{"OMBRIX_CORE_API_URL="});
}

TEST_F(Package, ControlDataNamesTheLibrariesAndProgramsTheServiceUses) {
  EXPECT_EQ(field("Package"), "ombrix");
  EXPECT_EQ(field("Version"), OMBRIX_VERSION);
  EXPECT_EQ(field("Architecture"), OMBRIX_DEB_ARCHITECTURE);
  std::string depends = field("Depends");
  EXPECT_THAT(depends, HasSubstr("libc6"));         // from the binaries (dpkg-shlibdeps)
  EXPECT_THAT(depends, HasSubstr("cups-bsd"));      // lpr
  EXPECT_THAT(depends, HasSubstr("iputils-ping"));  // the connectivity probe
  // cupsd with its usb back end (package cups), for the printers' queues.
  EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )cups(,|$)"))) << depends;

  for (const char* script : {"postinst", "prerm", "postrm"}) {
    ASSERT_TRUE(fs::is_regular_file(controlFile(script))) << script;
    EXPECT_TRUE(isExecutable(controlFile(script))) << script;
    Ran syntax = run({"sh", "-n", controlFile(script).string()});
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.err;
  }
}

TEST_F(Package, PackagedServiceRuns) {
  // Stripped and installed, the binary still starts and finds its libraries.
  Ran help = run({(root.path() / "usr/bin/ombrix").string(), "-h"});
  EXPECT_EQ(help.status, 0) << help.err;
  // The installer's first command, likewise.
  Ran doctor = run({(root.path() / "usr/bin/ombrix-doctor").string(), "-h"});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("usage: ombrix-doctor [-C DIR] [--json]"));
}

TEST_F(Package, UnitRunsTheServiceAsItsOwnUserFromItsStateDirectoryAndAlwaysRestartsIt) {
  std::string unit = readFile(root.path() / "lib/systemd/system/ombrix.service");
  for (const char* line : {"ExecStart=/usr/bin/ombrix", "WorkingDirectory=/var/lib/ombrix", "Type=notify",
                           "WatchdogSec=10min", "TimeoutStartSec=infinity", "KillMode=mixed",
                           "TimeoutStopSec=50s", "Restart=always", "User=ombrix",
                           "Group=ombrix", "StateDirectoryMode=0700", "LimitCORE=0", "NoNewPrivileges=yes",
                           "WantedBy=multi-user.target"}) {
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) in "\n" + ... + "\n".
    std::string whole = "\n";
    whole += line;
    whole += '\n';
    EXPECT_THAT(unit, HasSubstr(whole));
  }

  if (run({"sh", "-c", "command -v systemd-analyze"}).status != 0) GTEST_SKIP() << "no systemd-analyze here";
  // Verify against the unpacked root, so that ExecStart must name a program of the package.
  machineUnitsInRoot();
  Ran verified = run({"systemd-analyze", "verify", "--root=" + root.path().string(),
                      (root.path() / "lib/systemd/system/ombrix.service").string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_THAT(verified.err, IsEmpty());
  EXPECT_THAT(verified.out, IsEmpty());
}

// systemd's own rating of the unit's sandbox: at most 2.5 (systemd's network daemons rate 2.3 to
// 3.0, a unit without any hardening 9.6).
TEST_F(Package, UnitIsSandboxed) {
  if (run({"sh", "-c", "command -v systemd-analyze"}).status != 0) GTEST_SKIP() << "no systemd-analyze here";
  Ran rated = run({"systemd-analyze", "security", "--offline=true", "--no-pager",
                   (root.path() / "lib/systemd/system/ombrix.service").string()});
  std::smatch level;
  ASSERT_TRUE(std::regex_search(rated.out, level, std::regex(R"(Overall exposure level for ombrix\.service: ([0-9.]+))")))
      << rated.out << rated.err;
  double exposure = std::stod(level[1]);
  std::cout << "systemd-analyze security: exposure " << level[1] << std::endl;
  RecordProperty("exposure", level[1]);
  EXPECT_LE(exposure, 2.5) << rated.out;
}

// The printers' queue unit: verified, and rated like the service's (its exposure is printed).
TEST_F(Package, PrinterQueueUnitRunsTheHelperForOneDeviceSandboxed) {
  std::string unit = readFile(root.path() / "lib/systemd/system/ombrix-printer-queue@.service");
  // What its ExecStart does for an instance is run in unit_exec_test.
  for (const char* line : {"Type=oneshot", "User=ombrix-lp",
                           "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateNetwork=yes",
                           "RestrictAddressFamilies=AF_UNIX"})
    EXPECT_THAT(unit, HasSubstr("\n" + std::string(line) + "\n"));
  if (run({"sh", "-c", "command -v systemd-analyze"}).status != 0) GTEST_SKIP() << "no systemd-analyze here";
  machineUnitsInRoot();
  // An instance, as the udev rules name it.
  const fs::path instance = root.path() / "lib/systemd/system/ombrix-printer-queue@1-4.1.service";
  fs::create_symlink("ombrix-printer-queue@.service", instance);
  Ran verified = run({"systemd-analyze", "verify", "--root=" + root.path().string(), instance.string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_THAT(verified.err, IsEmpty());
  Ran rated = run({"systemd-analyze", "security", "--offline=true", "--no-pager", instance.string()});
  std::smatch level;
  ASSERT_TRUE(std::regex_search(rated.out, level, std::regex(R"(Overall exposure level for ombrix-printer-queue@1-4\.1\.service: ([0-9.]+))")))
      << rated.out << rated.err;
  std::cout << "systemd-analyze security ombrix-printer-queue@.service: exposure " << level[1] << std::endl;
  RecordProperty("printer_queue_exposure", level[1]);
  EXPECT_LE(std::stod(level[1]), 2.5) << rated.out;
}

// What `systemctl help` opens: each unit's local documentation is in the package under that name
// (debhelper compresses documents unless told not to).
TEST_F(Package, UnitsDocumentationIsInThePackage) {
  for (const char* unit : {"ombrix.service", "ombrix-printer-queue@.service"}) {
    std::istringstream lines(readFile(root.path() / "lib/systemd/system" / unit));
    int local = 0;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Documentation=")) continue;
      for (const auto& uri : split(line.substr(line.find('=') + 1), ' ')) {
        if (!uri.starts_with("file://")) continue;
        ++local;
        EXPECT_TRUE(fs::is_regular_file(root.path() / fs::path(uri.substr(7)).relative_path())) << unit << ": " << uri;
      }
    }
    EXPECT_GT(local, 0) << unit;
  }
}

// The printer queues' user: a member of cupsd's system group, and nothing else.
TEST_F(Package, SysusersMakesThePrinterQueuesUserAMemberOfLpadmin) {
  if (run({"sh", "-c", "command -v systemd-sysusers"}).status != 0) GTEST_SKIP() << "no systemd-sysusers here";
  TempDir scratch;
  ASSERT_NO_FATAL_FAILURE(sysusers(scratch, "ombrix-printer-queue.conf"));
  EXPECT_THAT(readFile(scratch.path() / "etc/passwd"),
              ::testing::MatchesRegex("ombrix-lp:x:[0-9]+:[0-9]+:Ombrix printer queues:/nonexistent:/(usr/)?s?bin/nologin\n"));
  EXPECT_THAT(readFile(scratch.path() / "etc/group"), HasSubstr("lpadmin:x:"));
  EXPECT_TRUE(std::regex_search(readFile(scratch.path() / "etc/group"), std::regex("\nlpadmin:x:[0-9]+:ombrix-lp\n|^lpadmin:x:[0-9]+:ombrix-lp\n")));
}

// The service user as systemd-sysusers creates it, in a scratch root.
TEST_F(Package, SysusersCreatesTheServiceUserAndGroup) {
  if (run({"sh", "-c", "command -v systemd-sysusers"}).status != 0) GTEST_SKIP() << "no systemd-sysusers here";
  TempDir scratch;
  ASSERT_NO_FATAL_FAILURE(sysusers(scratch, "ombrix.conf"));
  // Only the one user and group in an empty root.
  EXPECT_THAT(readFile(scratch.path() / "etc/passwd"),
              ::testing::MatchesRegex("ombrix:x:[0-9]+:[0-9]+:Ombrix peripheral hub:/var/lib/ombrix:/(usr/)?s?bin/nologin\n"));
  EXPECT_THAT(readFile(scratch.path() / "etc/group"), ::testing::MatchesRegex("ombrix:x:[0-9]+:\n"));
}

// The group the udev rules name exists before dpkg unpacks them: preinst makes it, from the same
// line as the package's sysusers.d file, in the root dpkg installs to.
TEST_F(Package, PreinstCreatesTheServiceUserAndGroupBeforeUnpacking) {
  if (run({"sh", "-c", "command -v systemd-sysusers"}).status != 0) GTEST_SKIP() << "no systemd-sysusers here";
  for (const char* action : {"install", "upgrade"}) {
    TempDir scratch;
    fs::create_directories(scratch / "etc");
    Ran ran = run({"env", "DPKG_ROOT=" + scratch.path().string(), "sh", controlFile("preinst").string(), action});
    ASSERT_EQ(ran.status, 0) << action << ": " << ran.err;
    EXPECT_THAT(readFile(scratch.path() / "etc/group"), ::testing::MatchesRegex("ombrix:x:[0-9]+:\n")) << action;
    EXPECT_THAT(readFile(scratch.path() / "etc/passwd"), ::testing::StartsWith("ombrix:x:")) << action;
  }
}

// The connectivity probe's ping as the unit runs it: another user, no new privileges, the unit's
// capability bounding set (a program with file capabilities outside it would not even start).
// In a network namespace of its own, so that the drop-in reaches nothing else: without it ping
// fails, with it ping answers.
TEST_F(Package, PingWorksInTheUnitsSandboxOnceTheSysctlDropInApplies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::smatch bounding;
  std::string unit = readFile(root.path() / "lib/systemd/system/ombrix.service");
  ASSERT_TRUE(std::regex_search(unit, bounding, std::regex("\nCapabilityBoundingSet=([A-Z_ ]*)\n")));
  std::string keep;
  std::istringstream caps(bounding[1].str());
  for (std::string cap; caps >> cap;) {
    std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
    keep += ",+" + cap.substr(4);  // "cap_net_raw" -> "+net_raw"
  }
  const std::string probe =
      "setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all" + keep +
      " sh -c 'exec ping 127.0.0.1 -c 1 -w 3' >/dev/null 2>&1";
  Ran pinged = run({"unshare", "-n", "sh", "-c",
                    "ip link set lo up && { " + probe + " && echo before; sysctl -q -p \"$0\" && " + probe +
                        " && echo after; cat /proc/sys/net/ipv4/ping_group_range; }",
                    (root.path() / "usr/lib/sysctl.d/50-ombrix.conf").string()});
  ASSERT_EQ(pinged.status, 0) << pinged.err;
  EXPECT_EQ(pinged.out, "after\n0\t2147483647\n");
}

// The site's list of ids, read by the packaged helper, over what a device's descriptor says.
TEST_F(Package, TheSitesListOverridesTheReportDescriptor) {
  TempDir sysfs;
  // A HID device's report_descriptor: consumer keys, as a keyboard's second interface has.
  const std::string consumerKeys("\x05\x0C\x09\x01\xA1\x01\x09\xE9\x75\x01\x95\x01\x81\x02\xC0", 15);
  sysfs.write("report_descriptor", consumerKeys);
  sysfs.write("cash-drawers", "# ours\n0fe0:0100\n");
  auto kind = [&](const char* vendor, const char* product) {
    return run({(root.path() / "lib/udev/ombrix-hid-kind").string(), "--ids", (sysfs / "cash-drawers").string(),
                sysfs.path().string(), vendor, product})
        .out;
  };
  EXPECT_EQ(kind("0fe0", "0100"), "OMBRIX_HID_USAGE_PAGES=000c\nOMBRIX_CASH_DRAWER=1\n");
  EXPECT_EQ(kind("046d", "c52b"), "OMBRIX_HID_USAGE_PAGES=000c\nOMBRIX_CASH_DRAWER=0\n");
}

// A USB device's verdict comes from its interfaces' HID devices, which exist only while their
// driver is bound: a HID interface without one gives no verdict (udev keeps the earlier one),
// unless another interface says "drawer" or the site's list decides.
TEST_F(Package, AUSBDeviceWhoseHIDDriverIsNotBoundGetsNoVerdict) {
  const std::string vendorPage("\x06\x00\xFF\x09\x01\xA1\x01\x09\x02\x75\x08\x95\x08\x81\x02\xC0", 16);
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below the USB device
    std::string ids;                                         // the site's list
    std::string out;
  } cases[] = {
      {"HID interface, driver not bound", {{"1-2:1.0/bInterfaceClass", "03\n"}}, "", ""},
      {"HID interface bound, a drawer",
       {{"1-2:1.0/bInterfaceClass", "03\n"}, {"1-2:1.0/0003:0FE0:0100.0001/report_descriptor", vendorPage}},
       "", "OMBRIX_HID_USAGE_PAGES=ff00\nOMBRIX_CASH_DRAWER=1\n"},
      {"one bound drawer interface, one not bound",
       {{"1-2:1.0/bInterfaceClass", "03\n"}, {"1-2:1.0/0003:0FE0:0100.0001/report_descriptor", vendorPage},
        {"1-2:1.1/bInterfaceClass", "03\n"}},
       "", "OMBRIX_HID_USAGE_PAGES=ff00\nOMBRIX_CASH_DRAWER=1\n"},
      {"no HID interface (a printer)", {{"1-2:1.0/bInterfaceClass", "07\n"}}, "", "OMBRIX_CASH_DRAWER=0\n"},
      {"not bound, but on the site's list", {{"1-2:1.0/bInterfaceClass", "03\n"}}, "0fe0:0100\n",
       "OMBRIX_CASH_DRAWER=1\n"},
      {"not bound, and kept away by the site", {{"1-2:1.0/bInterfaceClass", "03\n"}}, "!0fe0:0100\n",
       "OMBRIX_CASH_DRAWER=0\n"},
  };
  for (const auto& c : cases) {
    TempDir sysfs;
    for (const auto& [path, content] : c.files) {
      fs::create_directories((sysfs / "1-2" / path).parent_path());
      sysfs.write("1-2/" + path, content);
    }
    sysfs.write("cash-drawers", c.ids);
    auto ran = run({(root.path() / "lib/udev/ombrix-hid-kind").string(), "--ids", (sysfs / "cash-drawers").string(),
                    (sysfs / "1-2").string(), "0fe0", "0100"});
    EXPECT_EQ(ran.status, 0) << c.what;
    EXPECT_EQ(ran.out, c.out) << c.what;
  }
}

// udev's own rule processing ("udevadm test") on emulated USB devices, with the packaged rules as
// the only rules and the packaged helper as the only helper.
TEST_F(Package, UdevRulesGivePrintersAndCashDrawersTheDiscoveryProperties) {
  if (run({"sh", "-c", "command -v udevadm && command -v umockdev-run"}).status != 0)
    GTEST_SKIP() << "needs udevadm and umockdev-run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";

  using Properties = std::map<std::string, std::string>;
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/";
  const struct {
    const char* what;
    std::string syspath;
    Properties expected;
  } cases[] = {
      {"receipt printer", usb + "1-1/1-1:1.0/usbmisc/lp0",
       {{"DEVICETYPE", "LP"}, {"VENDORID", "0dd4"}, {"PRODUCTID", "0205"}, {"MANUFACTURER", "Custom Engineering"},
        {"PRODUCT", "TG2480-H"}, {"DEVNAME", "/dev/usb/lp0"}}},
      {"cash drawer", usb + "1-2/1-2:1.0/0003:1234:5678.0001/hidraw/hidraw0",
       {{"DEVICETYPE", "HID"}, {"VENDORID", "1234"}, {"PRODUCTID", "5678"}, {"MANUFACTURER", "Acme Corp"},
        {"PRODUCT", "Cash Drawer 9"}, {"DEVNAME", "/dev/hidraw0"}}},
      {"keyboard", usb + "1-3/1-3:1.0/0003:046D:C31C.0002/hidraw/hidraw1",
       {{"DEVICETYPE", ""}, {"VENDORID", ""}, {"PRODUCTID", ""}, {"MANUFACTURER", ""}, {"PRODUCT", ""},
        {"DEVNAME", "/dev/hidraw1"}}},
      {"keyboard's second interface (media keys)", usb + "1-5/1-5:1.1/0003:046D:C52B.0004/hidraw/hidraw3",
       {{"DEVICETYPE", ""}, {"VENDORID", ""}, {"DEVNAME", "/dev/hidraw3"}}},
      {"mouse", usb + "1-6/1-6:1.0/0003:1BCF:0005.0005/hidraw/hidraw4",
       {{"DEVICETYPE", ""}, {"VENDORID", ""}, {"DEVNAME", "/dev/hidraw4"}}},
      {"FIDO security key", usb + "1-7/1-7:1.0/0003:1050:0407.0006/hidraw/hidraw5",
       {{"DEVICETYPE", ""}, {"VENDORID", ""}, {"DEVNAME", "/dev/hidraw5"}}},
      {"UPS", usb + "1-8/1-8:1.0/0003:051D:0002.0007/hidraw/hidraw6",
       {{"DEVICETYPE", ""}, {"VENDORID", ""}, {"DEVNAME", "/dev/hidraw6"}}},
      // Behind a hub, reporting no names: it must not get the hub's.
      {"nameless printer behind a hub", usb + "1-4/1-4.1/1-4.1:1.0/usbmisc/lp1",
       {{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}, {"PRODUCTID", "0202"}, {"MANUFACTURER", ""}, {"PRODUCT", ""},
        {"DEVNAME", "/dev/usb/lp1"}}},
  };
  for (const auto& c : cases) {
    Ran tested = udevTest(c.syspath, "add");
    ASSERT_EQ(tested.status, 0) << c.what << ": " << tested.err;
    Properties got;
    std::istringstream lines(tested.out.substr(0, tested.out.find("\n--\n")));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos && c.expected.contains(line.substr(0, eq))) got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [key, value] : c.expected)
      if (value.empty() && !got.contains(key)) got[key] = "";  // unset and empty read the same to discovery
    EXPECT_EQ(got, c.expected) << c.what;
  }

  // A printer's USB device (a printer-class interface in its descriptors) wants its queue's unit,
  // at its "add" when plugged in or at boot; the printer driver's node, which the spooler's USB back
  // end makes come and go with every job, does not; nor does another device.
  const struct {
    const char* what;
    std::string syspath;
    const char* wants;
  } queues[] = {
      {"printer's USB device", usb + "1-4/1-4.1", "ombrix-printer-queue@1-4.1.service"},
      {"another printer's USB device", usb + "1-1", "ombrix-printer-queue@1-1.service"},
      {"printer driver's node", usb + "1-1/1-1:1.0/usbmisc/lp0", nullptr},
      {"hub", usb + "1-4", nullptr},
      {"cash drawer", usb + "1-2", nullptr},
  };
  for (const auto& q : queues) {
    Ran tested = udevTest(q.syspath, "add");
    ASSERT_EQ(tested.status, 0) << q.what << ": " << tested.err;
    std::string properties = tested.out.substr(0, tested.out.find("\n--\n") + 1);
    if (q.wants) {
      EXPECT_THAT(properties, HasSubstr("\nSYSTEMD_WANTS=" + std::string(q.wants) + "\n")) << q.what;
      EXPECT_THAT(properties, HasSubstr("\nTAGS=:systemd:\n")) << q.what;
    } else {
      EXPECT_THAT(properties, ::testing::Not(HasSubstr("SYSTEMD_WANTS="))) << q.what;
    }
  }

  // A printer driver's node: the group may read it, through an ACL set as udev adds the node (it
  // comes anew after every job); no other node gets one.
  const struct {
    const char* what;
    std::string syspath;
    const char* action;
    const char* run;
  } acls[] = {
      {"receipt printer", usb + "1-1/1-1:1.0/usbmisc/lp0", "add", "run: '/usr/bin/setfacl -m g:ombrix:r /dev/usb/lp0'"},
      {"printer behind a hub", usb + "1-4/1-4.1/1-4.1:1.0/usbmisc/lp1", "change",
       "run: '/usr/bin/setfacl -m g:ombrix:r /dev/usb/lp1'"},
      {"printer's node removed", usb + "1-1/1-1:1.0/usbmisc/lp0", "remove", nullptr},
      {"printer's USB device", usb + "1-1", "add", nullptr},
      {"cash drawer", usb + "1-2/1-2:1.0/0003:1234:5678.0001/hidraw/hidraw0", "add", nullptr},
  };
  for (const auto& a : acls) {
    Ran tested = udevTest(a.syspath, a.action);
    ASSERT_EQ(tested.status, 0) << a.what << ": " << tested.err;
    const std::string said = tested.out.substr(0, tested.out.find("\n--\n") + 1);
    if (a.run)
      EXPECT_THAT(said, HasSubstr(std::string("\n") + a.run + "\n")) << a.what;
    else
      EXPECT_THAT(said, ::testing::Not(HasSubstr("setfacl"))) << a.what;
  }

  // The USB device node that hidapi's libusb back end opens: the group gets a drawer's only. Its
  // interfaces' descriptors are there once its driver is bound: at "bind" after a hot-plug, at the
  // "add" replayed at boot.
  const struct {
    const char* what;
    std::string syspath;
    const char* action;
    bool grouped;
  } nodes[] = {
      {"cash drawer", usb + "1-2", "bind", true},
      {"cash drawer at boot", usb + "1-2", "add", true},
      {"keyboard", usb + "1-5", "bind", false},
      {"FIDO security key", usb + "1-7", "add", false},
      {"receipt printer", usb + "1-1", "bind", false},
  };
  for (const auto& n : nodes) {
    Ran tested = udevTest(n.syspath, n.action);
    ASSERT_EQ(tested.status, 0) << n.what << ": " << tested.err;
    std::string debug = tested.out.substr(tested.out.find("\n--\n"));
    EXPECT_EQ(std::regex_search(debug, std::regex(R"(70-ombrix\.rules:[0-9]+ GROUP [0-9]+\n)")), n.grouped)
        << n.what << "\n" << debug;
    EXPECT_EQ(debug.find("70-ombrix.rules") != std::string::npos && debug.find(" MODE 0660\n") != std::string::npos,
              n.grouped)
        << n.what;
  }

  // A drawer's raw HID node comes once its driver is bound, after its USB device's "add" and
  // "bind" at a plug-in: its "add" has udev handle the USB device again, for its node's group.
  const struct {
    const char* what;
    std::string syspath;
    const char* action;
    bool asks;
  } replays[] = {
      {"cash drawer", usb + "1-2/1-2:1.0/0003:1234:5678.0001/hidraw/hidraw0", "add", true},
      {"cash drawer, change", usb + "1-2/1-2:1.0/0003:1234:5678.0001/hidraw/hidraw0", "change", false},
      {"keyboard", usb + "1-3/1-3:1.0/0003:046D:C31C.0002/hidraw/hidraw1", "add", false},
  };
  for (const auto& r : replays) {
    Ran tested = udevTest(r.syspath, r.action);
    ASSERT_EQ(tested.status, 0) << r.what << ": " << tested.err;
    std::string debug = tested.out.substr(tested.out.find("\n--\n"));
    EXPECT_EQ(debug.find("ATTR '" + r.syspath + "/device/../../uevent' writing 'change'") != std::string::npos, r.asks)
        << r.what << "\n" << debug;
  }
}

}  // namespace
