#pragma once
// A system-log destination that writes RFC 3164 records itself to the local logger's datagram
// socket. glibc's syslog() cannot send facility 0 with a non-zero default, and the service's
// records must carry priority value 5 exactly (facility 0, severity notice).
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/log.hpp"

namespace ombrix::log {

class SyslogSink final : public Sink {
 public:
  static constexpr int kPriority = 5;

  // Connects to the first of `socketPaths` that accepts a datagram connection.
  static Result<std::shared_ptr<SyslogSink>> open(std::string tag,
                                                  std::vector<std::string> socketPaths = {"/dev/log", "/var/run/syslog",
                                                                                          "/var/run/log"});
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // One record per line: "<5>Mmm dd hh:mm:ss tag[pid]: line". A failed send reconnects once;
  // a record that still cannot be delivered goes to standard error rather than being lost.
  void write(std::string_view line) override;

  // The record for `line`, as sent.
  std::string record(std::string_view line) const;

 private:
  SyslogSink(std::string tag, std::string path, int fd) : tag_(std::move(tag)), path_(std::move(path)), fd_(fd) {}
  bool send(const std::string& record);

  std::string tag_;
  std::string path_;
  int fd_;
};

}  // namespace ombrix::log
