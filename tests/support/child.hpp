#pragma once
// A program started by a test, with its output going to files that the test reads while it runs.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ombrix::testing {

struct ChildOptions {
  std::vector<std::string> argv;              // argv[0] is the program's path
  std::filesystem::path cwd;                  // working directory; the test's own when empty
  std::map<std::string, std::string> env;     // set on top of the test's environment
  std::filesystem::path outputDir;            // stdout and stderr land in outputDir/{stdout,stderr}
};

class Child {
 public:
  explicit Child(ChildOptions options);
  ~Child();  // ends the program (SIGKILL) if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  void signal(int sig) const;
  // The exit status (128+N for signal N), or nothing when it has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Standard output followed by standard error (a service logs to either, depending on the machine).
  std::string output() const { return out() + err(); }
  // Waits until `text` appears in output(); false on time-out.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  ChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace ombrix::testing
