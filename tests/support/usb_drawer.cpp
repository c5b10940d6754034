/*
 * Emulates the drawer at the level of usbdevfs ioctls, so that a USB library talks to it as to
 * hardware. The testbed supplies the device tree, and onIoctl answers each request on the device
 * node. A submitted transfer is either finished at once or, for interrupt IN, parked until
 * report() supplies a byte; finished transfers queue up until the client reaps them. The test's
 * calls and the ioctl handler share the queues, the recorded outputs and the refusal flag under
 * one mutex. The process must already run under umockdev-wrapper when a drawer is constructed.
 */
#include "support/usb_drawer.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>
#include <unistd.h>

#include <umockdev.h>

namespace ombrix::testing {
namespace {

// One full-speed device, one HID interface with interrupt IN 0x81 and interrupt OUT 0x02.
constexpr const char* kDeviceTree = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:1234:5678.0001/hidraw/hidraw0
N: hidraw0
E: DEVNAME=/dev/hidraw0
E: MAJOR=240
E: MINOR=0
E: SUBSYSTEM=hidraw
A: dev=240:0\n
L: device=../../../0003:1234:5678.0001

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:1234:5678.0001
E: DRIVER=hid-generic
E: HID_ID=0003:00001234:00005678
E: HID_NAME=Acme Corp Cash Drawer 9
E: HID_PHYS=usb-0000:00:14.0-1/input0
E: HID_UNIQ=SN0001
E: MODALIAS=hid:b0003g0001v00001234p00005678
E: SUBSYSTEM=hid
H: report_descriptor=06A0FF0901A1010902150026FF007508950181020903750895019102C0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0
E: DEVTYPE=usb_interface
E: DRIVER=usbhid
E: PRODUCT=1234/5678/100
E: INTERFACE=3/0/0
E: SUBSYSTEM=usb
A: bInterfaceClass=03\n
A: bInterfaceNumber=00\n
A: bNumEndpoints=02\n

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002=120100020000000834127856000101020301090229000101008032090400000203000000092111010001221D000705810308000A0705020308000A
E: DEVNAME=/dev/bus/usb/001/002
E: DEVTYPE=usb_device
E: DRIVER=usb
E: PRODUCT=1234/5678/100
E: BUSNUM=001
E: DEVNUM=002
E: MAJOR=189
E: MINOR=1
E: SUBSYSTEM=usb
A: busnum=1\n
A: devnum=2\n
A: idVendor=1234\n
A: idProduct=5678\n
A: bcdDevice=0100\n
A: manufacturer=Acme Corp\n
A: product=Cash Drawer 9\n
A: serial=SN0001\n
A: speed=12\n
A: bConfigurationValue=1\n
A: bNumConfigurations=1\n
A: bNumInterfaces= 1\n
A: bMaxPacketSize0=8\n
H: descriptors=120100020000000834127856000101020301090229000101008032090400000203000000092111010001221D000705810308000A0705020308000A

P: /devices/pci0000:00/0000:00:14.0/usb1
E: DEVNAME=/dev/bus/usb/001/001
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: BUSNUM=001
E: DEVNUM=001
A: busnum=1\n
A: devnum=1\n
A: idVendor=1d6b\n
A: idProduct=0002\n
H: descriptors=12010002090001406B1D020006060302010109021900010100E0000904000001090000000705810304000C
)";

// Must match the DEVNAME of the usb_device in the tree, as the ioctl handler is attached to this
// path.
constexpr const char* kNode = "/dev/bus/usb/001/002";
constexpr const char* kHidraw = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/0003:1234:5678.0001/hidraw/hidraw0";
// The position is the string index that the device descriptor refers to; index 0 is answered
// separately.
constexpr const char* kStrings[] = {nullptr, "Acme Corp", "Cash Drawer 9", "SN0001"};

usbdevfs_urb* urbOf(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }
// Returns the buffer that submit() tied to the urb. The pointer is borrowed and lives as long as
// the urb does.
UMockdevIoctlData* bufferOf(UMockdevIoctlData* urb) {
  return static_cast<UMockdevIoctlData*>(g_object_get_data(G_OBJECT(urb), "buffer"));
}

// A string descriptor (index 0: the language list) into `out`; -1 for an index the device lacks.
int stringDescriptor(unsigned index, unsigned char* out, int max) {
  // Large enough for the longest string: "Cash Drawer 9" has 13 characters and takes 2 + 26 = 28
  // bytes.
  unsigned char desc[64];
  int n;
  if (index == 0) {
    const unsigned char languages[] = {4, 3, 0x09, 0x04};
    std::memcpy(desc, languages, sizeof languages);
    n = sizeof languages;
  } else if (index < std::size(kStrings)) {
    n = 2;
    // USB strings are UTF-16LE, so each ASCII character is followed by a zero byte.
    for (const char* p = kStrings[index]; *p; ++p) {
      desc[n++] = static_cast<unsigned char>(*p);
      desc[n++] = 0;
    }
    desc[0] = static_cast<unsigned char>(n);
    desc[1] = 3;
  } else {
    return -1;
  }
  // Only the copy is cut to the requested size; the length byte still gives the full size, from
  // which a client can tell how much to ask for.
  n = std::min(n, max);
  std::memcpy(out, desc, static_cast<std::size_t>(n));
  return n;
}

// umockdev_in_mock_environment() answers false under the wrapper here, so look at what it preloads.
bool underWrapper() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

}  // namespace

