#include "gtk/app_delegate.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>
#include <algorithm>

#include "core/bridge.h"
#include "core/environment.h"
#include "core/hotkeys.h"
#include "core/relay.h"
#include "desktop/session.h"
#include "gtk/key_file_store.h"
#include "gtk/key_hook.h"
#include "keyboard/bindings.h"
#include "gtk/x11_window.h"

extern char** environ;

namespace shellgtk {

using shellcore::PrintLine;
using shellcore::Status;

namespace {

constexpr guint kPollIntervalSeconds = 2;
constexpr guint kPollTimeoutSeconds = 1;
constexpr guint kPageLoadDelayMs = 3000;
constexpr guint kPageLoadTimeoutSeconds = 30;
constexpr int kStatusBarHeight = 30;

// Runs fn once on the GTK main loop, in the order of the calls.
void onMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = s.str();
  // An .env that is not UTF-8 text is skipped whole, as an unreadable one is.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

shellcore::Environment processEnvironment() {
  shellcore::Environment env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  return env;
}

std::string joinPath(const std::string& dir, const char* name) {
  gchar* p = g_build_filename(dir.c_str(), name, nullptr);
  std::string s = p;
  g_free(p);
  return s;
}

GtkWidget* menuItem(GtkWidget* menu, const char* label, GtkAccelGroup* accel, guint key,
                    std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect_data(
      item, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      action, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

GtkWidget* submenu(GtkWidget* bar, const char* title) {
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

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

int AppDelegate::runDialog(GtkWidget* dialog) {
  // Quit ends every open dialog first: a modal run loop would otherwise keep the app alive
  // after a quit request (SIGTERM, Ctrl+Q) until someone answers it.
  if (terminated_) return GTK_RESPONSE_DELETE_EVENT;
  openDialogs_.push_back(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  openDialogs_.erase(std::find(openDialogs_.begin(), openDialogs_.end(), dialog));
  return response;
}

AppDelegate::AppDelegate(Options options)
    : options_(options), websocketPort(shellcore::PortFromEnvironment(g_getenv("WEBSOCKET_PORT"))) {
  prefs_ = std::make_unique<KeyFileStore>();
}

void AppDelegate::applicationDidFinishLaunching() {
  shellcore::Rect rect = shellcore::RestoredContentRect(*prefs_);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(rect.width), static_cast<int>(rect.height));
  gtk_window_set_title(GTK_WINDOW(window), "🤖 Quorvel");
  gtk_window_set_icon_name(GTK_WINDOW(window), "quorvelbot");
  GdkGeometry hints{};
  hints.min_width = shellcore::kMinWidth;
  hints.min_height = shellcore::kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);

  restorePreferences();

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  createStatusBar();
  createWebView();
  createMenu();

  // Centred on every launch: only the saved size survives, not the origin.
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  printScreenshotHiding();
  publishScreenshotHiding();
  requestPermissions();
  startBackendServer();
  setupGlobalHotkeys();

  connectionCheckTimer = g_timeout_add_seconds(
      kPollIntervalSeconds,
      [](gpointer self) -> gboolean {
        static_cast<AppDelegate*>(self)->checkServerConnection();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void AppDelegate::printScreenshotHiding() {
  // X11 has no sharing type that other programs honour: the service's own captures leave the
  // window out (it reads the flag from the window), other programs' screenshots still show it.
  PrintLine(std::string("🖼️ Screenshot hiding: ") +
            (hideInScreenshots ? "enabled (left out of the service's screenshots)"
                               : "disabled (captured like any window)"));
}

unsigned long AppDelegate::appWindowId() const { return X11WindowId(window); }

void AppDelegate::publishScreenshotHiding() {
  // The service reads the flag from the window itself at each capture, so a toggle counts
  // from the next screenshot on, without a message to the service.
  PublishHideInScreenshots(window, hideInScreenshots);
}

void AppDelegate::restorePreferences() {
  shellcore::WindowOptions o = shellcore::RestorePreferences(*prefs_);
  hideInScreenshots = o.hideInScreenshots;
  alwaysOnTop = o.alwaysOnTop;
  if (alwaysOnTop) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
}

void AppDelegate::requestPermissions() {
  for (const auto& line : shellcore::RequestPermissions(*prefs_)) PrintLine(line);
}

void AppDelegate::createStatusBar() {
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  statusBar = gtk_event_box_new();
  gtk_widget_set_name(statusBar, "status-strip");
  gtk_widget_set_size_request(statusBar, -1, kStatusBarHeight);
  statusLabel = gtk_label_new(shellcore::kInitialStatusText);
  gtk_widget_set_name(statusLabel, "status-label");
  gtk_label_set_xalign(GTK_LABEL(statusLabel), 0.0f);
  gtk_label_set_ellipsize(GTK_LABEL(statusLabel), PANGO_ELLIPSIZE_END);
  gtk_widget_set_margin_start(statusLabel, 10);
  gtk_widget_set_margin_end(statusLabel, 10);
  gtk_container_add(GTK_CONTAINER(statusBar), statusLabel);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "#status-strip { background-color: rgb(242, 242, 242); }\n"
                                  "#status-label { font-size: 11pt; }\n",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_box_pack_start(GTK_BOX(box), statusBar, FALSE, FALSE, 0);
}

void AppDelegate::createWebView() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::consoleLog", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "consoleLog");
  WebKitUserScript* script = webkit_user_script_new(
      shellcore::kConsoleForwardingScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The default context's data store exists only once a view does, so the caches are cleared
  // right after the view is made: still before anything is loaded.
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(webView);
  webkit_website_data_manager_clear(
      data, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE),
      0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
      },
      nullptr);

  WebKitSettings* settings = webkit_web_view_get_settings(webView);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // The page is a plain document. Composited GL rendering cost far more than it gave where GL
  // is software (llvmpipe): measured here, first paint ~10 s after load instead of ~1 s, and
  // the idle web process at 2-6 % CPU and 260 MiB instead of under 1 % and 175 MiB.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  g_signal_connect(webView, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(webView, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(webView, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(webView, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(webView, "script-dialog", G_CALLBACK(onScriptDialog), this);

  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(webView), TRUE, TRUE, 0);
  // An empty document now starts WebKit's web and network processes during the fixed wait,
  // so the real page later meets them ready. It is not reported as the page.
  warmingUp_ = true;
  webkit_web_view_load_uri(webView, "about:blank");
}

void AppDelegate::startBackendServer() {
  PrintLine("");
  PrintLine(std::string(40, '='));
  PrintLine("🚀 startBackendServer() called");
  PrintLine(std::string(40, '='));
  PrintLine("");
  updateStatus(shellcore::StartingNotice());

  std::string bundle = ExecutableDirectory();
  std::string resources = bundle;
  std::string serverPath = joinPath(resources, "quorvel-server");
  std::string envPath = joinPath(resources, ".env");
  PrintLine("📁 App bundle: " + bundle);
  PrintLine("📁 Resources path: " + resources);
  PrintLine("📁 Server path: " + serverPath);
  PrintLine("📁 .env path: " + envPath);

  if (!fileExists(serverPath)) {
    updateStatus(shellcore::BinaryNotFound(serverPath));
    showError("Server binary not found",
              "The server executable quorvel-server is missing from " + resources +
                  ". Please rebuild the application with the server executable included.");
    return;
  }
  if (fileExists(envPath)) {
    PrintLine("✅ .env file found (will be loaded into environment)");
  } else {
    PrintLine("⚠️ Warning: .env file not found at: " + envPath);
  }
  if (::chmod(serverPath.c_str(), 0755) != 0) {
    PrintLine(std::string("⚠️ Warning: Could not set executable permissions: ") + std::strerror(errno));
  }

  PrintLine("⚙️ Creating Process object...");
  PrintLine("⚙️ Process object created: true");
  PrintLine("⚙️ Executable URL set: " + serverPath);
  PrintLine("⚙️ Working directory set: " + resources);
  PrintLine("🚀 Launching server from directory: " + resources);

  shellcore::Environment env =
      shellcore::ChildEnvironment(processEnvironment(), readWholeFile(envPath), websocketPort);
  // Which window is ours, for the service's captures to leave out; only we can say so.
  if (unsigned long xid = appWindowId()) {
    env["QUORVEL_APP_WINDOW"] = std::to_string(xid);
  } else {
    env.erase("QUORVEL_APP_WINDOW");
  }
  PrintLine("🌍 Environment: WEBSOCKET_ENABLED=true, WEBSOCKET_PORT=" + std::to_string(websocketPort) +
            ", DISABLE_NATIVE_HOTKEYS=true");

  PrintLine("🚀 About to call serverProcess?.run()...");
  PrintLine("🚀 Calling run() on process...");
  std::string error;
  if (!SpawnChild(serverPath, resources, env, &serverProcess, &error)) {
    PrintLine("❌ Failed to start server: " + error);
    updateStatus(shellcore::FailedToStart(error));
    showError("Server Start Failed", error);
    return;
  }
  childRunning_ = true;
  startOutputRelay(serverProcess.output);
  childWatch_ = g_child_watch_add(
      serverProcess.pid,
      [](GPid, gint status, gpointer self) { static_cast<AppDelegate*>(self)->onChildExited(status); },
      this);

  PrintLine("✅ run() returned successfully");
  PrintLine("✅ Process is running: true");
  PrintLine("✅ Process ID: " + std::to_string(serverProcess.pid));
  PrintLine("✅ Server process started successfully");
  isServerRunning = true;
  updateStatus(shellcore::WaitingForConnection());

  g_timeout_add(
      kPageLoadDelayMs,
      [](gpointer self) -> gboolean {
        static_cast<AppDelegate*>(self)->loadWebPage();
        return G_SOURCE_REMOVE;
      },
      this);
}

void AppDelegate::startOutputRelay(int fd) {
  // A thread of its own: the child's output is printed even while the main loop sits in a
  // modal dialog, and the relay only prints.
  std::thread([fd] {
    shellcore::OutputRelay relay;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (auto text = relay.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
        PrintLine("🤖 Server: " + *text);
      }
    }
    ::close(fd);
  }).detach();
}

void AppDelegate::onChildExited(int waitStatus) {
  childRunning_ = false;
  childWatch_ = 0;
  g_spawn_close_pid(serverProcess.pid);
  int code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : waitStatus;
  PrintLine("🛑 Server process terminated with exit code: " + std::to_string(code));
  if (code != 0) updateStatus(shellcore::ExitedWithCode(code));
}

void AppDelegate::loadWebPage() {
  warmingUp_ = false;
  pageNeedsLoad_ = false;
  std::string url = shellcore::PageUrl(websocketPort);
  PrintLine("🌐 Loading: " + url);
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  // The caches were cleared at start; these headers also keep any proxy or revalidation
  // from handing back an old page, so a rebuilt page always shows.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Pragma", "no-cache");
  }
  webkit_web_view_load_request(webView, request);
  g_object_unref(request);
  if (loadWatchdog_) g_source_remove(loadWatchdog_);
  loadWatchdog_ = g_timeout_add_seconds(
      kPageLoadTimeoutSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<AppDelegate*>(data);
        self->loadWatchdog_ = 0;
        if (webkit_web_view_is_loading(self->webView)) webkit_web_view_stop_loading(self->webView);
        return G_SOURCE_REMOVE;
      },
      this);
}

void AppDelegate::checkServerConnection() {
  if (!isServerRunning) return;
  if (!session_) {
    session_ = soup_session_new_with_options("timeout", kPollTimeoutSeconds, "idle-timeout", kPollTimeoutSeconds, nullptr);
  }
  std::string url = shellcore::PollUrl(websocketPort);
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) {
    updateStatus(shellcore::NotResponding());
    return;
  }
  g_object_set_data(G_OBJECT(msg), "quorvel-delegate", this);
  soup_session_send_async(
      session_, msg, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* msg = static_cast<SoupMessage*>(data);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        // The session runs on the default main context, so this already is the main thread.
        auto* self = static_cast<AppDelegate*>(g_object_get_data(G_OBJECT(msg), "quorvel-delegate"));
        self->onPollDone(msg, stream, error);
        if (error) g_error_free(error);
        if (stream) {
          // Only the status matters; close without reading the page and without blocking.
          g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
          g_object_unref(stream);
        }
        g_object_unref(msg);
      },
      msg);
}

