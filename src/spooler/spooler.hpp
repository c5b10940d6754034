#pragma once
// The print spooler (cupsd) as the box's tools see it: its USB printers, and the state of one
// queue. Everything goes through libcups the way lpr does (CUPS_SERVER, client.conf, then the
// local socket), so a test can point it at a throw-away cupsd. The interface is the seam: logic
// that decides what to do is tested with a fake, the libcups implementation against a real cupsd.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ombrix::spooler {

// One device of cupsd's list (CUPS-Get-Devices).
struct Device {
  std::string uri;           // e.g. usb://EPSON/TM-T20?serial=A1
  std::string makeAndModel;  // device-make-and-model
  std::string id;            // device-id: the IEEE 1284 device id, when the printer gave one
  std::string info;          // device-info
};

// A queue as cupsd holds it. Every field but `exists` is meaningful only when it exists.
struct QueueState {
  bool exists = false;
  bool enabled = false;    // not stopped: jobs go to the device
  bool accepting = false;  // takes new jobs
  bool raw = false;        // no driver and no filter: a job's bytes reach the device unchanged
  bool shared = false;     // offered to the network
  std::string deviceUri;
  int jobs = 0;            // jobs waiting or printing

  bool operator==(const QueueState&) const = default;
};

// Read-only: what a queue looks like. Errors: cupsd not reachable, or it refused to answer.
class QueueReader {
 public:
  virtual ~QueueReader() = default;
  virtual Result<QueueState> queue(const std::string& name) = 0;
};

class Spooler : public QueueReader {
 public:
  // cupsd's USB devices; its back ends get `timeout` to list theirs.
  virtual Result<std::vector<Device>> usbDevices(std::chrono::seconds timeout) = 0;
  // Creates the queue or changes it: this device URI, raw, not shared. It leaves the queue's
  // state (enabled, accepting) as it is; a new queue starts stopped and rejecting jobs.
  virtual Status setRawQueue(const std::string& name, const std::string& deviceUri) = 0;
  // Lets the queue take jobs and send them to its device.
  virtual Status enable(const std::string& name) = 0;
};

// The spooler libcups reaches: the one lpr would print to (CUPS_SERVER, client.conf, the local
// socket), or `server` (a socket path or host name) when given. Error texts start with
// "cupsd not reachable" when no connection could be made or no answer came, "cupsd refused" when
// it said no. `limit`, when given, bounds each operation from its connection to its answer (a
// device listing gets its back ends' time on top), and a cupsd that takes the connection but
// gives no answer is "cupsd not reachable (no answer within N ms)"; otherwise 10 s to connect
// and 30 s for each answer.
std::unique_ptr<Spooler> cupsSpooler(std::string server = {},
                                     std::chrono::milliseconds limit = std::chrono::milliseconds::zero());

}  // namespace ombrix::spooler
