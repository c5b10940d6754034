#pragma once
// Termination signals handled on a thread of their own.
#include <functional>

namespace ombrix::platform {

// From now on SIGINT, SIGTERM and SIGQUIT no longer end the process by default: each one runs
// `handler` with the signal number on a dedicated thread, one after another in the order they
// came. Until this is called, those signals end the process in the default manner.
void onTerminationSignal(std::function<void(int)> handler);

// A write to a socket or pipe whose reader has gone fails with EPIPE instead of ending the
// process. Programs started later get the default handling back (process.hpp).
void ignoreBrokenPipe();

}  // namespace ombrix::platform
