#include "main/cli.h"

#include "base/options.h"
#include "keyboard/bindings.h"

namespace app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  base::ParsedArgs parsed = base::ParseOptions(
      args, {{"--help", "-h"}, {"--version", "-V"}, {"--trigger", "", true}});
  if (!parsed.Error.empty()) return {CommandLine::Action::UsageError, parsed.Error};
  if (parsed.Has("--help")) return {CommandLine::Action::Help, ""};
  if (parsed.Has("--version")) return {CommandLine::Action::Version, ""};
  CommandLine out;
  for (const auto& option : parsed.Options) {
    if (out.action == CommandLine::Action::Trigger) {
      return {CommandLine::Action::UsageError, "option '--trigger' given more than once"};
    }
    out = {CommandLine::Action::Trigger, option.Value};
  }
  return out;
}

std::string HelpText() {
  std::string names;
  for (const auto& [name, key] : keyboard::DefaultKeys()) names += (names.empty() ? "" : " ") + name;
  return "Usage: quorvel-server [--trigger NAME | --help | --version]\n"
         "\n"
         "The QuorvelBot service: answers interview questions typed on its console, asked in\n"
         "its page (http://localhost:8080 unless WEBSOCKET_PORT says otherwise) or started by\n"
         "a hotkey, with an OpenAI-compatible model. Without options it runs until SIGINT\n"
         "(Ctrl+C) or SIGTERM. The desktop app quorvelbot starts it by itself.\n"
         "\n"
         "Options:\n"
         "  --trigger NAME  press hotkey NAME in the running service and exit, for the\n"
         "                  desktop's own keyboard shortcuts; NAME is one of:\n"
         "                  " + names + "\n"
         "  -h, --help      print this help and exit\n"
         "  -V, --version   print the version and the commit and exit\n"
         "\n"
         "Configuration (OPENAI_API_KEY, OPENAI_MODEL, WEBSOCKET_PORT, HOTKEY_*, ...), the\n"
         "first place that sets a key wins:\n"
         "  1. the environment\n"
         "  2. $XDG_CONFIG_HOME/quorvel/settings.env (~/.config/quorvel/settings.env)\n"
         "  3. .env in the working directory\n"
         "  4. the built-in defaults\n"
         "History: $XDG_DATA_HOME/quorvel/history.db (~/.local/share/quorvel/history.db).\n"
         "\n"
         "Exit status:\n"
         "  0  ended by SIGINT or SIGTERM; --help and --version\n"
         "  1  start-up failed (for example the sound system could not be initialised);\n"
         "     a missing or rejected key is not fatal: the page asks for one\n"
         "  2  bad command line\n"
         "  With --trigger: 0 the service took the name, 2 unknown name, 3 no service runs.\n";
}

std::string UsageErrorText(const std::string& what) {
  return "quorvel-server: " + what + "\nTry 'quorvel-server --help' for more information.\n";
}

}  // namespace app
