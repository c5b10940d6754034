#pragma once
// Sends a device event as the udev daemon does after rule processing: a "libudev" message on
// netlink group 2. Needs root (or a user namespace); run the test in a network namespace of its
// own (unshare -n) so that the events reach neither the host nor other tests.
#include <string>
#include <vector>

namespace ombrix::testing {

// `properties` are KEY=VALUE texts; ACTION, DEVPATH, SUBSYSTEM and SEQNUM must be among them or
// libudev drops the message. Returns an error text, empty on success.
std::string sendUdevEvent(const std::vector<std::string>& properties);

}  // namespace ombrix::testing