// Each queued urb carries one reference, taken in submit(). It moves with the urb from waitingIn
// to done and is dropped in reap(), or in the destructor for urbs never reaped.
struct UsbDrawer::State {
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;

  mutable std::mutex mutex;
  std::deque<UMockdevIoctlData*> waitingIn;  // interrupt IN transfers waiting for a report
  std::deque<UMockdevIoctlData*> done;       // completed transfers waiting to be reaped
  std::deque<std::uint8_t> reports;          // input reports waiting for a transfer
  std::vector<std::vector<std::uint8_t>> outputs;
  bool refuseClaims = false;

  // Under `mutex`: pairs queued reports with waiting IN transfers.
  void pump() {
    // Both queues are served oldest first. With two transfers waiting and one report queued, the
    // first transfer gets the byte and the second keeps waiting.
    while (!waitingIn.empty() && !reports.empty()) {
      UMockdevIoctlData* urb = waitingIn.front();
      waitingIn.pop_front();
      bufferOf(urb)->data[0] = reports.front();
      reports.pop_front();
      urbOf(urb)->actual_length = 1;
      urbOf(urb)->status = 0;
      done.push_back(urb);
    }
  }

  // The result and error become the return value and errno of the client's ioctl.
  void complete(UMockdevIoctlClient* client, int result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  // Takes over a transfer but leaves the ioctl itself to be completed by onIoctl. A stall
  // therefore doesn't fail the submission; the client finds it in the urb's status when it reaps.
  void submit(UMockdevIoctlData* arg) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    usbdevfs_urb* urb = urbOf(d);
    // The urb holds an address in the client's memory, so its buffer has to be resolved in a
    // second step, with the length read from the urb.
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb->buffer_length), &error);
    // Ties the buffer's lifetime to the urb, because pump() may fill it long after this ioctl has
    // ended.
    g_object_set_data_full(G_OBJECT(d), "buffer", g_object_ref(buffer), g_object_unref);
    // Keeps the urb alive until a later ioctl reaps it.
    g_object_ref(d);
    std::lock_guard lock(mutex);
    urb->status = 0;
    unsigned char* bytes = buffer->data;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      // The transfer length is the last field of the 8-byte setup packet, low byte first: 0x40,
      // 0x01 gives 320. The payload starts at byte 8.
      int length = bytes[6] | bytes[7] << 8;
      int n = -1;
      if (bytes[0] == 0x80 && bytes[1] == 6 && bytes[3] == 3) {  // GET_DESCRIPTOR(string)
        n = stringDescriptor(bytes[2], bytes + 8, length);
      } else if (bytes[0] == 0x21 && bytes[1] == 9) {  // SET_REPORT
        // Only the payload is recorded, so a report looks the same whether it came this way or
        // over the OUT endpoint.
        outputs.emplace_back(bytes + 8, bytes + 8 + length);
        n = length;
      }
      if (n < 0) {  // stall
        urb->status = -EPIPE;
        n = 0;
      }
      // Counts the data alone, without the setup packet.
      urb->actual_length = n;
      done.push_back(d);
    } else if (urb->endpoint == 0x02) {  // interrupt OUT: an output report
      outputs.emplace_back(bytes, bytes + urb->buffer_length);
      urb->actual_length = urb->buffer_length;
      done.push_back(d);
    } else if (urb->endpoint == 0x81) {
      // Not finished yet: it leaves this queue through pump() or discard().
      waitingIn.push_back(d);
    } else {
      urb->status = -EPIPE;
      done.push_back(d);
    }
    // A report queued earlier can complete the new IN transfer right away.
    pump();
  }

  // Cancels a waiting IN transfer. The cancelled urb still goes to the done queue, since the
  // client must reap it to learn that it has ended.
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::lock_guard lock(mutex);
    auto address = *reinterpret_cast<gulong*>(arg->data);
    for (auto it = waitingIn.begin(); it != waitingIn.end(); ++it) {
      // The client names the urb by its address in its own memory, so that is compared and not the
      // local object.
      if ((*it)->client_addr == address) {
        UMockdevIoctlData* urb = *it;
        waitingIn.erase(it);
        urbOf(urb)->status = -ENOENT;
        urbOf(urb)->actual_length = 0;
        done.push_back(urb);
        complete(client, 0, 0);
        return;
      }
    }
    // A transfer that isn't waiting cannot be cancelled; if it has already finished, it stays in
    // the done queue to be reaped as usual.
    complete(client, -1, EINVAL);
  }

  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urb = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!done.empty()) {
        urb = done.front();
        done.pop_front();
      }
    }
    // With nothing finished the client is told to try again, even for the blocking request, so the
    // handler never waits here.
    if (urb == nullptr) return complete(client, -1, EAGAIN);
    GError* error = nullptr;
    // The argument is the address of a pointer variable in the client, which receives the urb.
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    // Hands the client its own urb pointer back, with the urb's contents synced.
    umockdev_ioctl_data_set_ptr(d, 0, urb);
    // Drops the reference from submit(), after the urb has been handed over.
    g_object_unref(urb);
    complete(client, 0, 0);
  }

  // Every path completes the request once and returns TRUE to mark it as handled. submit() leaves
  // the completion to this function, while discard() and reap() do it themselves.
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* state = static_cast<State*>(self);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    switch (umockdev_ioctl_client_get_request(client)) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, 4, &error);
        *reinterpret_cast<guint32*>(d->data) = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        state->complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        std::lock_guard lock(state->mutex);
        // Read under the mutex because a test may change it while a client is running.
        if (state->refuseClaims) {
          state->complete(client, -1, EBUSY);
        } else {
          state->complete(client, 0, 0);
        }
        return TRUE;
      }
      // These have no effect on the emulated state, so success is the whole answer.
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        state->complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        state->submit(arg);
        state->complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_DISCARDURB:
        state->discard(client, arg);
        return TRUE;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        state->reap(client, arg);
        return TRUE;
      default:
        // ENOTTY is the usual error for an ioctl that a device doesn't support.
        state->complete(client, -1, ENOTTY);
        return TRUE;
    }
  }
};

