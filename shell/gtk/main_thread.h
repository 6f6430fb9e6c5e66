#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace shellgtk {

// Runs fn once on the GTK main loop, in the order of the calls; safe from any thread.
inline void OnMainThread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shellgtk
