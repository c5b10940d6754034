#pragma once
// A cash drawer on USB HID: one-byte output report 0x01 opens it; the first byte of its input
// reports tells its state (0x00 closed, 0x80 open). Each request looks the drawer up afresh by its
// ids, opens it and closes it again.
#include "peripheral/peripheral.hpp"

namespace ombrix::peripheral {

class CashDrawer final : public Handler {
 public:
  Kind kind() const override { return Kind::CashDrawer; }
  // "open" and "status", exactly; any other request gets the empty reply.
  bus::Reply handle(const std::string& request) const override;

  bus::Reply CashDrawerOpen() const;
  bus::Reply CashDrawerStatus() const;

  const Identity& identity() const { return identity_; }

 private:
  friend Result<CashDrawer> SetDeviceHID(Identity identity, Seams seams);
  CashDrawer(Identity identity, Seams seams) : identity_(std::move(identity)), seams_(seams) {}

  Identity identity_;
  Seams seams_;
};

// A drawer with these ids. Logs the HID devices listed; fails on ids that are not 16-bit
// hexadecimal, or when no HID device at all is listed.
Result<CashDrawer> SetDeviceHID(Identity identity, Seams seams = {});

}  // namespace ombrix::peripheral