UsbDrawer::UsbDrawer(Presence presence) : state_(std::make_unique<State>()) {
  // Checked before a testbed is created, so that a wrong start gives a clear error.
  if (!underWrapper()) throw std::runtime_error("not running under umockdev-wrapper");
  state_->testbed = umockdev_testbed_new();
  if (presence == Presence::Attached) add();
}

// The tree goes in first because the handler is attached to a node that the tree creates. Both
// failures become exceptions carrying the library's message.
void UsbDrawer::add() {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(state_->testbed, kDeviceTree, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot add the drawer: " + why);
  }
  state_->handler = umockdev_ioctl_base_new();
  // The handler gets a raw pointer to the state, which must therefore outlive the attachment.
  g_signal_connect(state_->handler, "handle-ioctl", G_CALLBACK(&State::onIoctl), state_.get());
  if (!umockdev_testbed_attach_ioctl(state_->testbed, kNode, state_->handler, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot attach the drawer's usbdevfs node: " + why);
  }
}

void UsbDrawer::attach() {
  add();
  // By the time this event goes out the node has its handler, so a listener that opens the device
  // in response gets answers.
  umockdev_testbed_uevent(state_->testbed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1", "add");
}

UsbDrawer::~UsbDrawer() {
  if (state_->testbed != nullptr) {
    // Detaching comes first, so that no ioctl can arrive while the objects behind it are released.
    if (state_->handler != nullptr) umockdev_testbed_detach_ioctl(state_->testbed, kNode, nullptr);
    g_object_unref(state_->testbed);
  }
  if (state_->handler != nullptr) g_object_unref(state_->handler);
  std::lock_guard lock(state_->mutex);
  // These urbs were never reaped and still hold the reference from submit().
  for (auto* urb : state_->waitingIn) g_object_unref(urb);
  for (auto* urb : state_->done) g_object_unref(urb);
}

void UsbDrawer::report(std::uint8_t status) {
  std::lock_guard lock(state_->mutex);
  state_->reports.push_back(status);
  // Completes a waiting transfer at once; with none waiting, the byte stays queued for the next
  // one.
  state_->pump();
}

std::vector<std::vector<std::uint8_t>> UsbDrawer::outputReports() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can inspect it while further reports arrive.
  return state_->outputs;
}

void UsbDrawer::refuseClaims(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuseClaims = refuse;
}

void UsbDrawer::plugIn(const std::vector<std::pair<std::string, std::string>>& properties) {
  // Set before the event is sent, so that the event carries them.
  setUdevProperties(properties);
  umockdev_testbed_uevent(state_->testbed, kHidraw, "add");
}

void UsbDrawer::setUdevProperties(const std::vector<std::pair<std::string, std::string>>& properties) {
  for (const auto& [name, value] : properties)
    umockdev_testbed_set_property(state_->testbed, kHidraw, name.c_str(), value.c_str());
}

void UsbDrawer::reattach() {
  umockdev_testbed_uevent(state_->testbed, kHidraw, "remove");
  umockdev_testbed_uevent(state_->testbed, kHidraw, "add");
}

void UsbDrawer::addDevices(const std::string& deviceTree) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(state_->testbed, deviceTree.c_str(), &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev: cannot add devices: " + why);
  }
}

