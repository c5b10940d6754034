// The spooler through libcups: one connection per operation, made the way lpr makes it.
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <cups/cups.h>
#include <fmt/format.h>

#include "spooler/spooler.hpp"

namespace ombrix::spooler {
namespace {

// What cupsd calls a queue without a driver.
constexpr const char* kRawMakeAndModel = "Local Raw Printer";
// Time to connect to cupsd, and to wait for each answer but the device listing's.
constexpr int kConnectMs = 10000;
constexpr double kAnswerSeconds = 30.0;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// A connection to cupsd with its own deadline for answers. libcups waits in slices of the timeout
// given to it and asks the callback after each whether to go on: it goes on until the deadline.
// Without a limit, libcups gives up a wait for an answer at kAnswerSeconds.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const std::string& chosen, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();  // the limit counts from here
    const char* server = chosen.empty() ? cupsServer() : chosen.c_str();
    const int connectMs = limit.count() > 0 ? static_cast<int>(limit.count()) : kConnectMs;
    Http http(httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connectMs, nullptr));
    if (!http) return fail(fmt::format("cupsd not reachable ({})", server));
    auto connection = std::unique_ptr<Connection>(new Connection(std::move(http), limit, start));
    connection->allow(std::chrono::seconds::zero());
    return connection;
  }
  http_t* get() const { return http_.get(); }
  std::chrono::milliseconds limit() const { return limit_; }
  // Whether the limit ran out: the reason a request failed, when it did.
  bool late() const { return limit_.count() > 0 && std::chrono::steady_clock::now() >= deadline_; }
  // Answers may take `extra` beyond the limit (a device listing's back ends).
  void allow(std::chrono::seconds extra) {
    if (limit_.count() == 0) {
      httpSetTimeout(http_.get(), kAnswerSeconds + static_cast<double>(extra.count()), nullptr, nullptr);
      return;
    }
    deadline_ = start_ + limit_ + extra;
    httpSetTimeout(http_.get(), kSliceSeconds, &Connection::goOn, this);
  }

 private:
  static constexpr double kSliceSeconds = 0.1;
  Connection(Http http, std::chrono::milliseconds limit, std::chrono::steady_clock::time_point start)
      : http_(std::move(http)), limit_(limit), start_(start) {}
  static int goOn(http_t*, void* self) {
    return std::chrono::steady_clock::now() < static_cast<Connection*>(self)->deadline_ ? 1 : 0;
  }

  Http http_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
};

// The error of the last request on this thread.
Error lastError() {
  ipp_status_t status = cupsLastError();
  const char* text = cupsLastErrorString();
  std::string said = text && *text ? text : ippErrorString(status);
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL)
    return Error(fmt::format("cupsd not reachable ({})", said));
  return Error(fmt::format("cupsd refused: {}", said));
}

// Why a request on `http` failed: no answer in time, or what cupsd said.
Error failure(const Connection& http) {
  if (http.late()) return Error(fmt::format("cupsd not reachable (no answer within {} ms)", http.limit().count()));
  return lastError();
}

std::string printerUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", name.c_str());
  return uri;
}

Ipp request(ipp_op_t op, const std::string& name) {
  Ipp req(ippNewRequest(op));
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(name).c_str());
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return req;
}

// Sends `req` (consumed) and checks cupsd's answer.
Status administer(http_t* http, Ipp req) {
  Ipp answer(cupsDoRequest(http, req.release(), "/admin/"));
  if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) return fail(lastError());
  return {};
}

class CupsSpooler final : public Spooler {
 public:
  CupsSpooler(std::string server, std::chrono::milliseconds limit) : server_(std::move(server)), limit_(limit) {}

