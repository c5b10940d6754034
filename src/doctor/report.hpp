#pragma once
// The doctor's findings: one line per check, as text for a person or as one JSON object for tools.
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::doctor {

enum class Level { Ok, Warn, Fail };
std::string_view levelName(Level level);  // "OK", "WARN", "FAIL"

struct Check {
  Level level = Level::Ok;
  std::string name;    // what was checked: "configuration", "broker", "printer 0dd4:0205", ...
  std::string detail;  // what was found
  std::string advice;  // what to do, one plain sentence; empty when OK
};

class Report {
 public:
  void add(Check check) { checks_.push_back(std::move(check)); }
  const std::vector<Check>& checks() const { return checks_; }
  bool failed() const;
  int exitStatus() const { return failed() ? 1 : 0; }

  // Replaces every occurrence of each secret in every text by "***". Secrets shorter than four
  // characters are left alone: they would mask ordinary words.
  void redact(const std::vector<std::string>& secrets);

  // "OK   name: detail" per check, then " -> advice" for anything not OK.
  std::string text() const;
  // {"ok":true,"checks":[{"status":"OK","check":"...","detail":"...","advice":"..."}, ...]}
  std::string json() const;

 private:
  std::vector<Check> checks_;
};

}  // namespace ombrix::doctor
