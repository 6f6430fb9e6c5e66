#include "gtk/menu_bar.h"

namespace shellgtk {

namespace {

void addAccelerator(GtkWidget* widget, GtkAccelGroup* accel, const std::string& key, GtkAccelFlags flags) {
  guint keyval = gdk_keyval_from_name(key.c_str());
  if (keyval != GDK_KEY_VoidSymbol && keyval != 0) {
    gtk_widget_add_accelerator(widget, "activate", accel, keyval, GDK_CONTROL_MASK, flags);
  }
}

}  // namespace

GtkWidget* MenuBar::build(GtkWindow* window, const shellcore::WindowOptions& options,
                          std::function<void(const shellcore::MenuItem&)> onItem) {
  onItem_ = std::move(onItem);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  GtkWidget* bar = gtk_menu_bar_new();

  for (const shellcore::Menu& menu : shellcore::MainMenu()) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);

    for (const shellcore::MenuItem& item : menu.items) {
      if (item.action == shellcore::MenuAction::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      std::optional<bool> check = shellcore::CheckState(item.action, options);
      GtkWidget* widget = check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.key.empty()) addAccelerator(widget, accel, item.key, GTK_ACCEL_VISIBLE);
      for (const auto& key : item.alternateKeys) addAccelerator(widget, accel, key, GtkAccelFlags(0));
      if (!item.tooltip.empty()) gtk_widget_set_tooltip_text(widget, item.tooltip.c_str());
      if (check) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *check);
        checkItems_[item.action] = widget;
      }
      // A check item toggles itself before "activate" reaches us, and setCheck's own changes
      // emit it too: those are marks, not the user's choice, and are not passed on.
      // The item points into the static model, which outlives the menu.
      auto* activation = new Activation{this, &item};
      g_signal_connect_data(widget, check ? "toggled" : "activate", G_CALLBACK(&MenuBar::onActivate), activation,
                            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), widget);
    }
  }
  return bar;
}

void MenuBar::onActivate(GtkWidget*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (!a->bar->settingCheck_) a->bar->onItem_(*a->item);
}

void MenuBar::setCheck(shellcore::MenuAction action, bool on) {
  auto it = checkItems_.find(action);
  if (it == checkItems_.end()) return;
  GtkCheckMenuItem* item = GTK_CHECK_MENU_ITEM(it->second);
  if (gtk_check_menu_item_get_active(item) == on) return;
  settingCheck_ = true;
  gtk_check_menu_item_set_active(item, on);
  settingCheck_ = false;
}

}  // namespace shellgtk
