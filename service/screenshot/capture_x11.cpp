// Full-desktop capture on X11: the root window of $DISPLAY, which spans every screen of the
// display. XCB rather than Xlib because Xlib ends the whole process when the server goes away
// mid-request; XCB reports a broken connection as an error value.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <poll.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"
#include "screenshot/capture.h"
#include "screenshot/pixel_format.h"

namespace screenshot {
namespace {

using Clock = std::chrono::steady_clock;

// A server that is alive but does not answer (stopped, or wedged) must not hold the task
// processor for ever; a whole-desktop image takes well under a second even at 8K.
constexpr std::chrono::seconds kReplyDeadline{10};

struct Conn {
  xcb_connection_t* c = nullptr;
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
};

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// Waits for the reply to `seq` until the deadline. Null with `err` set on an X error, a broken
// connection or the deadline.
void* waitReply(xcb_connection_t* c, unsigned int seq, Clock::time_point deadline,
                std::string& err) {
  xcb_flush(c);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* e = nullptr;
    if (xcb_poll_for_reply(c, seq, &reply, &e)) {
      if (reply) return reply;
      if (e) {
        err = base::Sprintf("X error %d", e->error_code);
        std::free(e);
      } else {
        err = "connection lost";
      }
      return nullptr;
    }
    if (xcb_connection_has_error(c)) {
      err = "connection lost";
      return nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      err = "no answer from the X server";
      return nullptr;
    }
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

struct ScreenInfo {
  xcb_window_t root;
  int width, height;
  PixelFormat format;
  std::string unsupported;  // why the pixel format cannot be captured, empty when it can
};

ScreenInfo describeScreen(xcb_connection_t* c, int screenNum) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  const xcb_screen_t* s = it.data;
  ScreenInfo info{s->root, s->width_in_pixels, s->height_in_pixels, {}, {}};

  int bpp = 0;
  xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup);
  for (; f.rem; xcb_format_next(&f)) {
    if (f.data->depth == s->root_depth) bpp = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem && !visual; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == s->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if (!visual || (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                  visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    info.unsupported = base::Sprintf(
        "depth %d with a colour-mapped visual (only 24- and 32-bit true colour can be captured)",
        s->root_depth);
    return info;
  }
  info.format = PixelFormat{bpp, setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST,
                            visual->red_mask, visual->green_mask, visual->blue_mask};
  std::string why = UnsupportedReason(info.format);
  if (!why.empty()) info.unsupported = base::Sprintf("depth %d, %s", s->root_depth, why.c_str());
  return info;
}

// A segment the server writes the image into, so 33 MB of a 4K desktop do not travel through
// the socket. Marked for removal as soon as both sides are attached, so it cannot outlive us.
struct SharedSegment {
  int id = -1;
  void* addr = nullptr;
  xcb_shm_seg_t seg = 0;
  xcb_connection_t* c = nullptr;
  ~SharedSegment() {
    if (seg && c && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg);
    if (addr) shmdt(addr);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
};

bool shmAvailable(xcb_connection_t* c, Clock::time_point deadline) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  std::string err;
  auto cookie = xcb_shm_query_version(c);
  Reply<xcb_shm_query_version_reply_t> v(static_cast<xcb_shm_query_version_reply_t*>(
      waitReply(c, cookie.sequence, deadline, err)));
  return v != nullptr;
}

// Fills `out` through MIT-SHM; false (and `err` empty) when the server cannot use our segment,
// for example when it runs in another IPC namespace; then the caller falls back to GetImage.
bool captureShm(xcb_connection_t* c, const ScreenInfo& s, Clock::time_point deadline,
                RGBAImage& out, std::string& err) {
  const std::size_t size = static_cast<std::size_t>(s.width) * s.height * (s.format.BitsPerPixel / 8) +
                           static_cast<std::size_t>(s.height) * 4;  // room for any scanline pad
  SharedSegment seg;
  seg.c = c;
  seg.id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (seg.id < 0) return false;
  seg.addr = shmat(seg.id, nullptr, 0);
  if (seg.addr == reinterpret_cast<void*>(-1)) {
    seg.addr = nullptr;
    return false;
  }
  xcb_shm_seg_t id = xcb_generate_id(c);
  auto attach = xcb_shm_attach_checked(c, id, static_cast<uint32_t>(seg.id), 0);
  // A checked void request: wait for its error or for the reply of a request sent after it.
  auto sync = xcb_get_input_focus(c);
  std::string syncErr;
  Reply<xcb_get_input_focus_reply_t> focus(static_cast<xcb_get_input_focus_reply_t*>(
      waitReply(c, sync.sequence, deadline, syncErr)));
  if (!focus) {
    if (xcb_connection_has_error(c)) err = syncErr;
    return false;
  }
  if (xcb_generic_error_t* e = xcb_request_check(c, attach)) {
    std::free(e);
    return false;
  }
  seg.seg = id;
  shmctl(seg.id, IPC_RMID, nullptr);
  seg.id = -1;

  auto cookie = xcb_shm_get_image(c, s.root, 0, 0, static_cast<uint16_t>(s.width),
                                  static_cast<uint16_t>(s.height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0);
  Reply<xcb_shm_get_image_reply_t> reply(static_cast<xcb_shm_get_image_reply_t*>(
      waitReply(c, cookie.sequence, deadline, err)));
  if (!reply) {
    if (!xcb_connection_has_error(c)) err.clear();  // an X error: try the plain request
    return false;
  }
  const std::size_t stride = reply->size / static_cast<std::size_t>(s.height);
  ConvertToRGBA(static_cast<const uint8_t*>(seg.addr), stride, s.format, out);
  return true;
}

bool captureGetImage(xcb_connection_t* c, const ScreenInfo& s, Clock::time_point deadline,
                     RGBAImage& out, std::string& err) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, 0, 0,
                              static_cast<uint16_t>(s.width), static_cast<uint16_t>(s.height),
                              ~0u);
  Reply<xcb_get_image_reply_t> reply(
      static_cast<xcb_get_image_reply_t*>(waitReply(c, cookie.sequence, deadline, err)));
  if (!reply) return false;
  const std::size_t len = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  const std::size_t stride = len / static_cast<std::size_t>(s.height);
  if (stride * 8 < static_cast<std::size_t>(s.width) * s.format.BitsPerPixel) {
    err = "short image from the X server";
    return false;
  }
  ConvertToRGBA(xcb_get_image_data(reply.get()), stride, s.format, out);
  return true;
}

}  // namespace

base::Result<RGBAImage> CaptureFullScreen() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
      return base::Error::New(base::Sprintf(
          "cannot capture the screen: Wayland session \"%s\" without X11 (DISPLAY is not set) "
          "- screen capture needs X11 or XWayland",
          wayland));
    }
    return base::Error::New("cannot capture the screen: DISPLAY is not set - no X11 display");
  }
  const auto deadline = Clock::now() + kReplyDeadline;
  Conn conn;
  int screenNum = 0;
  conn.c = xcb_connect(display, &screenNum);
  if (int e = xcb_connection_has_error(conn.c)) {
    return base::Error::New(base::Sprintf(
        "cannot open X display \"%s\" (%s) - is the X server running and may we connect?",
        display, e == XCB_CONN_CLOSED_PARSE_ERR ? "malformed display name" : "connection failed"));
  }
  const ScreenInfo s = describeScreen(conn.c, screenNum);
  if (s.width == 0 || s.height == 0) {
    return base::Error::New("captured screen has zero dimensions");
  }
  if (!s.unsupported.empty()) {
    return base::Error::New(base::Sprintf("cannot capture X display \"%s\": unsupported pixel format: %s",
                                          display, s.unsupported.c_str()));
  }

  RGBAImage img = RGBAImage::Allocate(s.width, s.height);
  std::string err;
  bool done = shmAvailable(conn.c, deadline) && captureShm(conn.c, s, deadline, img, err);
  if (!done && err.empty()) done = captureGetImage(conn.c, s, deadline, img, err);
  if (!done) {
    return base::Error::New(
        base::Sprintf("cannot capture X display \"%s\": %s", display, err.c_str()));
  }
  return img;
}

}  // namespace screenshot
