#include "core/command_line.h"

#include "base/options.h"

namespace shellcore {

ShellCommandLine ParseShellCommandLine(const std::vector<std::string>& args) {
  base::ParsedArgs parsed =
      base::ParseOptions(args, {{"--help", "-h"}, {"--version", "-V"}, {"--print-status", ""}});
  ShellCommandLine out;
  if (!parsed.Error.empty()) {
    out.action = ShellCommandLine::Action::UsageError;
    out.error = parsed.Error;
  } else if (parsed.Has("--help")) {
    out.action = ShellCommandLine::Action::Help;
  } else if (parsed.Has("--version")) {
    out.action = ShellCommandLine::Action::Version;
  }
  out.printStatus = parsed.Has("--print-status");
  return out;
}

std::string ShellHelpText() {
  return "Usage: quorvelbot [--print-status | --help | --version]\n"
         "\n"
         "The QuorvelBot desktop app: starts the service quorvel-server from its own directory\n"
         "as a child, shows the service's page in its window, and sends the global hotkeys\n"
         "(Ctrl+Alt+Super+Shift plus a key) to it. Needs an X11 display (DISPLAY; on Wayland\n"
         "through XWayland). Quitting the app stops the service.\n"
         "\n"
         "Options:\n"
         "  --print-status  also print every change of the status line\n"
         "  -h, --help      print this help and exit\n"
         "  -V, --version   print the version and the commit and exit\n"
         "\n"
         "Configuration is the service's own (see quorvel-server --help), the first place\n"
         "that sets a key wins: the environment, $XDG_CONFIG_HOME/quorvel/settings.env\n"
         "(~/.config/quorvel/settings.env), a .env beside the app (in a build or a hand\n"
         "install), the built-in defaults. The app reads WEBSOCKET_PORT (default 8080) from its\n"
         "environment only, and starts the service with WEBSOCKET_ENABLED=true, that port and\n"
         "DISABLE_NATIVE_HOTKEYS=true. Its hotkeys are the HOTKEY_* settings the service reads.\n"
         "Window preferences: $XDG_CONFIG_HOME/quorvel/quorvelbot.ini.\n"
         "\n"
         "Exit status:\n"
         "  0  the app was quit (menu, window closed, SIGINT or SIGTERM); --help, --version\n"
         "  1  no X11 display could be opened\n"
         "  2  bad command line\n";
}

std::string ShellUsageErrorText(const std::string& what) {
  return "quorvelbot: " + what + "\nTry 'quorvelbot --help' for more information.\n";
}

}  // namespace shellcore
