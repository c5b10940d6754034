/*
 * Decides whether a udev event is wanted: one matching rule is enough, but within a rule the
 * action and every listed property must match. The built-in rules pass through the same JSON
 * decoder as any other text, so both fail in the same way.
 */
#include "core/matcher.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::core {
namespace {

constexpr const char* kRules = R"({"rules":[
  {"action":"add","env":{"DEVICETYPE":"HID"}},
  {"action":"add","env":{"DEVICETYPE":"LP"}}
]})";

}  // namespace

bool Matcher::matches(const platform::UdevEvent& event) const {
  for (const auto& rule : rules_) {
    if (!std::regex_search(event.action, rule.action)) continue;
    bool all = true;
    // A rule without env entries skips this loop and matches on its action alone.
    for (const auto& [name, pattern] : rule.env) {
      auto it = event.properties.find(name);
      if (it == event.properties.end() || !std::regex_search(it->second, pattern)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

Result<Matcher> decodeMatcher(const std::string& json) {
  auto wrap = [](const std::string& why) {
    return fail(Error(fmt::format("wrong udev rule syntax, err: {}", why), Error(why)));
  };
  // Malformed JSON, a missing "rules" or "action", a non-text pattern and an invalid regex all
  // throw and end in the one wrapped error; no partly filled Matcher is returned.
  try {
    auto doc = nlohmann::json::parse(json);
    std::vector<Matcher::Rule> rules;
    for (const auto& r : doc.at("rules")) {
      Matcher::Rule rule{std::regex(r.at("action").get<std::string>()), {}};
      if (auto env = r.find("env"); env != r.end())
        for (const auto& [name, pattern] : env->items()) rule.env.emplace_back(name, std::regex(pattern.get<std::string>()));
      rules.push_back(std::move(rule));
    }
    return Matcher(std::move(rules));
  } catch (const std::exception& e) {
    return wrap(e.what());
  }
}

Result<Matcher> getUdevMatcher() { return decodeMatcher(kRules); }

}  // namespace ombrix::core
