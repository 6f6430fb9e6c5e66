#include "gtk/main_window.h"

#include <algorithm>

#include "core/relay.h"
#include "gtk/main_thread.h"
#include "gtk/x11_window.h"

namespace shellgtk {

using shellcore::PrintLine;

namespace {

constexpr int kStatusBarHeight = 30;

}  // namespace

void MainWindow::create(const shellcore::Rect& rect, std::function<void()> onClose) {
  onClose_ = std::move(onClose);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(rect.width), static_cast<int>(rect.height));
  gtk_window_set_title(GTK_WINDOW(window_), "🤖 Quorvel");
  gtk_window_set_icon_name(GTK_WINDOW(window_), "quorvelbot");
  GdkGeometry hints{};
  hints.min_width = shellcore::kMinWidth;
  hints.min_height = shellcore::kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     // Closing the window quits the application, which stops the service.
                     static_cast<MainWindow*>(self)->onClose_();
                     return TRUE;
                   }),
                   this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  statusBar_ = gtk_event_box_new();
  gtk_widget_set_name(statusBar_, "status-strip");
  gtk_widget_set_size_request(statusBar_, -1, kStatusBarHeight);
  statusLabel_ = gtk_label_new(shellcore::kInitialStatusText);
  gtk_widget_set_name(statusLabel_, "status-label");
  gtk_label_set_xalign(GTK_LABEL(statusLabel_), 0.0f);
  gtk_label_set_ellipsize(GTK_LABEL(statusLabel_), PANGO_ELLIPSIZE_END);
  gtk_widget_set_margin_start(statusLabel_, 10);
  gtk_widget_set_margin_end(statusLabel_, 10);
  gtk_container_add(GTK_CONTAINER(statusBar_), statusLabel_);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "#status-strip { background-color: rgb(242, 242, 242); }\n"
                                  "#status-label { font-size: 11pt; }\n",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_box_pack_start(GTK_BOX(box_), statusBar_, FALSE, FALSE, 0);
}

void MainWindow::addContent(GtkWidget* widget) { gtk_box_pack_start(GTK_BOX(box_), widget, TRUE, TRUE, 0); }

void MainWindow::addMenuBar(GtkWidget* bar) {
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
}

void MainWindow::show() {
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool MainWindow::isActive() const { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }

shellcore::Rect MainWindow::frame() const {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {double(x), double(y), double(w), double(h)};
}

void MainWindow::setKeepAbove(bool on) { gtk_window_set_keep_above(GTK_WINDOW(window_), on); }
void MainWindow::iconify() { gtk_window_iconify(GTK_WINDOW(window_)); }

void MainWindow::toggleMaximized() {
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

unsigned long MainWindow::appWindowId() const { return X11WindowId(window_); }

void MainWindow::publishScreenshotHiding(bool hide) {
  // The service reads the flag from the window itself at each capture, so a toggle counts
  // from the next screenshot on, without a message to the service.
  PublishHideInScreenshots(window_, hide);
}

void MainWindow::updateStatus(shellcore::Status status) {
  OnMainThread([this, status = std::move(status)] { applyStatus(status); });
}

void MainWindow::applyStatus(const shellcore::Status& status) {
  if (!statusLabel_) return;
  if (printStatus_) {
    PrintLine("📊 Status [" + std::string(shellcore::ColorName(status.color)) + "]: " + status.text);
  }
  // The poll repeats the same text every 2 s; setting it again would only cost a relayout.
  if (status == shownStatus_) return;
  shownStatus_ = status;
  const char* hex = shellcore::ColorHex(status.color);
  gchar* markup = hex[0] ? g_markup_printf_escaped("<span foreground=\"%s\">%s</span>", hex, status.text.c_str())
                         : g_markup_escape_text(status.text.c_str(), -1);
  gtk_label_set_markup(GTK_LABEL(statusLabel_), markup);
  g_free(markup);
}

void MainWindow::showError(const std::string& title, const std::string& message) {
  OnMainThread([this, title, message] {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    runDialog(dialog);
    gtk_widget_destroy(dialog);
  });
}

void MainWindow::showNotice(const std::string& text) {
  // A label of its own: the poll rewrites the status text every 2 s, and this must stay in
  // view, shown once.
  if (text.empty() || !statusBar_) return;
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, "session-notice");
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_widget_set_tooltip_text(label, text.c_str());
  gtk_widget_set_margin_end(label, 10);
  GtkWidget* inner = gtk_bin_get_child(GTK_BIN(statusBar_));
  if (inner == statusLabel_) {
    g_object_ref(statusLabel_);
    gtk_container_remove(GTK_CONTAINER(statusBar_), statusLabel_);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(row), statusLabel_, TRUE, TRUE, 0);
    g_object_unref(statusLabel_);
    gtk_container_add(GTK_CONTAINER(statusBar_), row);
    inner = row;
  }
  gtk_box_pack_end(GTK_BOX(inner), label, FALSE, FALSE, 0);
  gtk_widget_show_all(statusBar_);
  if (printStatus_) PrintLine("📊 Notice: " + text);
}

int MainWindow::runDialog(GtkWidget* dialog) {
  if (closing_) return GTK_RESPONSE_DELETE_EVENT;
  openDialogs_.push_back(dialog);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  openDialogs_.erase(std::find(openDialogs_.begin(), openDialogs_.end(), dialog));
  return response;
}

void MainWindow::closeDialogs() {
  closing_ = true;
  for (GtkWidget* dialog : std::vector<GtkWidget*>(openDialogs_)) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  }
}

}  // namespace shellgtk
