#pragma once
// A receipt printer reached through the print spooler: every job is a file handed to `lpr` on the
// raw queue "<vendorId>-<productId>". ESC/POS commands are jobs of their own.
#include "peripheral/peripheral.hpp"

namespace ombrix::peripheral {

class ReceiptPrinter final : public Handler {
 public:
  explicit ReceiptPrinter(Identity identity, Seams seams = {}) : identity_(std::move(identity)), seams_(seams) {}

  Kind kind() const override { return Kind::Printer; }
  // Every request is raw print data.
  bus::Reply handle(const std::string& request) const override { return Print(request); }

  // One spooler job: "OK" when the spooler took it, "ERROR" when it did not. A queue not there yet
  // (the unit that sets it up runs some seconds after the printer's "add") is waited for, up to kQueueWait.
  bus::Reply Print(const std::string& payload) const;
  // ESC/POS commands, a job each, and a line (two jobs): the first job's failure, else "OK".
  bus::Reply InitPrint() const;
  bus::Reply Feed(int lines) const;
  bus::Reply SetFontSize(int size) const;
  bus::Reply CutPaper() const;
  bus::Reply Println(const std::string& payload) const;
  // The activation receipt: ten jobs, in order. A job the spooler does not take is logged.
  void PrintActivationCode(const std::string& code) const;

  const Identity& identity() const { return identity_; }

 private:
  Identity identity_;
  Seams seams_;
};

// Deletes a print job's file; a failure is logged, not returned.
void removeFile(const std::filesystem::path& fileName);

}  // namespace ombrix::peripheral
