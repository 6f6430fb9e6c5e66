#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "window/window.h"

namespace window {
namespace {

// In show order. The names are the browsers' application classes on Linux desktops and their
// process names elsewhere, compared in lower case.
constexpr std::array<std::string_view, 8> kBrowsers = {
    "google-chrome", "chrome", "chromium", "chromium-browser",
    "safari",        "firefox", "microsoft-edge", "edge"};
// Where each entry sits in the order: the two Chromium spellings are one browser.
constexpr std::array<int, 8> kRank = {0, 1, 2, 2, 3, 4, 5, 6};

}  // namespace

int BrowserRank(std::string_view applicationClass) {
  std::string lower(applicationClass);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The process names the other platform reports ("Google Chrome", "Microsoft Edge").
  std::replace(lower.begin(), lower.end(), ' ', '-');
  for (std::size_t i = 0; i < kBrowsers.size(); ++i) {
    std::string_view name = kBrowsers[i];
    if (lower == name) return kRank[i];
    if (lower.size() > name.size() && lower.compare(0, name.size(), name) == 0 &&
        lower[name.size()] == '-')
      return kRank[i];
  }
  return -1;
}

}  // namespace window
