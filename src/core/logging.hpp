#pragma once

namespace ombrix::core {

// Points the process-wide logger at its one destination: the system log under the tag "ombrix",
// or standard output instead with -v; standard error whenever the system log cannot be reached.
void openLog(bool verbose);

}  // namespace ombrix::core
