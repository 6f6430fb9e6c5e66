#pragma once

#include <string>
#include <vector>

namespace shellcore {

struct ShellCommandLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  bool printStatus = false;  // --print-status
  std::string error;         // what was wrong (UsageError)
};

inline constexpr int kExitUsage = 2;

// args: the arguments after the program's name. The toolkit's own options are not taken:
// DISPLAY and the toolkit's environment variables do their work.
ShellCommandLine ParseShellCommandLine(const std::vector<std::string>& args);

std::string ShellHelpText();
// The two lines for standard error after a usage error.
std::string ShellUsageErrorText(const std::string& what);

}  // namespace shellcore
