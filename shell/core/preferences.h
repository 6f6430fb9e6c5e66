#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace shellcore {

inline constexpr const char* kWindowFrameKey = "windowFrame";
inline constexpr const char* kAlwaysOnTopKey = "alwaysOnTop";
inline constexpr const char* kHideInScreenshotsKey = "hideInScreenshots";
inline constexpr const char* kHasRequestedPermissionsKey = "hasRequestedPermissions";

// The shell's user defaults. A key is absent only when nothing at all is stored under it: a
// stored false (or an unreadable value, which reads as false) is honoured as present.
class PreferenceStore {
 public:
  virtual ~PreferenceStore() = default;
  virtual bool Has(const std::string& key) const = 0;
  virtual bool GetBool(const std::string& key) const = 0;  // false when absent or unreadable
  virtual std::optional<std::string> GetString(const std::string& key) const = 0;
  // Each write is stored at once, so a crash loses nothing already toggled.
  virtual void SetBool(const std::string& key, bool value) = 0;
  virtual void SetString(const std::string& key, const std::string& value) = 0;
};

// An in-memory store, for tests and for running without a writable configuration folder.
class MemoryStore : public PreferenceStore {
 public:
  bool Has(const std::string& key) const override { return values_.count(key) != 0; }
  bool GetBool(const std::string& key) const override;
  std::optional<std::string> GetString(const std::string& key) const override;
  void SetBool(const std::string& key, bool value) override { values_[key] = value ? "true" : "false"; }
  void SetString(const std::string& key, const std::string& value) override { values_[key] = value; }

 private:
  std::map<std::string, std::string> values_;
};

struct WindowOptions {
  bool alwaysOnTop = false;
  bool hideInScreenshots = true;
};

WindowOptions RestorePreferences(const PreferenceStore& store);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr Rect kDefaultContentRect{100, 100, 900, 750};
inline constexpr int kMinWidth = 400;
inline constexpr int kMinHeight = 350;

// The rectangle text form "{{x, y}, {w, h}}".
std::string FormatRect(const Rect& r);
// Reads the first four numbers of the text, as the rectangle text form is read leniently.
// A text without four numbers or with a size that is not positive gives no rectangle, so a
// damaged preference cannot shrink the window to nothing.
std::optional<Rect> ParseRect(const std::string& text);
// The saved frame's size (when usable), else the default content rectangle.
Rect RestoredContentRect(const PreferenceStore& store);

inline constexpr double kMinZoom = 0.5;
inline constexpr double kZoomStep = 0.1;
double ZoomIn(double current);   // no upper limit
double ZoomOut(double current);  // never below kMinZoom

// The first-launch permission flow on a desktop that asks for nothing: the lines to print,
// and the flag stored once the requests count as issued.
std::vector<std::string> RequestPermissions(PreferenceStore& store);

}  // namespace shellcore
