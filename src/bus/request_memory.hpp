#pragma once
// What a served queue remembers of the requests it handled, so that a request the broker delivers
// again (its acknowledgement went down with a connection, or the process died before sending it)
// is answered from memory instead of being handled a second time: a receipt printed twice or a
// drawer opened twice is a wrong result.
//
// A request is known by its correlation id and a digest of its body. Requests without a
// correlation id (or with an empty one) are never remembered: nothing tells two of them apart.
//
// It is bounded by count only. How long a broker keeps a request whose acknowledgement was lost
// has no bound (the box may be cut off for hours), and the clock may jump by hours at any time (a
// board without a real-time clock boots with a stale time), so neither age nor time decides what
// is forgotten: the oldest handled request goes when the count is full, in the order handled.
//
// With a file, every remembered request is appended to it as one self-checked line and synced
// before Remember returns; the file is rewritten whole (atomically) at start and whenever the
// appended lines reach the count bound, so it holds at most twice that many lines. Reading skips
// any line that fails its check, so a torn last line costs that line only, and a missing,
// unreadable or oversized file gives an empty memory, never a failure.
//
// One memory belongs to one queue's consumer thread: nothing here is locked. One file per memory.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include "bus/message.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"

namespace ombrix::bus {

struct MemoryLimits {
  std::size_t count = 1000;  // the oldest handled request goes beyond it
};

class RequestMemory {
 public:
  // Longer replies are not remembered (such a request is handled again); it keeps the file small.
  static constexpr std::size_t kMaxReply = 256;

  // A request as it is remembered: made before its handler runs.
  struct Key {
    std::string correlationId;
    std::string digest;  // of the body: 32 hexadecimal digits
    bool operator==(const Key&) const = default;
  };
  // None for a request without a correlation id.
  static std::optional<Key> KeyOf(const DeliveredMessage& request);
  // The digest a key holds: 32 hexadecimal digits.
  static std::string DigestOf(const std::string& body);

  // In RAM only when `file` is empty. The clock only stamps the file's lines (for people reading
  // it); it decides nothing. Temporary files of a rewrite that was cut off are removed first.
  explicit RequestMemory(std::filesystem::path file = {}, platform::Clock& clock = platform::systemClock(),
                         MemoryLimits limits = {});
  ~RequestMemory();
  RequestMemory(const RequestMemory&) = delete;
  RequestMemory& operator=(const RequestMemory&) = delete;

  // The reply given to `request` when the broker flagged it as redelivered and it is among the
  // requests remembered; none otherwise, and then it is to be handled.
  std::optional<std::string> Recall(const DeliveredMessage& request);
  // The reply remembered for `key`, whatever the delivery's flags.
  std::optional<std::string> Recall(const Key& key) const;
  // Remembers the reply given to a handled request. With a file, returns once the line is on
  // disk; a failure to write is logged once until writing works again, and the request stays
  // remembered in RAM.
  void Remember(const Key& key, const std::string& reply);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Key key;
    std::string reply;
    std::chrono::system_clock::time_point at;  // when handled, as the clock then said
  };
  void forgetOld();
  void load();
  Status rewrite();
  Status append(const Entry& entry);
  void failed(const Error& error);

  std::filesystem::path file_;
  platform::Clock& clock_;
  MemoryLimits limits_;
  std::deque<Entry> entries_;  // oldest first
  int fd_ = -1;                // the file, open for appending; -1: rewrite it at the next Remember
  std::size_t appended_ = 0;   // lines appended since the last rewrite
  bool failing_ = false;
};

}  // namespace ombrix::bus
