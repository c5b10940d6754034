#pragma once
// Ending the process with a status from any thread. The logger writes unbuffered, so only stdio
// needs flushing; static destructors must not run while serving threads are still at work.
namespace ombrix::platform {

[[noreturn]] void exitProcess(int status);

}  // namespace ombrix::platform
