#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>

#include "core/menu.h"

namespace shellgtk {

// The GTK form of the main menu model: every item of shellcore::MainMenu() with its
// accelerators (Ctrl+key) and check marks. Activating an item, by mouse or key, calls onItem.
class MenuBar {
 public:
  MenuBar() = default;
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  GtkWidget* build(GtkWindow* window, const shellcore::WindowOptions& options,
                   std::function<void(const shellcore::MenuItem&)> onItem);
  // Shows the check mark of a toggle item without activating it.
  void setCheck(shellcore::MenuAction action, bool on);

 private:
  struct Activation {
    MenuBar* bar;
    const shellcore::MenuItem* item;
  };
  static void onActivate(GtkWidget*, gpointer activation);

  std::function<void(const shellcore::MenuItem&)> onItem_;
  std::map<shellcore::MenuAction, GtkWidget*> checkItems_;
  bool settingCheck_ = false;
};

}  // namespace shellgtk
