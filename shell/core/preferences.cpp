#include "core/preferences.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace shellcore {

bool MemoryStore::GetBool(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second == "true";
}

std::optional<std::string> MemoryStore::GetString(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

WindowOptions RestorePreferences(const PreferenceStore& store) {
  WindowOptions o;
  o.hideInScreenshots = store.Has(kHideInScreenshotsKey) ? store.GetBool(kHideInScreenshotsKey) : true;
  o.alwaysOnTop = store.Has(kAlwaysOnTopKey) ? store.GetBool(kAlwaysOnTopKey) : false;
  return o;
}

namespace {
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
}  // namespace

std::string FormatRect(const Rect& r) {
  return "{{" + number(r.x) + ", " + number(r.y) + "}, {" + number(r.width) + ", " +
         number(r.height) + "}}";
}

std::optional<Rect> ParseRect(const std::string& text) {
  double v[4];
  int found = 0;
  const char* p = text.c_str();
  while (*p != '\0' && found < 4) {
    bool startsNumber = (*p >= '0' && *p <= '9') ||
                        ((*p == '-' || *p == '+' || *p == '.') && p[1] != '\0');
    if (startsNumber) {
      char* end = nullptr;
      double d = std::strtod(p, &end);
      if (end != p) {
        v[found++] = d;
        p = end;
        continue;
      }
    }
    ++p;
  }
  if (found < 4 || !(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
  return Rect{v[0], v[1], v[2], v[3]};
}

Rect RestoredContentRect(const PreferenceStore& store) {
  if (auto saved = store.GetString(kWindowFrameKey)) {
    if (auto r = ParseRect(*saved)) return *r;
  }
  return kDefaultContentRect;
}

double ZoomIn(double current) { return current + kZoomStep; }
double ZoomOut(double current) { return std::max(kMinZoom, current - kZoomStep); }

std::vector<std::string> RequestPermissions(PreferenceStore& store) {
  if (store.GetBool(kHasRequestedPermissionsKey)) {
    return {"✅ Permissions already requested in previous launch"};
  }
  std::vector<std::string> lines = {
      "🔐 First launch - requesting system permissions...",
      "✅ Screen recording already authorized (X11 grants screen capture without a prompt)",
      "✅ Microphone status: authorized (no microphone permission to ask for on this desktop)",
  };
  store.SetBool(kHasRequestedPermissionsKey, true);
  lines.push_back("✅ Accessibility already authorized (X11 delivers global keys without a prompt)");
  return lines;
}

}  // namespace shellcore
