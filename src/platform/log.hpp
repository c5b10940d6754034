#pragma once
// The process-wide logger. Every message becomes one whole line
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written by a single call to the sink while a
// lock is held, so lines from different threads never interleave.
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace ombrix::log {

// Where lines go: standard output, standard error or the system log.
class Sink {
 public:
  virtual ~Sink() = default;
  // `line` is a whole line, ended by a line feed.
  virtual void write(std::string_view line) = 0;
};

// Writes each line with one write(2) on a file descriptor, retried until it is all out.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view line) override;

 private:
  int fd_;
};

// Chosen once at start-up; standard error until then.
void setSink(std::shared_ptr<Sink> sink);

// Emits `message` as one line, adding the timestamp and the final line feed if it lacks one.
void write(std::string_view message);

// The line form without emitting it (the time is the current local time).
std::string formatLine(std::string_view message);

// Outside text (a request body) made safe for one log line: control characters become escapes
// ("\n", "\r", "\t", "\xNN"); everything else, UTF-8 included, stays as it is.
std::string Escaped(std::string_view text);

// A URL with its user-info, which may hold a password, replaced: "https://***@host/...".
// A URL without "@" stays as it is.
std::string MaskedUrl(std::string_view url);

// Plain form: the operands' texts separated by single blanks.
template <typename... Args>
void Println(const Args&... args) {
  std::string message;
  bool first = true;
  auto append = [&](const auto& arg) {
    if (!first) message += ' ';
    first = false;
    message += fmt::format("{}", arg);
  };
  (append(args), ...);
  (void)append;  // unused when there are no operands
  write(message);
}

// Formatted form.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ombrix::log