void AppDelegate::onPollDone(SoupMessage* msg, GInputStream* stream, GError* error) {
  if (!error && stream && soup_message_get_status(msg) == SOUP_STATUS_OK) {
    updateStatus(shellcore::Connected(websocketPort));
    // A service slower than the fixed wait (a slow model list, a slow audio probe) left the
    // view blank: now that it answers, the page is worth asking for again.
    if (pageNeedsLoad_ && !webkit_web_view_is_loading(webView)) {
      PrintLine("🔄 Server is reachable now - loading the page again");
      loadWebPage();
    }
  } else {
    updateStatus(shellcore::NotResponding());
  }
}

void AppDelegate::updateStatus(Status status) {
  // Always deferred, also on the main thread, so texts appear in the order they were set.
  onMainThread([this, status = std::move(status)] { applyStatus(status); });
}

void AppDelegate::applyStatus(const Status& status) {
  if (!statusLabel) return;
  if (options_.printStatus) {
    PrintLine("📊 Status [" + std::string(shellcore::ColorName(status.color)) + "]: " + status.text);
  }
  // The poll repeats the same text every 2 s; setting it again would only cost a relayout.
  if (status == shownStatus_) return;
  shownStatus_ = status;
  const char* hex = shellcore::ColorHex(status.color);
  gchar* markup = hex[0] ? g_markup_printf_escaped("<span foreground=\"%s\">%s</span>", hex, status.text.c_str())
                         : g_markup_escape_text(status.text.c_str(), -1);
  gtk_label_set_markup(GTK_LABEL(statusLabel), markup);
  g_free(markup);
}

