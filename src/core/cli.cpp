/*
 * Reads argv from left to right into a CommandLine, stopping at the first argument that is not a
 * switch, at a lone "-" or at "--". Help and bad switches return at once with exitStatus set and
 * usage written, so a caller tests exitStatus before it uses verbose. When -v is repeated, the
 * last one decides.
 */
#include "core/cli.hpp"

#include <string>
#include <string_view>

namespace ombrix::core {
namespace {

std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

void usage(std::ostream& err, std::string_view program) {
  err << "Usage of " << program << ":\n  -v\toutput log to stdout\n";
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, std::ostream& err) {
  CommandLine cl;
  std::string_view program = argc > 0 ? argv[0] : "ombrix";
  auto failWith = [&](const std::string& message) {
    err << message << "\n";
    usage(err, program);
    cl.exitStatus = 2;
    return cl;
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-switch ends the switches
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + std::string(arg));

    // Stays unset without "=", while "-v=" sets it to an empty text, which parseBool refuses,
    // ending in status 2.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      usage(err, program);
      cl.exitStatus = 0;
      return cl;
    }
    if (name != "v") return failWith("flag provided but not defined: -" + std::string(name));
    // A value counts only when joined by "=": "-v false" turns verbose on here, then the loop ends
    // at "false".
    if (!value) {
      cl.verbose = true;
      continue;
    }
    auto b = parseBool(*value);
    if (!b) return failWith("invalid boolean value \"" + std::string(*value) + "\" for -v: parse error");
    cl.verbose = *b;
  }
  return cl;
}

}  // namespace ombrix::core
