// quorvelbot: the desktop shell. Starts the service beside it as a child, shows its page and
// forwards the global hotkeys.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "core/command_line.h"
#include "core/relay.h"
#include "gtk/app_delegate.h"

int main(int argc, char** argv) {
  // Answered before the display is opened, so --help works anywhere.
  shellcore::ShellCommandLine cli = shellcore::ParseShellCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cli.action) {
    case shellcore::ShellCommandLine::Action::UsageError:
      std::fputs(shellcore::ShellUsageErrorText(cli.error).c_str(), stderr);
      return shellcore::kExitUsage;
    case shellcore::ShellCommandLine::Action::Help:
      std::fputs(shellcore::ShellHelpText().c_str(), stdout);
      return 0;
    case shellcore::ShellCommandLine::Action::Version:
      std::printf("quorvelbot %s (commit %s)\n", base::Version(), base::Commit());
      return 0;
    case shellcore::ShellCommandLine::Action::Run:
      break;
  }
  shellgtk::Options options;
  options.printStatus = cli.printStatus;
  // A closed terminal must not kill the shell (and with it the service) on the next line.
  signal(SIGPIPE, SIG_IGN);
  // Keep-above, the global key hook and the window hints are X11's; under Wayland the shell
  // runs through XWayland.
  gdk_set_allowed_backends("x11");
  g_set_prgname("quorvelbot");
  g_set_application_name("Quorvel");
  // Every argument was ours: the toolkit gets none.
  int gtkArgc = 1;
  if (!gtk_init_check(&gtkArgc, &argv)) {
    shellcore::PrintLine("❌ Cannot open the X11 display (is DISPLAY set?); run the service alone instead");
    return 1;
  }
  // Never destroyed: deferred callbacks and the key hook's thread may still reach it while
  // the process ends.
  auto* delegate = new shellgtk::AppDelegate(options);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer d) -> gboolean {
          static_cast<shellgtk::AppDelegate*>(d)->quit();
          return G_SOURCE_REMOVE;
        },
        delegate);
  }
  delegate->applicationDidFinishLaunching();
  gtk_main();
  return 0;
}
