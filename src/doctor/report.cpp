/*
 * Collects the checks in the order they are added and renders them as text or JSON. Masking
 * changes the stored checks themselves, so redact() has to run after the last add() and before
 * text() or json(). A single Fail makes the whole report failed; warnings do not.
 */
#include "doctor/report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix::doctor {
namespace {

void replaceAll(std::string& text, const std::string& secret) {
  // The search resumes behind the three asterisks just written, so a secret made of asterisks
  // cannot match its own mask again and again. An empty secret would match without end; redact()
  // keeps it out by its length test.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Ok: return "OK";
    case Level::Warn: return "WARN";
    case Level::Fail: return "FAIL";
  }
  // Reached only by a value outside the enum, which then shows as the worst level.
  return "FAIL";
}

bool Report::failed() const {
  return std::any_of(checks_.begin(), checks_.end(), [](const Check& c) { return c.level == Level::Fail; });
}

void Report::redact(const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    for (auto& check : checks_) {
      replaceAll(check.name, secret);
      replaceAll(check.detail, secret);
      replaceAll(check.advice, secret);
    }
  }
}

std::string Report::text() const {
  std::string out;
  for (const auto& c : checks_) {
    // Padding to four characters, the length of WARN and FAIL, lines up the names after a shorter
    // OK.
    out += fmt::format("{:<4} {}: {}", levelName(c.level), c.name, c.detail);
    if (c.level != Level::Ok && !c.advice.empty()) out += fmt::format(" -> {}", c.advice);
    out += '\n';
  }
  return out;
}

std::string Report::json() const {
  // The ordered variant keeps keys as inserted, so status comes first; the plain json type would
  // sort them by name.
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& c : checks_) {
    nlohmann::ordered_json entry{{"status", levelName(c.level)}, {"check", c.name}, {"detail", c.detail}};
    if (c.level != Level::Ok && !c.advice.empty()) entry["advice"] = c.advice;
    checks.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc{{"ok", !failed()}, {"checks", std::move(checks)}};
  // Outside texts that are not UTF-8 are replaced rather than failing the whole output.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace ombrix::doctor
