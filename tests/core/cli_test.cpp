/*
 * Runs parseCommandLine over a table of argument lists and compares the parsed result and the text
 * written to the error stream with what each row expects. A row either goes on, with a verbose
 * value and no text, or ends with a status: 0 for help, 2 for a bad argument. Each row gets a
 * fresh stream, so no text carries over.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/cli.hpp"

namespace ombrix::core {
namespace {

struct CliCase {
  std::vector<const char*> args;
  // Compared only when exit is empty; in the rows that exit, the value is a placeholder.
  bool verbose;
  std::optional<int> exit;
  const char* message;  // first line on standard error, when any
};

TEST(CommandLine, Switches) {
  const CliCase cases[] = {
      {{}, false, std::nullopt, ""},
      {{"-v"}, true, std::nullopt, ""},
      {{"--v"}, true, std::nullopt, ""},
      {{"-v=true"}, true, std::nullopt, ""},
      {{"-v=false"}, false, std::nullopt, ""},
      {{"-v=1"}, true, std::nullopt, ""},
      {{"-v=0"}, false, std::nullopt, ""},
      {{"-v=T"}, true, std::nullopt, ""},
      {{"-v=F"}, false, std::nullopt, ""},
      {{"-v=TRUE"}, true, std::nullopt, ""},
      {{"-v=False"}, false, std::nullopt, ""},
      {{"-v", "-v=f"}, false, std::nullopt, ""},
      {{"-v", "extra", "-x"}, true, std::nullopt, ""},     // arguments after the switches are ignored
      {{"--", "-x"}, false, std::nullopt, ""},
      {{"-v=yes"}, false, 2, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v=tRUE"}, false, 2, "invalid boolean value \"tRUE\" for -v: parse error"},
      {{"-v="}, false, 2, "invalid boolean value \"\" for -v: parse error"},
      {{"-x"}, false, 2, "flag provided but not defined: -x"},
      {{"-verbose"}, false, 2, "flag provided but not defined: -verbose"},
      {{"---v"}, false, 2, "bad flag syntax: ---v"},
      {{"-h"}, false, 0, "Usage of ombrix:"},
      {{"-help"}, false, 0, "Usage of ombrix:"},
      {{"--help"}, false, 0, "Usage of ombrix:"},
  };
  for (const auto& c : cases) {
    // The parser gets a C-style argument vector, so the program name takes slot 0 and the row's
    // arguments follow it.
    std::vector<const char*> argv{"ombrix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream err;
    auto cl = parseCommandLine(static_cast<int>(argv.size()), argv.data(), err);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.exitStatus, c.exit) << label;
    if (!c.exit) {
      EXPECT_EQ(cl.verbose, c.verbose) << label;
    }
    std::string text = err.str();
    // With no output, find gives npos and substr returns the whole empty string, which equals the
    // empty message of a row that goes on.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.message) << label;
    if (c.exit) {
      // Help and errors alike must print the usage text after their first line.
      EXPECT_NE(text.find("  -v\toutput log to stdout\n"), std::string::npos) << label;
    }
  }
}

}  // namespace
}  // namespace ombrix::core