void AppDelegate::showError(const std::string& title, const std::string& message) {
  onMainThread([this, title, message] {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    runDialog(dialog);
    gtk_widget_destroy(dialog);
  });
}

void AppDelegate::createMenu() {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  auto act = [](std::function<void()> f) { return new std::function<void()>(std::move(f)); };

  GtkWidget* app = submenu(bar, "Quorvel");
  menuItem(app, "About Quorvel", accel, 0, act([this] { showAbout(); }));
  gtk_menu_shell_append(GTK_MENU_SHELL(app), gtk_separator_menu_item_new());
  alwaysOnTopItem_ = gtk_check_menu_item_new_with_label("Always on Top");
  gtk_widget_add_accelerator(alwaysOnTopItem_, "activate", accel, GDK_KEY_t, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  hideInScreenshotsItem_ = gtk_check_menu_item_new_with_label("Hide in Screenshots");
  gtk_widget_add_accelerator(hideInScreenshotsItem_, "activate", accel, GDK_KEY_h, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  gtk_widget_set_tooltip_text(hideInScreenshotsItem_,
                              "Leaves this window out of the assistant's own screenshots. "
                              "Other programs' screenshots and screen sharing still show it.");
  for (GtkWidget* item : {alwaysOnTopItem_, hideInScreenshotsItem_}) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                   item == alwaysOnTopItem_ ? alwaysOnTop : hideInScreenshots);
    g_signal_connect(item, "toggled", G_CALLBACK(onToggled), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(app), item);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(app), gtk_separator_menu_item_new());
  menuItem(app, "Quit", accel, GDK_KEY_q, act([this] { quit(); }));

  GtkWidget* view = submenu(bar, "View");
  menuItem(view, "Reload", accel, GDK_KEY_r, act([this] { reload(); }));
  menuItem(view, "Actual Size", accel, GDK_KEY_0, act([this] { resetZoom(); }));
  GtkWidget* in = menuItem(view, "Zoom In", accel, GDK_KEY_plus, act([this] { zoomIn(); }));
  // Ctrl+= and the keypad reach Zoom In too: on most layouts "+" itself needs Shift.
  gtk_widget_add_accelerator(in, "activate", accel, GDK_KEY_equal, GDK_CONTROL_MASK, GtkAccelFlags(0));
  gtk_widget_add_accelerator(in, "activate", accel, GDK_KEY_KP_Add, GDK_CONTROL_MASK, GtkAccelFlags(0));
  GtkWidget* out = menuItem(view, "Zoom Out", accel, GDK_KEY_minus, act([this] { zoomOut(); }));
  gtk_widget_add_accelerator(out, "activate", accel, GDK_KEY_KP_Subtract, GDK_CONTROL_MASK, GtkAccelFlags(0));

  GtkWidget* win = submenu(bar, "Window");
  menuItem(win, "Minimize", accel, GDK_KEY_m, act([this] { gtk_window_iconify(GTK_WINDOW(window)); }));
  menuItem(win, "Zoom", accel, 0, act([this] {
             if (gtk_window_is_maximized(GTK_WINDOW(window))) {
               gtk_window_unmaximize(GTK_WINDOW(window));
             } else {
               gtk_window_maximize(GTK_WINDOW(window));
             }
           }));

  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
}

