// The package's template units run as systemd runs them: each unit's ExecStart, with its specifiers
// expanded as systemd expands them for an instance named after a USB device's kernel name (what the
// udev rules start), run against a throw-away cupsd with the printer emulated at that kernel name.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "spooler/spooler.hpp"
#include "support/cups_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ombrix::testing::CupsServer;
using ombrix::testing::readFile;
using ombrix::testing::TempDir;

ombrix::platform::ProcessOutput mustRun(const std::string& program, const std::vector<std::string>& args) {
  auto ran = ombrix::platform::systemProcessRunner().run(program, args);
  if (!ran) {
    ADD_FAILURE() << program << ": " << ran.error().text();
    return {};
  }
  return *ran;
}

std::string unescape(const std::string& text, bool path) {
  std::vector<std::string> args{"--unescape"};
  if (path) args.push_back("--path");
  args.push_back("--");
  args.push_back(text);
  auto ran = mustRun("systemd-escape", args);
  EXPECT_EQ(ran.exitStatus, 0) << ran.err;
  return ran.out.substr(0, ran.out.find('\n'));
}

// A unit file's specifiers for `unit` ("prefix@instance.service"), as systemd.unit(5) defines
// them. One the test does not know fails it, rather than being passed on unexpanded.
std::string expand(const std::string& text, const std::string& unit) {
  const std::string name = unit.substr(0, unit.rfind('.'));
  const auto at = name.find('@');
  const std::string prefix = name.substr(0, at);
  const std::string instance = at == std::string::npos ? "" : name.substr(at + 1);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) {
      ADD_FAILURE() << "a lone % at the end of: " << text;
      break;
    }
    switch (text[i]) {
      case '%': out += '%'; break;
      case 'i': out += instance; break;
      case 'I': out += unescape(instance, false); break;
      case 'j': out += prefix.substr(prefix.rfind('-') + 1); break;
      case 'J': out += unescape(prefix.substr(prefix.rfind('-') + 1), false); break;
      case 'n': out += unit; break;
      case 'N': out += name; break;
      case 'p': out += prefix; break;
      case 'P': out += unescape(prefix, false); break;
      case 'f': out += unescape(instance.empty() ? prefix : instance, true); break;
      default: ADD_FAILURE() << "specifier %" << text[i] << " not expanded by this test, in: " << text;
    }
  }
  return out;
}

// ExecStart's words (no quoting is used in the package's units; a quote fails the test).
std::vector<std::string> execStart(const std::string& unitText) {
  std::istringstream lines(unitText);
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("ExecStart=")) continue;
    EXPECT_TRUE(words.empty()) << "more than one ExecStart";
    EXPECT_EQ(line.find_first_of("\"'\\"), std::string::npos) << "quoting not handled here: " << line;
    std::istringstream split(line.substr(line.find('=') + 1));
    for (std::string word; split >> word;) words.push_back(word);
  }
  if (!words.empty()) {
    // Prefixes that change how systemd runs the command, not what it runs ('@' would name argv[0]).
    EXPECT_NE(words[0][0], '@');
    words[0].erase(0, words[0].find_first_not_of("-:+!"));
  }
  return words;
}

