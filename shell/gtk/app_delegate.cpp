#include "gtk/app_delegate.h"

#include <gtk/gtk.h>

#include "core/bridge.h"
#include "core/environment.h"
#include "core/hotkeys.h"
#include "core/relay.h"
#include "gtk/global_keys.h"
#include "gtk/key_file_store.h"

namespace shellgtk {

using shellcore::MenuAction;
using shellcore::PrintLine;

namespace {

constexpr guint kPageLoadDelayMs = 3000;

}  // namespace

AppDelegate::AppDelegate(Options options)
    : prefs_(std::make_unique<KeyFileStore>()),
      window(options.printStatus),
      webView(window),
      backend(window),
      websocketPort(shellcore::PortFromEnvironment(g_getenv("WEBSOCKET_PORT"))) {}

void AppDelegate::applicationDidFinishLaunching() {
  window.create(shellcore::RestoredContentRect(*prefs_), [this] { quit(); });
  restorePreferences();
  webView.create();
  createMenu();
  window.show();

  printScreenshotHiding();
  window.publishScreenshotHiding(options_.hideInScreenshots);
  requestPermissions();
  startBackendServer();
  setupGlobalHotkeys();

  connectionCheck.start(
      shellcore::PollUrl(websocketPort), [this] { return backend.isServerRunning(); },
      [this](bool answered) { onPollDone(answered); });
}

void AppDelegate::restorePreferences() {
  options_ = shellcore::RestorePreferences(*prefs_);
  if (options_.alwaysOnTop) window.setKeepAbove(true);
}

void AppDelegate::requestPermissions() {
  for (const auto& line : shellcore::RequestPermissions(*prefs_)) PrintLine(line);
}

void AppDelegate::startBackendServer() {
  if (!backend.start(websocketPort)) return;
  g_timeout_add(
      kPageLoadDelayMs,
      [](gpointer self) -> gboolean {
        static_cast<AppDelegate*>(self)->loadWebPage();
        return G_SOURCE_REMOVE;
      },
      this);
}

void AppDelegate::loadWebPage() { webView.load(shellcore::PageUrl(websocketPort)); }

void AppDelegate::onPollDone(bool answered) {
  window.updateStatus(shellcore::WithListening(shellcore::PollResult(answered, websocketPort), backend.listening()));
  if (answered) webView.serviceAnswered();
}

void AppDelegate::createMenu() {
  window.addMenuBar(menuBar.build(window.gtkWindow(), options_,
                                  [this](const shellcore::MenuItem& item) { onMenuItem(item); }));
}

void AppDelegate::onMenuItem(const shellcore::MenuItem& item) {
  switch (item.action) {
    case MenuAction::ShowAbout: showAbout(); break;
    case MenuAction::ToggleAlwaysOnTop: toggleAlwaysOnTop(); break;
    case MenuAction::ToggleHideInScreenshots: toggleHideInScreenshots(); break;
    case MenuAction::Quit: quit(); break;
    case MenuAction::Reload: webView.reload(); break;
    case MenuAction::ResetZoom: webView.resetZoom(); break;
    case MenuAction::ZoomIn: webView.zoomIn(); break;
    case MenuAction::ZoomOut: webView.zoomOut(); break;
    case MenuAction::Minimize: window.iconify(); break;
    case MenuAction::ZoomWindow: window.toggleMaximized(); break;
    case MenuAction::Hotkey: triggerHotkey(item.argument); break;
    case MenuAction::PageScript: runPageScript(item.argument); break;
    case MenuAction::Separator: break;
  }
}

void AppDelegate::showAbout() {
  GtkWidget* dialog = gtk_message_dialog_new(window.gtkWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "Quorvel");
  gtk_window_set_title(GTK_WINDOW(dialog), "About Quorvel");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           shellcore::AboutText(websocketPort).c_str());
  window.runDialog(dialog);
  gtk_widget_destroy(dialog);
}

void AppDelegate::toggleAlwaysOnTop() {
  options_.alwaysOnTop = !options_.alwaysOnTop;
  window.setKeepAbove(options_.alwaysOnTop);
  prefs_->SetBool(shellcore::kAlwaysOnTopKey, options_.alwaysOnTop);
  menuBar.setCheck(MenuAction::ToggleAlwaysOnTop, options_.alwaysOnTop);
}

void AppDelegate::toggleHideInScreenshots() {
  options_.hideInScreenshots = !options_.hideInScreenshots;
  prefs_->SetBool(shellcore::kHideInScreenshotsKey, options_.hideInScreenshots);
  window.publishScreenshotHiding(options_.hideInScreenshots);
  menuBar.setCheck(MenuAction::ToggleHideInScreenshots, options_.hideInScreenshots);
}

void AppDelegate::printScreenshotHiding() {
  // X11 has no sharing type that other programs honour: the service's own captures leave the
  // window out (it reads the flag from the window), other programs' screenshots still show it.
  PrintLine(std::string("🖼️ Screenshot hiding: ") +
            (options_.hideInScreenshots ? "enabled (left out of the service's screenshots)"
                                        : "disabled (captured like any window)"));
}

void AppDelegate::setupGlobalHotkeys() {
  std::string notice = SetupGlobalHotkeys(
      ServiceEnvironment(websocketPort), [this] { return window.isActive(); },
      [this](const std::string& name) { triggerHotkey(name); });
  window.showNotice(notice);
}

void AppDelegate::triggerHotkey(const std::string& name) {
  PrintLine("📤 Triggering hotkey via WebSocket: " + name);
  webView.evaluate(shellcore::HotkeyScript(name), [name](std::optional<std::string> error) {
    if (error) {
      PrintLine("❌ Error triggering hotkey: " + *error);
    } else {
      PrintLine("✅ Hotkey " + name + " sent successfully");
    }
  });
}

void AppDelegate::runPageScript(const std::string& script) {
  webView.evaluate(script, [](std::optional<std::string> error) {
    if (error) PrintLine("❌ Error running the page's command: " + *error);
  });
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  prefs_->SetString(shellcore::kWindowFrameKey, shellcore::FormatRect(window.frame()));
  connectionCheck.stop();
  backend.stop();
}

void AppDelegate::quit() {
  applicationWillTerminate();
  window.closeDialogs();
  if (!quitRequested_) {
    quitRequested_ = true;
    gtk_main_quit();
  }
}

}  // namespace shellgtk
