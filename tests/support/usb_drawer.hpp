#pragma once
// An emulated USB HID cash drawer for hidapi's libusb back end, through umockdev: a device tree
// (usb device, interface, hid, hidraw) with vendor 1234, product 5678 and the strings "Acme Corp",
// "Cash Drawer 9", "SN0001", and a usbdevfs node that answers libusb's calls. Output reports are
// kept; input reports are sent when the test queues them.
//
// Only works in a process running under umockdev-wrapper: call runUnderUmockdev from main().
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::testing {

class UsbDrawer {
 public:
  static constexpr std::uint16_t kVendorId = 0x1234;
  static constexpr std::uint16_t kProductId = 0x5678;

  enum class Presence { Attached, Absent };
  // Throws std::runtime_error when the device cannot be set up. An absent drawer has an empty
  // emulated bus until attach(); programs started in between see that bus.
  explicit UsbDrawer(Presence presence = Presence::Attached);
  ~UsbDrawer();
  // Puts the drawer on the bus with an "add" event for its USB device, as the kernel does when it
  // is plugged in (libusb's device list follows these events); plugIn() then announces its node.
  void attach();
  UsbDrawer(const UsbDrawer&) = delete;
  UsbDrawer& operator=(const UsbDrawer&) = delete;

  // Queues an input report of one byte; it goes out on the next interrupt IN transfer.
  void report(std::uint8_t status);
  // Every output report received (interrupt OUT or SET_REPORT), in order.
  std::vector<std::vector<std::uint8_t>> outputReports() const;
  // Makes claiming the interface fail with EBUSY, as when another program holds the drawer.
  void refuseClaims(bool refuse);
  // Announces the drawer's hidraw node with an "add" event carrying `properties`, as the udev
  // daemon would after its rules ran; libudev monitors of wrapped processes receive it.
  void plugIn(const std::vector<std::pair<std::string, std::string>>& properties);
  // Gives the drawer's hidraw node the properties the udev rules would, without an event: a
  // drawer already plugged in when the service starts.
  void setUdevProperties(const std::vector<std::pair<std::string, std::string>>& properties);
  // The "remove" and "add" of the hidraw node that the kernel driver's detach and re-attach make
  // (hidapi's libusb back end does both around every open).
  void reattach();
  // Further devices on the same emulated bus, in umockdev's text form; each is announced with an
  // "add" event.
  void addDevices(const std::string& deviceTree);
  // Lets every user reach the emulation (its files, and the drawer's usbdevfs node), for a
  // service running as an unprivileged user.
  void openToEveryone();

  struct State;

 private:
  void add();
  std::unique_ptr<State> state_;
};

// Runs this program again under umockdev-wrapper unless it already is (then returns).
void runUnderUmockdev(int argc, char** argv);

}  // namespace ombrix::testing
