#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "core/hotkeys.h"
#include "core/preferences.h"
#include "core/status.h"
#include "gtk/child_process.h"

namespace shellgtk {

struct Options {
  // Prints every status change as it reaches the label, for tests and diagnosis.
  bool printStatus = false;
};

// The shell's one controller: window, status strip, web view, menus, the service child and
// its poll, hotkeys. Everything here runs on the GTK main thread; the output relay and the
// key hook run on their own threads and reach this object only through g_idle_add. It lives
// for the whole process and is never destroyed, so deferred callbacks can always reach it.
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
  void createStatusBar();
  void createWebView();
  void startBackendServer();
  void loadWebPage();
  void checkServerConnection();
  void updateStatus(shellcore::Status status);
  void showError(const std::string& title, const std::string& message);
  void createMenu();
  void showAbout();
  void toggleAlwaysOnTop();
  void toggleHideInScreenshots();
  void reload();
  void resetZoom();
  void zoomIn();
  void zoomOut();
  void setupGlobalHotkeys();
  void triggerHotkey(const std::string& name);
  void applicationWillTerminate();

  int runDialog(GtkWidget* dialog);
  void applyStatus(const shellcore::Status& status);
  void startOutputRelay(int fd);
  void onChildExited(int status);
  void onPollDone(SoupMessage* msg, GInputStream* stream, GError* error);
  void onKeyDown(const shellcore::KeyDown& key);
  void showSessionNotice(const std::string& text);
  void setCheck(GtkWidget* item, bool on);
  void printScreenshotHiding();
  // The X window id of the main window (0 off X11), and the hiding flag kept on it.
  unsigned long appWindowId() const;
  void publishScreenshotHiding();

  // GTK and WebKit signal trampolines.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void onToggled(GtkCheckMenuItem*, gpointer self);

  Options options_;
  std::unique_ptr<shellcore::PreferenceStore> prefs_;

  GtkWidget* window = nullptr;
  WebKitWebView* webView = nullptr;
  GtkWidget* statusBar = nullptr;
  GtkWidget* statusLabel = nullptr;
  Child serverProcess;
  bool alwaysOnTop = false;
  bool hideInScreenshots = true;
  int websocketPort = shellcore::kDefaultPort;
  bool isServerRunning = false;
  guint connectionCheckTimer = 0;

  GtkWidget* alwaysOnTopItem_ = nullptr;
  GtkWidget* hideInScreenshotsItem_ = nullptr;
  guint childWatch_ = 0;
  bool childRunning_ = false;
  SoupSession* session_ = nullptr;
  bool loadFailed_ = false;
  bool pageNeedsLoad_ = false;  // the page's load failed before the service answered
  bool warmingUp_ = false;  // the empty warm-up document is loading, not the page
  guint loadWatchdog_ = 0;
  bool terminated_ = false;
  bool quitRequested_ = false;
  std::vector<GtkWidget*> openDialogs_;
  shellcore::Status shownStatus_{shellcore::kInitialStatusText, shellcore::StatusColor::Default};
};

}  // namespace shellgtk
