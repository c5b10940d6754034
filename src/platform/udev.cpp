#include "platform/udev.hpp"

#include <cerrno>
#include <cstring>

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ombrix::platform {
namespace {

UdevEvent eventOf(udev_device* dev, const char* action) {
  UdevEvent event;
  if (action != nullptr) event.action = action;
  if (const char* p = udev_device_get_devpath(dev)) event.devpath = p;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(dev)) {
    const char* value = udev_list_entry_get_value(entry);
    event.properties[udev_list_entry_get_name(entry)] = value ? value : "";
  }
  return event;
}

class LibudevMonitor final : public UdevMonitor {
 public:
  LibudevMonitor(udev* u, udev_monitor* m) : udev_(u), monitor_(m), interrupted_(::eventfd(0, EFD_CLOEXEC)) {}
  ~LibudevMonitor() override {
    if (interrupted_ >= 0) ::close(interrupted_);
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  LibudevMonitor(const LibudevMonitor&) = delete;
  LibudevMonitor& operator=(const LibudevMonitor&) = delete;

  Result<std::optional<UdevEvent>> receiveFor(std::chrono::milliseconds timeout) override {
    // The eventfd is never read: once written it stays readable, and every wait ends at once.
    pollfd pfd[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {interrupted_, POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      int ready = ::poll(pfd, interrupted_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("poll: {}", std::strerror(errno)));
      }
      if (ready == 0 || pfd[1].revents != 0) return std::nullopt;
      errno = 0;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (dev == nullptr) {
        // Messages libudev drops as not its own (wrong magic, other senders) say nothing.
        if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return fail(fmt::format("receive: {}", std::strerror(errno)));
      }
      UdevEvent event = eventOf(dev, udev_device_get_action(dev));
      udev_device_unref(dev);
      return event;
    }
  }

  void interrupt() override {
    if (interrupted_ >= 0) (void)!::eventfd_write(interrupted_, 1);
  }

  Result<std::vector<UdevEvent>> present(const std::string& property) override {
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (e == nullptr) return fail("udev_enumerate_new failed");
    std::vector<UdevEvent> devices;
    // "*" matches any value; a device that udev has not processed yet holds no property from
    // the rules, so it is left to its "add" event, which the monitor will receive.
    int rc = udev_enumerate_add_match_property(e, property.c_str(), "*");
    if (rc >= 0) rc = udev_enumerate_scan_devices(e);
    if (rc < 0) {
      udev_enumerate_unref(e);
      return fail(fmt::format("cannot list the devices present: {}", std::strerror(-rc)));
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      // A device may go away between the listing and this look-up.
      udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (dev == nullptr) continue;
      devices.push_back(eventOf(dev, "add"));
      udev_device_unref(dev);
    }
    udev_enumerate_unref(e);
    return devices;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
  int interrupted_;  // an eventfd; -1 when none could be made, and interrupt() does nothing
};

}  // namespace

Result<std::unique_ptr<UdevMonitor>> connectUdevMonitor() {
  udev* u = udev_new();
  if (u == nullptr) return fail("udev_new failed");
  udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
  if (m == nullptr) {
    udev_unref(u);
    return fail("cannot open the udev netlink socket");
  }
  udev_monitor_set_receive_buffer_size(m, 16 * 1024 * 1024);
  if (int rc = udev_monitor_enable_receiving(m); rc < 0) {
    udev_monitor_unref(m);
    udev_unref(u);
    return fail(fmt::format("cannot listen on the udev netlink socket: {}", std::strerror(-rc)));
  }
  return std::unique_ptr<UdevMonitor>(new LibudevMonitor(u, m));
}

}  // namespace ombrix::platform
