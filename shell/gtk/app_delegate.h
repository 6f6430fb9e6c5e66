#pragma once

#include <memory>
#include <string>

#include "core/menu.h"
#include "core/preferences.h"
#include "core/status.h"
#include "gtk/backend.h"
#include "gtk/main_window.h"
#include "gtk/menu_bar.h"
#include "gtk/status_poll.h"
#include "gtk/web_view.h"

namespace shellgtk {

struct Options {
  // Prints every status change as it reaches the label, for tests and diagnosis.
  bool printStatus = false;
};

// The shell's one controller. It owns the parts (window, web view, menus, the service child,
// the poll) and ties them together: the launch order, what each menu item does, the window
// options and their preferences, hotkeys to the page, and quitting. Everything here runs on
// the GTK main thread. It lives for the whole process and is never destroyed, so deferred
// callbacks can always reach it.
class AppDelegate {
 public:
  explicit AppDelegate(Options options);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  // Runs shutdown once and ends the main loop.
  void quit();

 private:
  void restorePreferences();
  void requestPermissions();
  void startBackendServer();
  void loadWebPage();
  void onPollDone(bool answered);
  void createMenu();
  void onMenuItem(const shellcore::MenuItem& item);
  void showAbout();
  void toggleAlwaysOnTop();
  void toggleHideInScreenshots();
  void printScreenshotHiding();
  void setupGlobalHotkeys();
  void triggerHotkey(const std::string& name);
  void runPageScript(const std::string& script);
  void applicationWillTerminate();

  std::unique_ptr<shellcore::PreferenceStore> prefs_;
  MainWindow window;
  WebView webView;
  MenuBar menuBar;
  Backend backend;
  StatusPoll connectionCheck;
  shellcore::WindowOptions options_;  // alwaysOnTop, hideInScreenshots
  int websocketPort;
  bool terminated_ = false;
  bool quitRequested_ = false;
};

}  // namespace shellgtk
