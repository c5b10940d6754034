// Peripheral::GetQueue for test binaries built without the peripheral library.
#include <fmt/format.h>

#include "peripheral/peripheral.hpp"

namespace ombrix::peripheral {

std::string Peripheral::GetQueue() const { return fmt::format("{}-{}-{}", OmbrixId, VendorId, ProductId); }

}  // namespace ombrix::peripheral
