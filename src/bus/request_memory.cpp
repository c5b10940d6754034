#include "bus/request_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"

namespace ombrix::bus {
namespace {

using std::chrono::milliseconds;

// A correlation id is an AMQP short string.
constexpr std::size_t kMaxCorrelationId = 255;
// "<check:16> <ms> <digest:32> =<id> =<reply>\n", every byte of the texts escaped at worst.
constexpr std::size_t kMaxLine =
    16 + 1 + 20 + 1 + 32 + 2 + 3 * kMaxCorrelationId + 2 + 3 * RequestMemory::kMaxReply + 1;

using platform::hexDigit;
using platform::isHex;
using platform::toHex;

// The first 128 bits of the body's SHA-256: stable across builds and restarts, unlike std::hash.
std::string digestOf(const std::string& body) {
  // Fetched once: EVP_sha256() makes OpenSSL look the algorithm up again, under a lock, on every
  // digest, which costs more than hashing a short request.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (sha256 == nullptr || EVP_Digest(body.data(), body.size(), md, &n, sha256, nullptr) != 1 || n < 16) return {};
  return toHex(md, 16);
}

// FNV-1a: enough to tell a whole line from a torn or damaged one.
std::string checkOf(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  unsigned char bytes[8];
  for (int i = 7; i >= 0; --i, h >>= 8) bytes[i] = static_cast<unsigned char>(h & 0xff);
  return toHex(bytes, 8);
}

// Texts stay one printable field: "=" and every byte outside '!'..'~', and '%', as %xx.
std::string escape(std::string_view text) {
  std::string out = "=";
  for (unsigned char c : text) {
    if (c > ' ' && c < 0x7f && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += toHex(&c, 1);
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view field) {
  if (field.empty() || field[0] != '=') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    int high = hexDigit(field[i + 1]), low = hexDigit(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string lineOf(const RequestMemory::Key& key, const std::string& reply, std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count();
  std::string rest = fmt::format("{} {} {} {}", ms, key.digest, escape(key.correlationId), escape(reply));
  return checkOf(rest) + " " + rest + "\n";
}

struct Parsed {
  RequestMemory::Key key;
  std::string reply;
  std::chrono::system_clock::time_point at;
};

// One line without its line feed; none unless it is whole and well formed.
std::optional<Parsed> parseLine(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (fields.size() != 5 || fields[0].size() != 16) return std::nullopt;
  if (checkOf(line.substr(17)) != fields[0]) return std::nullopt;
  long long ms = 0;
  auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), ms);
  // Beyond the year 2255 the time would overflow the clock's nanoseconds.
  if (ec != std::errc() || end != fields[1].data() + fields[1].size() || ms < 0 || ms > 9'000'000'000'000)
    return std::nullopt;
  if (fields[2].size() != 32 || !isHex(fields[2])) return std::nullopt;
  auto id = unescape(fields[3]);
  auto reply = unescape(fields[4]);
  if (!id || id->empty() || id->size() > kMaxCorrelationId || !reply || reply->size() > RequestMemory::kMaxReply)
    return std::nullopt;
  return Parsed{{std::move(*id), std::string(fields[2])}, std::move(*reply),
                std::chrono::system_clock::time_point(milliseconds(ms))};
}

}  // namespace

std::optional<RequestMemory::Key> RequestMemory::KeyOf(const DeliveredMessage& request) {
  const auto& id = request.properties.correlationId;
  if (!id || id->empty()) return std::nullopt;
  return Key{*id, digestOf(request.body)};
}

std::string RequestMemory::DigestOf(const std::string& body) { return digestOf(body); }

RequestMemory::RequestMemory(std::filesystem::path file, platform::Clock& clock, MemoryLimits limits)
    : file_(std::move(file)), clock_(clock), limits_(limits) {
  if (file_.empty()) return;
  platform::removeTemporaries(file_.parent_path(), platform::temporaryPrefix(file_));
  load();
  if (auto written = rewrite(); !written) failed(written.error());
}

RequestMemory::~RequestMemory() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RequestMemory::Recall(const DeliveredMessage& request) {
  if (!request.redelivered) return std::nullopt;
  auto key = KeyOf(request);
  if (!key) return std::nullopt;
  return Recall(*key);
}

std::optional<std::string> RequestMemory::Recall(const Key& key) const {
  // The newest first: a requester may have sent the same request on purpose before.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->key == key) return it->reply;
  return std::nullopt;
}

void RequestMemory::Remember(const Key& key, const std::string& reply) {
  if (reply.size() > kMaxReply || key.correlationId.size() > kMaxCorrelationId) return;
  entries_.push_back({key, reply, clock_.now()});
  forgetOld();
  if (file_.empty()) return;
  // The line first: the request is on record before anything slower happens. The rewrite that
  // bounds the file comes after it, so a crash during the rewrite still leaves the line in one file
  // or the other.
  Status kept = fd_ >= 0 ? append(entries_.back()) : rewrite();
  if (kept && appended_ >= limits_.count) kept = rewrite();
  if (!kept) return failed(kept.error());
  if (failing_) log::Printf("Handled requests are kept in {} again", file_.string());
  failing_ = false;
}

void RequestMemory::forgetOld() {
  while (entries_.size() > limits_.count) entries_.pop_front();
}

void RequestMemory::load() {
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) log::Printf("Ignoring handled requests in {}: {}", file_.string(), std::strerror(errno));
    return;
  }
  const std::size_t maxBytes = (2 * limits_.count + 1) * kMaxLine;
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > maxBytes) {
    log::Printf("Ignoring handled requests in {}: not a file of at most {} bytes", file_.string(), maxBytes);
    ::close(fd);
    return;
  }
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(got);

  // Only lines ended by a line feed count: a torn last line has none.
  std::string_view rest(content);
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    if (auto parsed = parseLine(rest.substr(0, end)))
      entries_.push_back({std::move(parsed->key), std::move(parsed->reply), parsed->at});
    rest.remove_prefix(end + 1);
  }
  // The lines are in the order handled, whatever times they bear: the newest are kept.
  forgetOld();
}

Status RequestMemory::rewrite() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string content;
  for (const auto& e : entries_) content += lineOf(e.key, e.reply, e.at);
  if (auto replaced = platform::saveFile(file_, content); !replaced) return replaced;
  // Opened only after the rename: what is appended goes to the file just written.
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return fail(platform::fileError("open", file_, errno));
  appended_ = 0;
  return {};
}

Status RequestMemory::append(const Entry& entry) {
  Status written = platform::writeAndSync(fd_, lineOf(entry.key, entry.reply, entry.at), file_);
  if (!written) {
    // A part of the line may be in the file: the next Remember writes the whole file afresh.
    ::close(fd_);
    fd_ = -1;
    return written;
  }
  ++appended_;
  return {};
}

void RequestMemory::failed(const Error& error) {
  if (!failing_) log::Printf("Failed to keep handled requests: {}", error);
  failing_ = true;
}

}  // namespace ombrix::bus
