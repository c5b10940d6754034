#pragma once
// A throw-away cupsd in a scratch directory, listening only on its own Unix socket, with raw
// queues whose `capture` backend keeps every job's bytes. While it lives, CUPS_SERVER points the
// spooler clients (lpr, lpadmin, lpstat) of this process and its children at it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace ombrix::testing {

class CupsServer {
 public:
  CupsServer();  // throws std::runtime_error when cupsd does not come up
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // Adds an enabled raw queue; its jobs land in the directory returned.
  std::filesystem::path addRawQueue(const std::string& name);

  // The bytes of each job the queue's backend has received, oldest first, once there are
  // `count` of them or the time is up.
  static std::vector<std::string> waitForJobs(const std::filesystem::path& captureDir, std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Installs a stand-in `usb` back end: called without arguments (a device listing) it prints
  // `listing` (lines "direct usb://MAKE/MODEL?serial=S \"MAKE MODEL\" \"info\" \"1284 id\" \"\""); a job's
  // bytes land in the directory returned, as with addRawQueue.
  std::filesystem::path addUsbBackend(const std::string& listing);

  std::string socket() const { return (dir_ / "cups.sock").string(); }
  // cupsd's logs: access_log (one line per request), error_log.
  std::filesystem::path logDir() const { return dir_ / "log"; }

 private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  std::string oldServer_;
  bool hadServer_ = false;
};

}  // namespace ombrix::testing
