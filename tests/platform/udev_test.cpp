// The udev monitor against real netlink messages; run in a network namespace of its own.
#include <gtest/gtest.h>

#include <thread>

#include "platform/udev.hpp"
#include "support/uevent.hpp"

namespace ombrix::platform {
namespace {

std::vector<std::string> event(int seq, const std::string& action = "add") {
  return {"ACTION=" + action, "DEVPATH=/devices/usb1/1-1/x" + std::to_string(seq), "SUBSYSTEM=usbmisc",
          "SEQNUM=" + std::to_string(seq), "DEVICETYPE=LP", "VENDORID=0dd4", "PRODUCTID=0205",
          "MANUFACTURER=Star Micronics", "PRODUCT=" + std::string(4000, 'P')};
}

TEST(UdevMonitor, ReceivesEveryEventOfABurstInOrderWithItsProperties) {
  auto monitor = connectUdevMonitor();
  ASSERT_TRUE(monitor) << monitor.error().text();
  // Events wait in the socket while the service handles one.
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(testing::sendUdevEvent(event(i, i % 2 ? "add" : "remove")), "");
  for (int i = 1; i <= 1000; ++i) {
    auto e = (*monitor)->receive();
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->action, i % 2 ? "add" : "remove");
    EXPECT_EQ(e->property("SEQNUM"), std::to_string(i));
    EXPECT_EQ(e->property("MANUFACTURER"), "Star Micronics");
    EXPECT_EQ(e->property("PRODUCT"), std::string(4000, 'P'));
    EXPECT_EQ(e->property("DEVNAME"), "") << "a missing property reads as empty";
    if (::testing::Test::HasFailure()) break;
  }
}

// The loop wakes without an event, to tell the watchdog that it lives, and still gets the next one.
TEST(UdevMonitor, WaitsAtMostTheTimeGivenForAnEvent) {
  auto monitor = connectUdevMonitor();
  ASSERT_TRUE(monitor) << monitor.error().text();
  auto before = std::chrono::steady_clock::now();
  auto none = (*monitor)->receiveFor(std::chrono::milliseconds(200));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  ASSERT_EQ(testing::sendUdevEvent(event(7)), "");
  auto one = (*monitor)->receiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->property("SEQNUM"), "7");
}

// A stopping program interrupts a long wait from another thread; later waits end at once, even
// with an event waiting.
TEST(UdevMonitor, AnInterruptEndsTheWaitUnderWayAndEveryLaterOne) {
  auto monitor = connectUdevMonitor();
  ASSERT_TRUE(monitor) << monitor.error().text();
  auto before = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*monitor)->interrupt();
  });
  auto none = (*monitor)->receiveFor(std::chrono::seconds(30));
  stopper.join();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ASSERT_EQ(testing::sendUdevEvent(event(8)), "");
  auto later = (*monitor)->receiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_FALSE(*later);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ombrix::platform
