// quorvelbot: the desktop shell. Starts the service beside it as a child, shows its page and
// forwards the global hotkeys.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstring>

#include "core/relay.h"
#include "gtk/app_delegate.h"

int main(int argc, char** argv) {
  shellgtk::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-status") == 0) options.printStatus = true;
  }
  // A closed terminal must not kill the shell (and with it the service) on the next line.
  signal(SIGPIPE, SIG_IGN);
  // Keep-above, the global key hook and the window hints are X11's; under Wayland the shell
  // runs through XWayland.
  gdk_set_allowed_backends("x11");
  g_set_prgname("quorvelbot");
  g_set_application_name("Quorvel");
  if (!gtk_init_check(&argc, &argv)) {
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
