#pragma once
// The parts of an X11 capture beyond reading the root window: which rectangle to read
// (SCREENSHOT_AREA), and how to leave the app's own window out of it. Used by capture_x11.cpp
// only; everything runs on that file's connection, under its lock.

#include <xcb/xcb.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "screenshot/capture_area.h"
#include "screenshot/image.h"
#include "screenshot/pixel_format.h"

namespace screenshot::x11 {

using Clock = std::chrono::steady_clock;

// Waits for the reply to `seq` until the deadline (capture_x11.cpp). Null with `err` set on an
// X error, a broken connection or the deadline; the caller frees the reply.
void* WaitReply(xcb_connection_t* c, unsigned int seq, Clock::time_point deadline,
                std::string& err);

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  Box intersect(const Box& o) const;
  bool operator==(const Box&) const = default;
};

// The window the app named as its own in the service's environment (QUORVEL_APP_WINDOW, a
// decimal or 0x-hex X window id), or 0. The app is our parent, so this is its word, not a
// guess; nothing ever looks for the window by its title.
xcb_window_t AppWindowFromEnvironment();

// A shared-memory segment the caller owns, for reading pictures without the socket.
struct Shm {
  uint32_t seg = 0;  // xcb_shm_seg_t, 0 when there is none
  void* addr = nullptr;
  std::size_t size = 0;
};

class Desktop {
 public:
  Desktop(xcb_connection_t* c, xcb_window_t root, xcb_visualid_t rootVisual, int rootDepth);

  // When the app's window is known: asks the server to keep every top-level window's picture
  // off screen (automatic redirection, what a compositing manager does), so what lies under
  // the app's window can be read at any moment without hiding it. Held for as long as this
  // connection lives; a compositing manager started before or after still works (its manual
  // redirection takes precedence over ours). Done once per connection.
  void KeepWindowPictures(Clock::time_point deadline);

  struct Own {
    xcb_window_t frame = 0;  // the app window's top-level ancestor (its frame), 0 when unknown
    Box box;                 // on the root, border included
    bool leaveOut = false;   // shown, and "Hide in Screenshots" on
  };
  // The app's window as it stands now. Its "Hide in Screenshots" flag is the property the app
  // keeps on its window (_QUORVEL_HIDE_IN_SCREENSHOTS, CARDINAL 1 or 0); without it, on.
  Own OwnWindow(Clock::time_point deadline);

  // The rectangle of the root to capture for `area`; the whole root when the area cannot be
  // found (no window manager naming an active window, no RandR monitors).
  Box Area(CaptureArea area, const Box& root, const Own& own, Clock::time_point deadline);

  // Draws `box` of the desktop as it would look without the window `leaveOut`: the root's
  // wallpaper, then every other shown top-level window from its own picture, bottom to top,
  // and writes it into `out` at (dx, dy). False with `err` when the pictures cannot be had.
  bool ComposeWithout(xcb_window_t leaveOut, const Box& box, const PixelFormat& format,
                      const Shm& shm, RGBAImage& out, int dx, int dy,
                      Clock::time_point deadline, std::string& err);

 private:
  xcb_atom_t atom(const char* name, Clock::time_point deadline);
  std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                  Clock::time_point deadline);
  xcb_window_t topLevel(xcb_window_t w, Clock::time_point deadline);
  Box outerBox(xcb_window_t w, Clock::time_point deadline);
  bool renderReady(Clock::time_point deadline);
  uint32_t formatOf(xcb_visualid_t visual, bool* alpha) const;

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_visualid_t rootVisual_;
  int rootDepth_;
  bool redirected_ = false;
  int render_ = -1;  // -1 unknown, 0 absent, 1 ready
  struct VisualFormat {
    xcb_visualid_t visual;
    uint32_t format;
    bool alpha;
  };
  std::vector<VisualFormat> formats_;
};

}  // namespace screenshot::x11
