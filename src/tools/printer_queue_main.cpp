// ombrix-printer-queue: sets up the spooler queue of one USB printer, run by the unit
// ombrix-printer-queue@DEVICE.service that the udev rules start when a printer appears.
//
//   ombrix-printer-queue DEVICE      (DEVICE: the USB device's kernel name, e.g. 1-4.1)
//
// Logs one line of what it did, or why it could not, and exits 0, or 1 on failure (2: usage).
#include <chrono>
#include <memory>
#include <string>

#include "platform/log.hpp"
#include "spooler/queue_setup.hpp"
#include "tools/printer_queue.hpp"

using namespace ombrix;

namespace {

// Each back end of cupsd gets this long to list its devices.
constexpr std::chrono::seconds kListTimeout{10};

}  // namespace

int main(int argc, char** argv) {
  log::setSink(std::make_shared<log::FdSink>(2));
  if (argc != 2) {
    log::write("usage: ombrix-printer-queue DEVICE (the USB device's kernel name, e.g. 1-4.1)");
    return 2;
  }
  const std::string device = argv[1];
  auto dir = tools::usbDeviceDir(device);
  if (!dir) {
    log::Printf("Printer queue not set up: {}", log::Escaped(dir.error().text()));
    return 2;
  }
  auto printer = tools::readUsbPrinter(*dir);
  if (!printer) {
    log::Printf("Printer queue not set up: {}", log::Escaped(printer.error().text()));
    return 1;
  }
  const std::string queue = spooler::queueName(*printer);
  auto spooler = spooler::cupsSpooler();
  auto outcome = spooler::setUpQueue(*spooler, *printer, kListTimeout);
  if (!outcome) {
    log::Printf("Printer queue {} not set up: {}", queue, log::Escaped(outcome.error().text()));
    return 1;
  }
  log::Printf("Printer queue {} {} for {}", queue, outcome->changed ? "set up" : "already set up",
              log::Escaped(outcome->deviceUri));
  return 0;
}
