/*
 * Finds a USB printer in cupsd's device list by make, model and serial, and brings its raw queue
 * in line with the device found. setUpQueue drives this: it lists the devices, lets pickDevice
 * choose a URI, reads the queue's state, and then calls setRawQueue and enable only where that
 * state falls short. The printer's identity and the device URIs are reduced to the same normalised
 * text before they are compared, so case and spacing don't prevent a match. The first step that
 * fails ends the run with its error.
 */
#include "spooler/queue_setup.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace ombrix::spooler {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The value of `key` (either spelling) in a 1284 device id "KEY:value;KEY:value;...".
std::string field1284(std::string_view id, std::string_view key, std::string_view shortKey) {
  while (!id.empty()) {
    auto end = id.find(';');
    std::string_view pair = id.substr(0, end);
    id = end == std::string_view::npos ? std::string_view{} : id.substr(end + 1);
    auto colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trimmed(pair.substr(0, colon)));
    // The first field with either name wins. Only the first colon splits the pair, so a value may
    // hold colons itself.
    if (name == lower(key) || name == lower(shortKey)) return std::string(trimmed(pair.substr(colon + 1)));
  }
  return {};
}

// Make and model as one comparable text: lower case, single blanks, the make not repeated at the
// start of the model ("EPSON" + "EPSON TM-T20" is "epson tm-t20", like "EPSON" + "TM-T20").
std::string comparable(std::string_view make, std::string_view model) {
  std::string m = lower(trimmed(make)), d = lower(trimmed(model));
  if (!m.empty() && d.starts_with(m)) d = std::string(trimmed(std::string_view(d).substr(m.size())));
  // A model that merely repeats the make is empty by now: "EPSON" with "EPSON" gives "epson", with
  // no trailing blank.
  std::string joined = m.empty() ? d : d.empty() ? m : m + " " + d;
  std::string out;
  for (char c : joined) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::pair<std::string, std::string> makeModelParts(const PrinterIdentity& printer) {
  if (!printer.deviceId.empty()) {
    std::string make = field1284(printer.deviceId, "MANUFACTURER", "MFG");
    std::string model = field1284(printer.deviceId, "MODEL", "MDL");
    // One field is enough to settle on the device id; the other then stays empty and is not filled
    // in from the USB strings.
    if (!make.empty() || !model.empty()) return {make, model};
  }
  return {std::string(trimmed(printer.manufacturer)), std::string(trimmed(printer.product))};
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "TM%2" the '%' is at 2, and 2 + 2 reaches the size 4, so the
    // text is rejected. The check also keeps stoi below from throwing.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

}  // namespace

std::string queueName(const PrinterIdentity& printer) {
  return lower(fmt::format("{}-{}", printer.vendorId, printer.productId));
}

std::string makeAndModel(const PrinterIdentity& printer) {
  auto [make, model] = makeModelParts(printer);
  std::string m(trimmed(make)), d(trimmed(model));
  if (!m.empty() && lower(d).starts_with(lower(m))) return d;
  return m.empty() ? d : d.empty() ? m : m + " " + d;
}

std::optional<UsbUri> parseUsbUri(std::string_view uri) {
  constexpr std::string_view scheme = "usb://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  std::string_view query;
  // The query is cut off first, so a '/' inside it can't pass for the one between make and model.
  // Decoding waits until the parts are split, so "%2F" in a make stays part of the make.
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto make = percentDecoded(uri.substr(0, slash));
  auto model = percentDecoded(uri.substr(slash + 1));
  if (!make || !model) return std::nullopt;
  UsbUri parsed{*make, *model, {}};
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view param = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    // Other parameters are skipped, and of several serials the last one counts.
    if (param.starts_with("serial=")) {
      auto serial = percentDecoded(param.substr(7));
      if (!serial) return std::nullopt;
      parsed.serial = *serial;
    }
  }
  return parsed;
}

std::optional<std::string> pickDevice(const PrinterIdentity& printer, const std::vector<Device>& devices) {
  auto [make, model] = makeModelParts(printer);
  const std::string wanted = comparable(make, model);
  const std::string serial(trimmed(printer.serial));
  std::optional<std::string> withoutSerial;
  for (const auto& device : devices) {
    auto uri = parseUsbUri(device.uri);
    if (!uri || comparable(uri->make, uri->model) != wanted) continue;
    // With serial "A1" and matching devices without a serial, with "B2" and with "A1", the first
    // is remembered, the second is passed over and the third is returned. A printer without a
    // serial gets the first device that matches, whatever serial its URI has.
    if (!serial.empty() && !uri->serial.empty()) {
      if (uri->serial == serial) return device.uri;
    } else if (!withoutSerial) {
      withoutSerial = device.uri;
    }
  }
  return withoutSerial;
}

Result<Outcome> setUpQueue(Spooler& spooler, const PrinterIdentity& printer, std::chrono::seconds listTimeout) {
  auto devices = spooler.usbDevices(listTimeout);
  if (!devices) return fail(devices.error());
  auto uri = pickDevice(printer, *devices);
  if (!uri) return fail(fmt::format("no USB device {} in cupsd's list", makeAndModel(printer)));

  Outcome outcome{queueName(printer), *uri, false};
  auto state = spooler.queue(outcome.queue);
  if (!state) return fail(state.error());
  // A change of the device URI or the driver is what restarts a queue: only when needed.
  if (!state->exists || state->deviceUri != *uri || !state->raw || state->shared) {
    if (auto set = spooler.setRawQueue(outcome.queue, *uri); !set) return fail(set.error());
    outcome.changed = true;
  }
  // This still looks at the state read before setRawQueue, which leaves enabled and accepting
  // alone; a new queue needs enabling in any case. If enable fails, the queue written above stays,
  // and a later run finds it stopped or rejecting jobs and tries again.
  if (!state->exists || !state->enabled || !state->accepting) {
    if (auto enabled = spooler.enable(outcome.queue); !enabled) return fail(enabled.error());
    outcome.changed = true;
  }
  return outcome;
}

}  // namespace ombrix::spooler
