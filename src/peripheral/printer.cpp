// Receipt printers are reached through the print spooler: every job is a file handed to `lpr`
// on the raw queue named after the printer's USB ids. ESC/POS commands are jobs of their own.
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "peripheral/peripheral.hpp"
#include "platform/fd.hpp"
#include "platform/log.hpp"

namespace ombrix::peripheral {
namespace {

// Names tried after the current millisecond's when that one is taken (by another job started in
// the same millisecond, or by anything else in the directory).
constexpr int kNameAttempts = 1000;

std::string errnoText(int error) { return std::generic_category().message(error); }

struct JobFile {
  int fd = -1;
  std::filesystem::path path;
};

// A new file "<dir>/<milliseconds since the epoch>" that no one else has: O_EXCL never opens an
// existing file, so a taken name moves on to the next millisecond's. Owner-only, as a temporary
// file should be; lpr runs as this same user.
Result<JobFile> createJobFile(const Seams& seams) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(seams.clock->now().time_since_epoch()).count();
  auto dir = std::filesystem::absolute(seams.printDir);
  std::filesystem::path path;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = dir / std::to_string(now + attempt);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return JobFile{fd, path};
    if (errno != EEXIST) return fail(fmt::format("open {}: {}", path.string(), errnoText(errno)));
  }
  return fail(fmt::format("open {}: {}", path.string(), errnoText(EEXIST)));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Two hexadecimal digits a byte; nothing for an odd length or a character that is not a digit.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// Until the printer's spooler queue takes jobs, within kQueueWait; said once in the log when it
// does not at first.
Status awaitQueue(const Peripheral& p, const std::string& queue) {
  const Seams& seams = p.seams;
  if (!seams.queueAwaited) return {};
  const auto deadline = seams.clock->steadyNow() + kQueueWait;
  for (bool told = false; seams.queueAwaited(p.VendorId, p.ProductId); told = true) {
    if (seams.clock->steadyNow() >= deadline)
      return fail(fmt::format("spooler queue {} not there within {} s", queue, kQueueWait.count()));
    if (!told) log::Printf("Waiting for spooler queue {}", queue);
    seams.clock->sleepFor(kQueueAsk);
  }
  return {};
}

}  // namespace

void removeFile(const std::filesystem::path& fileName) {
  if (::unlink(fileName.c_str()) == 0) return;
  int error = errno;
  log::Println("unable to remove tmp print file");
  log::Println(fmt::format("remove {}: {}", fileName.string(), errnoText(error)));
}

Reply Peripheral::Print(const std::string& payload) const {
  if (!CanPrint) return {"", Error("unable to print to this peripheral")};
  std::string printer = fmt::format("{}-{}", VendorId, ProductId);
  if (auto ready = awaitQueue(*this, printer); !ready) return {"ERROR", ready.error()};
  auto file = createJobFile(seams);
  if (!file) return {"ERROR", file.error()};

  // A short file is still printed, so the outcome of the write is not reported.
  (void)platform::writeAll(file->fd, payload);
  // The path is absolute, so lpr can never read it as an option.
  auto lpr = seams.processes->run("lpr", {"-P", printer, file->path.string()});
  ::close(file->fd);
  removeFile(file->path);

  if (!lpr) return {"ERROR", lpr.error()};
  if (!lpr->succeeded()) {
    std::string output = lpr->err + lpr->out;
    std::string_view said = trimmed(output);
    if (said.empty()) return {"ERROR", Error(lpr->describe())};
    return {"ERROR", Error(fmt::format("{}: {}", lpr->describe(), said))};
  }
  return {"OK", std::nullopt};
}

Reply Peripheral::InitPrint() const { return Print(*decodeHex("1B40")); }

Reply Peripheral::Feed(int lines) const {
  // ESC d n takes one digit here; other counts would not make a three-byte command.
  if (lines < 0 || lines > 9) return {"ERROR", Error(fmt::format("no feed of {} lines", lines))};
  return Print(*decodeHex(fmt::format("1B640{}", lines)));
}

Reply Peripheral::SetFontSize(int size) const {
  std::string_view width = size == 2 ? "20" : size == 3 ? "30" : "10";
  return Print(*decodeHex(fmt::format("1D21{}", width)));
}

Reply Peripheral::CutPaper() const { return Print(*decodeHex("0A1B69")); }

Reply Peripheral::Println(const std::string& payload) const {
  Reply printed = Print(payload);
  Reply fed = Feed(1);
  return printed.error ? printed : fed;
}

void Peripheral::PrintActivationCode(const std::string& code) const {
  if (!CanPrint) return;
  const std::function<Reply()> jobs[] = {
      [this] { return InitPrint(); },    [this] { return Feed(5); },
      [this] { return SetFontSize(1); }, [this] { return Print("Aktiveringskode"); },
      [this] { return Feed(1); },        [this] { return SetFontSize(3); },
      [&] { return Print(code); },       [this] { return Feed(1); },
      [this] { return Feed(8); },        [this] { return CutPaper(); }};
  // A job that fails is said, and the others still go: the code is what the operator needs.
  for (const auto& job : jobs)
    if (Reply printed = job(); printed.error) log::Println("Activation receipt: a job was not printed:", *printed.error);
}

}  // namespace ombrix::peripheral