void AppDelegate::onToggled(GtkCheckMenuItem* item, gpointer data) {
  auto* self = static_cast<AppDelegate*>(data);
  bool active = gtk_check_menu_item_get_active(item);
  // setCheck's own changes arrive here too; only a change away from the flag is a toggle.
  if (GTK_WIDGET(item) == self->alwaysOnTopItem_ && active != self->alwaysOnTop) self->toggleAlwaysOnTop();
  if (GTK_WIDGET(item) == self->hideInScreenshotsItem_ && active != self->hideInScreenshots) {
    self->toggleHideInScreenshots();
  }
}

void AppDelegate::setCheck(GtkWidget* item, bool on) {
  if (item && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != on) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on);
  }
}

void AppDelegate::showAbout() {
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "Quorvel");
  gtk_window_set_title(GTK_WINDOW(dialog), "About Quorvel");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           shellcore::AboutText(websocketPort).c_str());
  runDialog(dialog);
  gtk_widget_destroy(dialog);
}

void AppDelegate::toggleAlwaysOnTop() {
  alwaysOnTop = !alwaysOnTop;
  gtk_window_set_keep_above(GTK_WINDOW(window), alwaysOnTop);
  prefs_->SetBool(shellcore::kAlwaysOnTopKey, alwaysOnTop);
  setCheck(alwaysOnTopItem_, alwaysOnTop);
}

