// The portal's Response signal, read apart from the exchange so that its parsing can be
// checked on any bytes: the signal comes from the bus, where any program may send one.
#include <gio/gio.h>

#include "screenshot/capture_platform.h"

namespace screenshot {

std::optional<PortalAnswer> ReadPortalAnswer(GVariant* params) {
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
    return std::nullopt;
  }
  PortalAnswer a;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &a.code, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri)) a.uri = uri;
  g_variant_unref(results);
  return a;
}

}  // namespace screenshot
