#include "platform/log.hpp"

#include "platform/fd.hpp"

#include <ctime>
#include <mutex>

#include <unistd.h>

namespace ombrix::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& currentSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

}  // namespace

void FdSink::write(std::string_view line) { (void)platform::writeAll(fd_, line); }

void setSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

std::string formatLine(std::string_view message) {
  // A served queue logs every request: the stamp is made once a second per thread, not per line.
  thread_local std::time_t stampedAt = -1;
  thread_local char stamp[32];
  std::time_t now = std::time(nullptr);
  if (now != stampedAt) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    stampedAt = now;
  }
  std::string line;
  line.reserve(20 + message.size() + 1);
  line += stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void write(std::string_view message) {
  std::string line = formatLine(message);
  std::lock_guard lock(sinkMutex());
  currentSink()->write(line);
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

std::string MaskedUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The user-info ends at the last "@" before the query: a password with an unescaped "/" still
  // ends up masked, at the price of masking a path with "@" in it too.
  std::size_t end = url.find_first_of("?#", start);
  std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(at));
}

}  // namespace ombrix::log
