// The real spooler seam: one IPP Get-Printer-Attributes to the local cupsd (libcups, which also
// follows CUPS_SERVER). Only reads.
#include <memory>

#include <cups/cups.h>
#include <cups/ipp.h>

#include <fmt/format.h>

#include "doctor/seams.hpp"

namespace ombrix::doctor {
namespace {

// A unique_ptr calls this for a non-null response alone, so every return path below frees the
// answer once.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// IPP_TAG_ZERO matches an attribute of any value type, so one helper reads both the text and the
// URI attribute. A missing attribute, or one without a string value, gives "".
std::string stringOf(ipp_t* response, const char* name) {
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* value = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
  return value != nullptr ? value : "";
}

}  // namespace

Result<std::optional<SpoolerQueue>> LookUpSpoolerQueue(const std::string& name) {
  char uri[HTTP_MAX_URI];
  // The coding flag percent-encodes the name: "a b" ends in /printers/a%20b. Port 0 leaves the
  // port out of the URI.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", name.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  static const char* const kWanted[] = {"printer-state", "printer-is-accepting-jobs", "device-uri",
                                        "printer-make-and-model"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kWanted), nullptr,
                kWanted);
  // cupsDoRequest takes the request and frees it.
  std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  // Read before any other CUPS call, since the library keeps just the last request's status. "Not
  // found" must be tested first: it lies above the successful codes and would otherwise be
  // returned as an error rather than as no queue.
  const ipp_status_t status = cupsLastError();
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<SpoolerQueue>();
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE || !response)
    return fail(fmt::format("{}", cupsLastErrorString() != nullptr ? cupsLastErrorString() : ippErrorString(status)));

  SpoolerQueue queue;
  ipp_attribute_t* state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
  // Idle and processing both count as enabled; a missing attribute counts as not enabled.
  queue.enabled = state != nullptr && ippGetInteger(state, 0) != IPP_PSTATE_STOPPED;
  ipp_attribute_t* accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  queue.accepting = accepting != nullptr && ippGetBoolean(accepting, 0) != 0;
  // cupsd names a queue without a driver this way.
  queue.raw = stringOf(response.get(), "printer-make-and-model") == "Local Raw Printer";
  queue.deviceUri = stringOf(response.get(), "device-uri");
  return std::optional<SpoolerQueue>(std::move(queue));
}

}  // namespace ombrix::doctor
