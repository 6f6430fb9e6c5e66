#pragma once

#include <string>
#include <vector>

// quorvel-server's command line. Without options the service runs; the options only print
// or talk to a running service, and never start one.
namespace app {

struct CommandLine {
  enum class Action { Run, Help, Version, Trigger, UsageError };
  Action action = Action::Run;
  std::string value;  // the hotkey name (Trigger) or what was wrong (UsageError)
};

inline constexpr int kExitUsage = 2;

// args: the arguments after the program's name. --help wins over everything else that was
// understood, then --version.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string HelpText();
// The two lines for standard error after a usage error.
std::string UsageErrorText(const std::string& what);

}  // namespace app
