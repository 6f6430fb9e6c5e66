#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quorvel::desktop {

std::vector<std::string> XMonitorNames(const std::string& display) {
  std::vector<std::string> names;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return names;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
    auto* reply = xcb_randr_get_monitors_reply(
        c, xcb_randr_get_monitors(c, it.data->root, 1), nullptr);
    if (reply == nullptr) continue;  // no RandR 1.5: an old plain X server
    for (auto m = xcb_randr_get_monitors_monitors_iterator(reply); m.rem;
         xcb_randr_monitor_info_next(&m)) {
      auto* atom = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, m.data->name), nullptr);
      if (atom == nullptr) continue;
      names.emplace_back(xcb_get_atom_name_name(atom), xcb_get_atom_name_name_length(atom));
      free(atom);
    }
    free(reply);
  }
  xcb_disconnect(c);
  return names;
}

}  // namespace quorvel::desktop