// A umockdev testbed with a USB printer (04b8:0202, serial A1B2) at the kernel name `device`
// ("2-1.3.2": bus 2, hub ports 1 and 3, port 2), below its hubs; child devices first.
std::string printerAt(const std::string& device) {
  const std::string bus = device.substr(0, device.find('-'));
  std::vector<std::string> chain;  // 2-1, 2-1.3, 2-1.3.2
  for (auto dot = device.find('.'); dot != std::string::npos; dot = device.find('.', dot + 1))
    chain.push_back(device.substr(0, dot));
  chain.push_back(device);
  std::string path = "/devices/pci0000:00/0000:00:14.0/usb" + bus;
  std::vector<std::string> parents{path};
  for (const auto& name : chain) parents.push_back(path += "/" + name);
  const std::string interface = path + "/" + device + ":1.0";

  std::string text = "P: " + interface + "/usbmisc/lp0\nN: usb/lp0\nE: DEVNAME=/dev/usb/lp0\nE: MAJOR=180\nE: MINOR=0\n"
                     "E: SUBSYSTEM=usbmisc\nA: dev=180:0\\n\nL: device=../../../" + device + ":1.0\n\n";
  text += "P: " + interface + "\nE: DEVTYPE=usb_interface\nE: DRIVER=usblp\nE: SUBSYSTEM=usb\n"
          "A: bInterfaceClass=07\\n\nA: bInterfaceSubClass=01\\n\nA: bInterfaceProtocol=02\\n\n"
          "A: ieee1284_id=MFG:EPSON;CMD:ESC/POS;MDL:TM-T20;CLS:PRINTER;DES:Receipt printer;\n\n";
  text += "P: " + parents.back() + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=04b8\\n\n"
          "A: idProduct=0202\\n\nA: serial=A1B2\\n\nA: manufacturer=Seiko Epson Corp.\\n\nA: product=Receipt Printer\\n\n\n";
  for (auto parent = parents.rbegin() + 1; parent != parents.rend(); ++parent)
    text += "P: " + *parent + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=05e3\\n\nA: idProduct=0608\\n\n\n";
  return text;
}

fs::path findDeb() {
  for (const auto& entry : fs::directory_iterator(OMBRIX_DEB_DIR))
    if (entry.path().extension() == ".deb") return entry.path();
  return {};
}

TEST(TemplateUnits, RunAsSystemdExpandsThemForAPrintersKernelNameAndMakeItsQueue) {
  const fs::path deb = findDeb();
  ASSERT_FALSE(deb.empty()) << "no .deb in " << OMBRIX_DEB_DIR;
  TempDir root;
  ASSERT_EQ(mustRun("dpkg-deb", {"-x", deb.string(), root.path().string()}).exitStatus, 0);

  std::vector<fs::path> templates;
  for (const char* dir : {"lib/systemd/system", "usr/lib/systemd/system"})
    if (fs::is_directory(root / dir))
      for (const auto& entry : fs::directory_iterator(root / dir))
        if (entry.path().filename().string().ends_with("@.service")) templates.push_back(entry.path());
  ASSERT_FALSE(templates.empty()) << "no template unit in the package";

  // umockdev's preload library comes before AddressSanitizer's runtime in a sanitizer build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  for (const auto& unitFile : templates) {
    const std::string unitText = readFile(unitFile);
    const std::string templateName = unitFile.filename().string();
    for (const std::string device : {"1-4", "1-4.1", "2-1.3.2", "3-10"}) {
      const std::string unit = templateName.substr(0, templateName.find('@') + 1) + device + ".service";
      SCOPED_TRACE(unit);
      std::vector<std::string> command;
      for (const auto& word : execStart(unitText)) command.push_back(expand(word, unit));
      ASSERT_FALSE(command.empty()) << "no ExecStart";
      // The program from the package rather than the machine's.
      ASSERT_TRUE(fs::path(command[0]).is_absolute()) << command[0];
      command[0] = (root.path() / fs::path(command[0]).relative_path()).string();

      CupsServer cups;
      cups.addUsbBackend(
          "direct usb://EPSON/TM-T20?serial=A1B2 \"EPSON TM-T20\" \"EPSON TM-T20\" \"MFG:EPSON;MDL:TM-T20;\" \"\"");
      TempDir testbed;
      testbed.write("printer.umockdev", printerAt(device));
      std::vector<std::string> args{"CUPS_SERVER=" + cups.socket(), "ASAN_OPTIONS=" + asanOptions, "umockdev-run", "-d",
                                    (testbed / "printer.umockdev").string(), "--"};
      args.insert(args.end(), command.begin(), command.end());
      auto ran = mustRun("env", args);
      EXPECT_EQ(ran.exitStatus, 0) << ran.err;
      auto queue = ombrix::spooler::cupsSpooler(cups.socket())->queue("04b8-0202");
      ASSERT_TRUE(queue) << queue.error().text();
      EXPECT_TRUE(queue->exists && queue->enabled && queue->raw) << ran.err;
      EXPECT_EQ(queue->deviceUri, "usb://EPSON/TM-T20?serial=A1B2");
    }
  }
}

}  // namespace