void UsbDrawer::openToEveryone() {
  namespace fs = std::filesystem;
  // The returned string belongs to the caller and is freed once the path has copied it.
  gchar* dir = umockdev_testbed_get_root_dir(state_->testbed);
  fs::path root = dir;
  g_free(dir);
  auto open = [](const fs::path& p) {
    std::error_code ec;
    auto status = fs::symlink_status(p, ec);
    // Links are left alone, because changing permissions would follow them to their target,
    // possibly outside the testbed.
    if (ec || fs::is_symlink(status)) return;
    auto add = fs::perms::others_read | fs::perms::group_read;
    // Search or execute permission goes only to what needs it: a 0600 file becomes 0666, a 0700
    // directory 0777.
    if (fs::is_directory(status) || fs::is_socket(status) ||
        (status.permissions() & fs::perms::owner_exec) != fs::perms::none)
      add |= fs::perms::others_exec | fs::perms::group_exec;
    // Writable directories too: the preload makes its sockets for udev monitors there.
    add |= fs::perms::others_write | fs::perms::group_write;
    // Adds to the existing bits, so nothing the owner had is lost.
    fs::permissions(p, add, fs::perm_options::add, ec);
  };
  // The iteration below doesn't include the root itself.
  open(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) open(entry.path());
}

// Replaces the process with the wrapper, which starts this program from the beginning; that second
// run returns on the first line. Whatever main() did before this call is done twice.
void runUnderUmockdev(int argc, char** argv) {
  if (underWrapper()) return;
  char self[4096];
  // readlink adds no terminating null, so one byte is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) throw std::runtime_error(std::string("cannot find this program: ") + std::strerror(errno));
  self[n] = '\0';
  // The preload library comes before AddressSanitizer's runtime; the two work together all the
  // same, so ASan's start-up check is turned off (without ASan the variable is ignored).
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Existing options are kept in front: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  std::vector<char*> args;
  args.push_back(const_cast<char*>("umockdev-wrapper"));
  // The resolved path replaces argv[0], so the wrapper finds the program whatever name it was
  // started by.
  args.push_back(self);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  // Reached only when execvp fails, as on success it doesn't return.
  throw std::runtime_error(std::string("cannot start umockdev-wrapper: ") + std::strerror(errno));
}

}  // namespace ombrix::testing