void AppDelegate::toggleHideInScreenshots() {
  hideInScreenshots = !hideInScreenshots;
  prefs_->SetBool(shellcore::kHideInScreenshotsKey, hideInScreenshots);
  publishScreenshotHiding();
  setCheck(hideInScreenshotsItem_, hideInScreenshots);
}

void AppDelegate::reload() { webkit_web_view_reload(webView); }
void AppDelegate::resetZoom() { webkit_web_view_set_zoom_level(webView, 1.0); }
void AppDelegate::zoomIn() {
  webkit_web_view_set_zoom_level(webView, shellcore::ZoomIn(webkit_web_view_get_zoom_level(webView)));
}
void AppDelegate::zoomOut() {
  webkit_web_view_set_zoom_level(webView, shellcore::ZoomOut(webkit_web_view_get_zoom_level(webView)));
}

void AppDelegate::setupGlobalHotkeys() {
  // The keys are read from what the child is started with, so the page (which the service
  // fills from the same settings) shows the keys that work here.
  std::string envPath = joinPath(ExecutableDirectory(), ".env");
  shellcore::Environment env = shellcore::ChildEnvironment(processEnvironment(), readWholeFile(envPath), websocketPort);
  shellcore::UseBindings(keyboard::ResolveBindings([&env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }));
  std::string error = StartKeyHook([this](shellcore::KeyDown key) {
    // The hook's thread: the page and the window belong to the main thread.
    onMainThread([this, key = std::move(key)] { onKeyDown(key); });
  });
  auto session = quorvel::desktop::DetectSession();
  std::string kind = quorvel::desktop::SessionKindName(session.kind);
  for (const auto& line : shellcore::SetupLines(error, shellcore::SessionNotice(kind, session.evidence))) {
    PrintLine(line);
  }
  showSessionNotice(shellcore::SessionStatusNotice(kind));
}

void AppDelegate::showSessionNotice(const std::string& text) {
  // A label of its own at the strip's right end: the poll rewrites the status text every 2 s,
  // and this must stay in view, shown once.
  if (text.empty() || !statusBar) return;
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, "session-notice");
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_widget_set_tooltip_text(label, text.c_str());
  gtk_widget_set_margin_end(label, 10);
  GtkWidget* inner = gtk_bin_get_child(GTK_BIN(statusBar));
  if (inner == statusLabel) {
    g_object_ref(statusLabel);
    gtk_container_remove(GTK_CONTAINER(statusBar), statusLabel);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row), statusLabel, TRUE, TRUE, 0);
    g_object_unref(statusLabel);
    gtk_container_add(GTK_CONTAINER(statusBar), row);
    inner = row;
  }
  gtk_box_pack_end(GTK_BOX(inner), label, FALSE, FALSE, 0);
  gtk_widget_show_all(statusBar);
  if (options_.printStatus) PrintLine("📊 Notice: " + text);
}

