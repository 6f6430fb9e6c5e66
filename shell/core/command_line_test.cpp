#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_line.h"

namespace shellcore {
namespace {

TEST(CommandLine, EachFormHasOneOutcome) {
  using A = ShellCommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    bool printStatus;
    std::string error;
  } cases[] = {
      {{}, A::Run, false, ""},
      {{"--print-status"}, A::Run, true, ""},
      {{"-h"}, A::Help, false, ""},
      {{"--version", "--print-status"}, A::Version, true, ""},
      {{"--display=:1"}, A::UsageError, false, "unknown option '--display'"},
      {{"file.txt"}, A::UsageError, false, "unexpected argument 'file.txt'"},
  };
  for (const auto& c : cases) {
    ShellCommandLine got = ParseShellCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(got.printStatus, c.printStatus) << testing::PrintToString(c.args);
    EXPECT_EQ(got.error, c.error) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace shellcore