  Result<QueueState> queue(const std::string& name) override {
    auto http = Connection::open(server_, limit_);
    if (!http) return fail(http.error());
    static const char* const wanted[] = {"printer-state", "printer-is-accepting-jobs", "printer-is-shared",
                                         "device-uri", "printer-make-and-model", "queued-job-count"};
    Ipp req = request(IPP_OP_GET_PRINTER_ATTRIBUTES, name);
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    Ipp answer(cupsDoRequest((*http)->get(), req.release(), "/"));
    QueueState state;
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return state;
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING || !answer) return fail(failure(**http));
    state.exists = true;
    ipp_t* a = answer.get();
    if (auto* s = ippFindAttribute(a, "printer-state", IPP_TAG_ENUM)) state.enabled = ippGetInteger(s, 0) != IPP_PSTATE_STOPPED;
    if (auto* s = ippFindAttribute(a, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) state.accepting = ippGetBoolean(s, 0);
    if (auto* s = ippFindAttribute(a, "printer-is-shared", IPP_TAG_BOOLEAN)) state.shared = ippGetBoolean(s, 0);
    if (auto* s = ippFindAttribute(a, "device-uri", IPP_TAG_URI)) state.deviceUri = ippGetString(s, 0, nullptr);
    if (auto* s = ippFindAttribute(a, "printer-make-and-model", IPP_TAG_TEXT))
      state.raw = std::strcmp(ippGetString(s, 0, nullptr), kRawMakeAndModel) == 0;
    if (auto* s = ippFindAttribute(a, "queued-job-count", IPP_TAG_INTEGER)) state.jobs = ippGetInteger(s, 0);
    return state;
  }

  Result<std::vector<Device>> usbDevices(std::chrono::seconds timeout) override {
    auto http = Connection::open(server_, limit_);
    if (!http) return fail(http.error());
    // The answer comes once every back end has listed its devices or run out of time.
    (*http)->allow(timeout);
    Ipp req(ippNewRequest(IPP_OP_CUPS_GET_DEVICES));
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "timeout", static_cast<int>(timeout.count()));
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "include-schemes", nullptr, "usb");
    Ipp answer(cupsDoRequest((*http)->get(), req.release(), "/"));
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING || !answer) return fail(failure(**http));
    // One group of attributes per device.
    std::vector<Device> devices;
    Device device;
    auto flush = [&] {
      if (!device.uri.empty()) devices.push_back(std::move(device));
      device = {};
    };
    for (ipp_attribute_t* a = ippFirstAttribute(answer.get()); a; a = ippNextAttribute(answer.get())) {
      const char* name = ippGetName(a);
      if (!name) {
        flush();
        continue;
      }
      const char* value = ippGetValueTag(a) == IPP_TAG_INTEGER ? nullptr : ippGetString(a, 0, nullptr);
      if (!value) continue;
      std::string_view n(name);
      if (n == "device-uri") device.uri = value;
      else if (n == "device-make-and-model") device.makeAndModel = value;
      else if (n == "device-id") device.id = value;
      else if (n == "device-info") device.info = value;
    }
    flush();
    return devices;
  }

  Status setRawQueue(const std::string& name, const std::string& deviceUri) override {
    auto http = Connection::open(server_, limit_);
    if (!http) return fail(http.error());
    Ipp req = request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, name);
    // Operation attributes come before the printer's.
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "ppd-name", nullptr, "raw");
    ippAddString(req.get(), IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, deviceUri.c_str());
    ippAddBoolean(req.get(), IPP_TAG_PRINTER, "printer-is-shared", 0);
    return administer((*http)->get(), std::move(req));
  }

  Status enable(const std::string& name) override {
    auto http = Connection::open(server_, limit_);
    if (!http) return fail(http.error());
    if (auto accepted = administer((*http)->get(), request(IPP_OP_CUPS_ACCEPT_JOBS, name)); !accepted) return accepted;
    return administer((*http)->get(), request(IPP_OP_RESUME_PRINTER, name));
  }

 private:
  std::string server_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<Spooler> cupsSpooler(std::string server, std::chrono::milliseconds limit) {
  return std::make_unique<CupsSpooler>(std::move(server), limit);
}

}  // namespace ombrix::spooler
