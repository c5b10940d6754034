#include "peripheral/printer.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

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

// ESC/POS: ESC @ initialises, ESC d n feeds n lines, GS ! n sets the character size (width and
// height in the high and low nibbles), LF ESC i cuts.
constexpr std::string_view kInitialise = "\x1b\x40";
constexpr std::string_view kFeed = "\x1b\x64";
constexpr std::string_view kCharacterSize = "\x1d\x21";
constexpr std::string_view kCut = "\x0a\x1b\x69";

std::string spoolerQueueOf(const Identity& printer) { return fmt::format("{}-{}", printer.vendorId, printer.productId); }

// Until the printer's spooler queue takes jobs, within kQueueWait; said once in the log when it
// does not at first.
Status awaitQueue(const Identity& printer, const Seams& seams, const std::string& queue) {
  if (!seams.queueAwaited) return {};
  const auto deadline = seams.clock->steadyNow() + kQueueWait;
  for (bool told = false; seams.queueAwaited(printer.vendorId, printer.productId); told = true) {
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

bus::Reply ReceiptPrinter::Print(const std::string& payload) const {
  std::string printer = spoolerQueueOf(identity_);
  if (auto ready = awaitQueue(identity_, seams_, printer); !ready) return {"ERROR", ready.error()};
  auto file = createJobFile(seams_);
  if (!file) return {"ERROR", file.error()};

  // A short file is still printed, so the outcome of the write is not reported.
  (void)platform::writeAll(file->fd, payload);
  // The path is absolute, so lpr can never read it as an option.
  auto lpr = seams_.processes->run("lpr", {"-P", printer, file->path.string()});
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

bus::Reply ReceiptPrinter::InitPrint() const { return Print(std::string(kInitialise)); }

bus::Reply ReceiptPrinter::Feed(int lines) const {
  // ESC d n takes one digit here; other counts would not make a three-byte command.
  if (lines < 0 || lines > 9) return {"ERROR", Error(fmt::format("no feed of {} lines", lines))};
  return Print(std::string(kFeed) + static_cast<char>(lines));
}

bus::Reply ReceiptPrinter::SetFontSize(int size) const {
  const char scale = size == 2 ? '\x20' : size == 3 ? '\x30' : '\x10';
  return Print(std::string(kCharacterSize) + scale);
}

bus::Reply ReceiptPrinter::CutPaper() const { return Print(std::string(kCut)); }

bus::Reply ReceiptPrinter::Println(const std::string& payload) const {
  bus::Reply printed = Print(payload);
  bus::Reply fed = Feed(1);
  return printed.second ? printed : fed;
}

void ReceiptPrinter::PrintActivationCode(const std::string& code) const {
  using Job = std::function<bus::Reply(const ReceiptPrinter&)>;
  const Job jobs[] = {[](const ReceiptPrinter& p) { return p.InitPrint(); },
                      [](const ReceiptPrinter& p) { return p.Feed(5); },
                      [](const ReceiptPrinter& p) { return p.SetFontSize(1); },
                      [](const ReceiptPrinter& p) { return p.Print("Aktiveringskode"); },
                      [](const ReceiptPrinter& p) { return p.Feed(1); },
                      [](const ReceiptPrinter& p) { return p.SetFontSize(3); },
                      [&](const ReceiptPrinter& p) { return p.Print(code); },
                      [](const ReceiptPrinter& p) { return p.Feed(1); },
                      [](const ReceiptPrinter& p) { return p.Feed(8); },
                      [](const ReceiptPrinter& p) { return p.CutPaper(); }};
  // The spooler queue is waited for once for the whole receipt, and the jobs then go at once.
  auto ready = awaitQueue(identity_, seams_, spoolerQueueOf(identity_));
  Seams queued = seams_;
  queued.queueAwaited = nullptr;
  const ReceiptPrinter spooling{identity_, queued};
  // A job that fails is said, and the others still go: the code is what the operator needs.
  for (const auto& job : jobs)
    if (bus::Reply printed = ready ? job(spooling) : bus::Reply{"ERROR", ready.error()}; printed.second)
      log::Println("Activation receipt: a job was not printed:", *printed.second);
}

}  // namespace ombrix::peripheral