void AppDelegate::onKeyDown(const shellcore::KeyDown& key) {
  bool inside = window && gtk_window_is_active(GTK_WINDOW(window));
  shellcore::KeyOutcome outcome = shellcore::HandleKeyDown(key, inside);
  for (const auto& line : outcome.lines) PrintLine(line);
  if (outcome.hotkey) triggerHotkey(*outcome.hotkey);
}

void AppDelegate::triggerHotkey(const std::string& name) {
  PrintLine("📤 Triggering hotkey via WebSocket: " + name);
  std::string script = shellcore::HotkeyScript(name);
  auto* heapName = new std::string(name);
  webkit_web_view_evaluate_javascript(
      webView, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> name(static_cast<std::string*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          PrintLine("❌ Error triggering hotkey: " + std::string(error->message));
          g_error_free(error);
        } else {
          PrintLine("✅ Hotkey " + *name + " sent successfully");
        }
        if (value) g_object_unref(value);
      },
      heapName);
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  if (window) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    prefs_->SetString(shellcore::kWindowFrameKey, shellcore::FormatRect({double(x), double(y), double(w), double(h)}));
  }
  if (connectionCheckTimer) {
    g_source_remove(connectionCheckTimer);
    connectionCheckTimer = 0;
  }
  if (childRunning_) {
    pid_t pid = serverProcess.pid;
    PrintLine("🛑 Stopping server (PID " + std::to_string(pid) + ")...");
    ::kill(pid, SIGTERM);
    // The main loop ends now, so the wait moves to a thread of its own; the shell's exit may
    // come first, and the child still ends through its parent-death signal.
    if (childWatch_) g_source_remove(childWatch_);
    childWatch_ = 0;
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      PrintLine("✅ Server stopped");
    }).detach();
  }
}

void AppDelegate::quit() {
  applicationWillTerminate();
  for (GtkWidget* dialog : std::vector<GtkWidget*>(openDialogs_)) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  }
  if (!quitRequested_) {
    quitRequested_ = true;
    gtk_main_quit();
  }
}

gboolean AppDelegate::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window quits the application, which stops the service.
  static_cast<AppDelegate*>(self)->quit();
  return TRUE;
}

void AppDelegate::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* body = webkit_javascript_result_get_js_value(result);
  if (!body || !jsc_value_is_object(body) || jsc_value_is_array(body) || jsc_value_is_function(body)) return;
  if (auto line = shellcore::ConsoleLine(stringMember(body, "type"), stringMember(body, "message"))) {
    PrintLine(*line);
  }
}

void AppDelegate::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<AppDelegate*>(data);
  if (self->warmingUp_) return;
  if (event == WEBKIT_LOAD_STARTED) self->loadFailed_ = false;
  if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) PrintLine("✅ Page loaded successfully");
}

gboolean AppDelegate::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
  auto* self = static_cast<AppDelegate*>(data);
  if (self->warmingUp_) return TRUE;
  self->loadFailed_ = true;
  // Only a page that never arrived is asked for again; a page that loaded stays as it is.
  if (event != WEBKIT_LOAD_COMMITTED) self->pageNeedsLoad_ = true;
  std::string description = error ? error->message : "unknown error";
  if (event == WEBKIT_LOAD_COMMITTED) {
    PrintLine("❌ Page load failed: " + description);
    self->updateStatus(shellcore::FailedToLoadPage(description));
  } else {
    PrintLine("❌ Provisional navigation failed: " + description);
    self->updateStatus(shellcore::FailedToConnect(description));
  }
  return TRUE;  // no error page: the view stays as it was
}

gboolean AppDelegate::onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  // Links with a target of a new window arrive here rather than as a request for a view.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  onCreate(view, webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)),
           self);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* AppDelegate::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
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

gboolean AppDelegate::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<AppDelegate*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window), GTK_DIALOG_MODAL,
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
  int response = self->runDialog(box);
  bool ok = response == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
  if (entry && ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  gtk_widget_destroy(box);
  return TRUE;
}

}  // namespace shellgtk
