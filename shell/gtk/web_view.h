#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "core/page_load.h"
#include "gtk/main_window.h"

namespace shellgtk {

// The web view that shows the service's page: its settings, the console bridge, links that
// open in the default browser, the page's native dialogs, and the page's loads.
class WebView {
 public:
  explicit WebView(MainWindow& window) : window_(window) {}
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Builds the view into the window and starts the web engine on an empty document.
  void create();
  // Requests the page; a load that hangs is stopped after 30 s.
  void load(const std::string& url);
  // The poll found the service answering: a page that never arrived is requested again.
  void serviceAnswered();

  void reload();
  void resetZoom();
  void zoomIn();
  void zoomOut();

  // Evaluates script in the page; done gets the error's text, or none when it ran.
  void evaluate(const std::string& script, std::function<void(std::optional<std::string> error)> done);

 private:
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);

  MainWindow& window_;
  WebKitWebView* view_ = nullptr;
  shellcore::PageLoad page_;
  std::string url_;
  guint loadWatchdog_ = 0;
};

}  // namespace shellgtk
