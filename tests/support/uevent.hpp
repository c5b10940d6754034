#pragma once
// Sends a device event as the udev daemon does after rule processing: a "libudev" message on
// netlink group 2. Needs root (or a user namespace); run the test in a network namespace of its
// own (unshare -n) so that the events reach neither the host nor other tests.
#include <chrono>
#include <string>

#include <sys/types.h>
#include <vector>

namespace ombrix::testing {

// `properties` are KEY=VALUE texts; ACTION, DEVPATH, SUBSYSTEM and SEQNUM must be among them or
// libudev drops the message. Returns an error text, empty on success.
std::string sendUdevEvent(const std::vector<std::string>& properties);

// Whether process `pid` has a socket subscribed to udev's netlink group 2, checked until `timeout`:
// from then on the events sent above reach it. A program may say that it listens before its socket
// is bound; an event sent in between is lost, as on a real system.
bool listensToUdevEvents(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace ombrix::testing
