#include "main/cli.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, EachFormHasOneOutcome) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string value;
  } cases[] = {
      {{}, Action::Run, ""},
      {{"--help"}, Action::Help, ""},
      {{"-h"}, Action::Help, ""},
      {{"--version"}, Action::Version, ""},
      {{"-V"}, Action::Version, ""},
      {{"--version", "--help"}, Action::Help, ""},
      {{"--trigger", "voice"}, Action::Trigger, "voice"},
      {{"--trigger=stop"}, Action::Trigger, "stop"},
      {{"--trigger", "voice", "--help"}, Action::Help, ""},
      {{"--trigger"}, Action::UsageError, "option '--trigger' needs a value"},
      {{"--trigger", "a", "--trigger", "b"}, Action::UsageError, "option '--trigger' given more than once"},
      {{"--verbose"}, Action::UsageError, "unknown option '--verbose'"},
      {{"--help", "--verbose"}, Action::UsageError, "unknown option '--verbose'"},
      {{"status"}, Action::UsageError, "unexpected argument 'status'"},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(got.value, c.value) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace app
