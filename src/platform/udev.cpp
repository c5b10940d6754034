#include "platform/udev.hpp"

#include <cerrno>
#include <cstring>

#include <libudev.h>
#include <poll.h>

namespace ombrix::platform {
namespace {

class LibudevMonitor final : public UdevMonitor {
 public:
  LibudevMonitor(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
  ~LibudevMonitor() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  LibudevMonitor(const LibudevMonitor&) = delete;
  LibudevMonitor& operator=(const LibudevMonitor&) = delete;

  Result<UdevEvent> receive() override {
    pollfd pfd{udev_monitor_get_fd(monitor_), POLLIN, 0};
    for (;;) {
      int ready = ::poll(&pfd, 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("poll: {}", std::strerror(errno)));
      }
      errno = 0;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (dev == nullptr) {
        // Messages libudev drops as not its own (wrong magic, other senders) say nothing.
        if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return fail(fmt::format("receive: {}", std::strerror(errno)));
      }
      UdevEvent event;
      if (const char* a = udev_device_get_action(dev)) event.action = a;
      if (const char* p = udev_device_get_devpath(dev)) event.devpath = p;
      udev_list_entry* entry = nullptr;
      udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(dev)) {
        const char* value = udev_list_entry_get_value(entry);
        event.properties[udev_list_entry_get_name(entry)] = value ? value : "";
      }
      udev_device_unref(dev);
      return event;
    }
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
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
