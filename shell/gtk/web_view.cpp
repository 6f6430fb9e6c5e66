#include "gtk/web_view.h"

#include <libsoup/soup.h>

#include <memory>

#include "core/bridge.h"
#include "core/preferences.h"
#include "core/relay.h"

namespace shellgtk {

using shellcore::PrintLine;

namespace {

constexpr guint kPageLoadTimeoutSeconds = 30;

std::optional<std::string> stringMember(JSCValue* obj, const char* name) {
  if (!jsc_value_object_has_property(obj, name)) return std::nullopt;
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

}  // namespace

void WebView::create() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::consoleLog", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "consoleLog");
  WebKitUserScript* script = webkit_user_script_new(
      shellcore::kConsoleForwardingScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The default context's data store exists only once a view does, so the caches are cleared
  // right after the view is made: still before anything is loaded.
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view_);
  webkit_website_data_manager_clear(
      data, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE),
      0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
      },
      nullptr);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // The page is a plain document. Composited GL rendering cost far more than it gave where GL
  // is software (llvmpipe): measured here, first paint ~10 s after load instead of ~1 s, and
  // the idle web process at 2-6 % CPU and 260 MiB instead of under 1 % and 175 MiB.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);

  window_.addContent(GTK_WIDGET(view_));
  // The keyboard goes to the page from the start, as the page puts it in its question field:
  // a user can type a question as soon as the window shows.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // An empty document now starts WebKit's web and network processes during the fixed wait,
  // so the real page later meets them ready. It is not reported as the page.
  page_.WarmUp();
  webkit_web_view_load_uri(view_, "about:blank");
}

void WebView::load(const std::string& url) {
  url_ = url;
  page_.Requested();
  PrintLine("🌐 Loading: " + url);
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  // The caches were cleared at start; these headers also keep any proxy or revalidation
  // from handing back an old page, so a rebuilt page always shows.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Pragma", "no-cache");
  }
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
  if (loadWatchdog_) g_source_remove(loadWatchdog_);
  loadWatchdog_ = g_timeout_add_seconds(
      kPageLoadTimeoutSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebView*>(data);
        self->loadWatchdog_ = 0;
        if (webkit_web_view_is_loading(self->view_)) webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebView::serviceAnswered() {
  // A service slower than the fixed wait (a slow model list, a slow audio probe) left the
  // view blank: now that it answers, the page is worth asking for again.
  if (page_.ShouldRequestOnAnswer(webkit_web_view_is_loading(view_))) {
    PrintLine("🔄 Server is reachable now - loading the page again");
    load(url_);
  }
}

void WebView::reload() { webkit_web_view_reload(view_); }
void WebView::resetZoom() { webkit_web_view_set_zoom_level(view_, 1.0); }
void WebView::zoomIn() { webkit_web_view_set_zoom_level(view_, shellcore::ZoomIn(webkit_web_view_get_zoom_level(view_))); }
void WebView::zoomOut() {
  webkit_web_view_set_zoom_level(view_, shellcore::ZoomOut(webkit_web_view_get_zoom_level(view_)));
}

void WebView::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> message;
        if (error) {
          message = error->message;
          g_error_free(error);
        }
        if (value) g_object_unref(value);
        (*done)(std::move(message));
      },
      new Done(std::move(done)));
}

void WebView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* body = webkit_javascript_result_get_js_value(result);
  if (!body || !jsc_value_is_object(body) || jsc_value_is_array(body) || jsc_value_is_function(body)) return;
  if (auto line = shellcore::ConsoleLine(stringMember(body, "type"), stringMember(body, "message"))) {
    PrintLine(*line);
  }
}

void WebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->page_.Started();
  if (event == WEBKIT_LOAD_FINISHED && self->page_.Finished()) PrintLine("✅ Page loaded successfully");
}

gboolean WebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  std::string description = error ? error->message : "unknown error";
  if (auto failure = self->page_.Failed(event == WEBKIT_LOAD_COMMITTED, description)) {
    PrintLine(failure->line);
    self->window_.updateStatus(failure->status);
  }
  return TRUE;  // no error page: the view stays as it was
}

gboolean WebView::onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
  // Links with a target of a new window arrive here rather than as a request for a view.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  onCreate(view, webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)),
           self);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* WebView::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !*uri) return nullptr;
  std::string url = uri;
  PrintLine("🌐 Opening URL in browser: " + url);
  if (!shellcore::MayOpenExternally(url)) {
    PrintLine("⚠️ Not opened: only http, https and mailto links go to the default browser");
    return nullptr;
  }
  // GIO hands the URL to the desktop's default handler as one argument; no shell sees it.
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          PrintLine("❌ Could not open URL in browser: " + std::string(error->message));
          g_error_free(error);
        }
      },
      nullptr);
  return nullptr;
}

gboolean WebView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(self->window_.gtkWindow(), GTK_DIALOG_MODAL,
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                          "Quorvel");
  gtk_window_set_title(GTK_WINDOW(box), "Quorvel");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", webkit_script_dialog_get_message(dialog));
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_widget_set_size_request(entry, 300, 24);
    const char* def = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), def ? def : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  int response = self->window_.runDialog(box);
  bool ok = response == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
  if (entry && ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(box);
  return TRUE;
}

}  // namespace shellgtk
