// Full-desktop capture on X11: the root window of $DISPLAY's screen, which spans all of its
// monitors. XCB rather than Xlib because Xlib ends the whole process when the server goes away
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
#include <mutex>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "screenshot/capture.h"
#include "screenshot/capture_platform.h"
#include "screenshot/capture_area.h"
#include "screenshot/desktop_x11.h"
#include "screenshot/pixel_format.h"

namespace screenshot {
namespace {

using Clock = std::chrono::steady_clock;

// A server that is alive but does not answer (stopped, or wedged) must not hold the task
// processor for ever; a whole-desktop image takes well under a second even at 8K.
constexpr std::chrono::seconds kReplyDeadline{10};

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
  xcb_visualid_t visual;
  int depth;
  PixelFormat format;
  std::string unsupported;  // why the pixel format cannot be captured, empty when it can
};

ScreenInfo describeScreen(xcb_connection_t* c, int screenNum) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
  const xcb_screen_t* s = it.data;
  ScreenInfo info{s->root, s->width_in_pixels, s->height_in_pixels, s->root_visual, s->root_depth,
                  {}, {}};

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
// the socket. Marked for removal as soon as both sides are attached, so it cannot outlive us;
// kept from one capture to the next, because on a fresh segment both processes pay a page fault
// for every 4 KiB of it, which costs more than the copy itself.
struct SharedSegment {
  void* addr = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t seg = 0;

  void release(xcb_connection_t* c) {
    if (seg && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg);
    if (addr) shmdt(addr);
    *this = SharedSegment{};
  }
};

// One display connection, kept between captures and dropped whenever something goes wrong with
// it (the server went away, did not answer, or was replaced), so the next capture reconnects.
struct Session {
  std::string display;
  xcb_connection_t* c = nullptr;
  ScreenInfo screen{};
  enum class Shm { Unknown, Yes, No } shm = Shm::Unknown;
  SharedSegment seg;
  std::unique_ptr<x11::Desktop> desktop;

  ~Session() {
    desktop.reset();
    seg.release(c);
    xcb_disconnect(c);
  }
};

std::mutex g_session_mu;
std::unique_ptr<Session> g_session;

base::Result<std::unique_ptr<Session>> openSession(const char* display) {
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(display, &screenNum);
  if (int e = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return base::Error::New(base::Sprintf(
        "cannot open X display \"%s\" (%s) - is the X server running and may we connect?",
        display, e == XCB_CONN_CLOSED_PARSE_ERR ? "malformed display name" : "connection failed"));
  }
  auto s = std::make_unique<Session>();
  s->display = display;
  s->c = c;
  s->screen = describeScreen(c, screenNum);
  s->desktop = std::make_unique<x11::Desktop>(c, s->screen.root, s->screen.visual, s->screen.depth);
  return s;
}

bool shmAvailable(xcb_connection_t* c, Clock::time_point deadline) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  std::string err;
  auto cookie = xcb_shm_query_version(c);
  Reply<xcb_shm_query_version_reply_t> v(static_cast<xcb_shm_query_version_reply_t*>(
      waitReply(c, cookie.sequence, deadline, err)));
  return v != nullptr;
}

// A segment of at least `size` bytes attached on both sides; false (and `err` empty) when the
// server cannot use ours, for example from another IPC namespace.
bool ensureSegment(Session& s, std::size_t size, Clock::time_point deadline, std::string& err) {
  if (s.seg.addr && s.seg.size >= size) return true;
  s.seg.release(s.c);
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_shm_seg_t seg = xcb_generate_id(s.c);
  auto attach = xcb_shm_attach_checked(s.c, seg, static_cast<uint32_t>(id), 0);
  // A checked request without a reply: its error, if any, has arrived once a later request's
  // reply has.
  auto sync = xcb_get_input_focus(s.c);
  Reply<xcb_get_input_focus_reply_t> focus(static_cast<xcb_get_input_focus_reply_t*>(
      waitReply(s.c, sync.sequence, deadline, err)));
  xcb_generic_error_t* e = focus ? xcb_request_check(s.c, attach) : nullptr;
  shmctl(id, IPC_RMID, nullptr);  // both sides attached (or never will be): gone once detached
  if (!focus || e) {
    std::free(e);
    shmdt(addr);
    return false;
  }
  s.seg = SharedSegment{addr, size, seg};
  return true;
}

// Fills `out` through MIT-SHM; false with `err` empty when the plain request should be tried.
bool captureShm(Session& s, const x11::Box& box, Clock::time_point deadline, RGBAImage& out,
                std::string& err) {
  const int w = box.w, h = box.h;
  const std::size_t size = static_cast<std::size_t>(w) * h * (s.screen.format.BitsPerPixel / 8) +
                           static_cast<std::size_t>(h) * 4;  // room for any scanline pad
  if (!ensureSegment(s, size, deadline, err)) return false;
  auto cookie = xcb_shm_get_image(s.c, s.screen.root, static_cast<int16_t>(box.x),
                                  static_cast<int16_t>(box.y), static_cast<uint16_t>(w),
                                  static_cast<uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  s.seg.seg, 0);
  Reply<xcb_shm_get_image_reply_t> reply(static_cast<xcb_shm_get_image_reply_t*>(
      waitReply(s.c, cookie.sequence, deadline, err)));
  if (!reply) {
    if (!xcb_connection_has_error(s.c)) err.clear();  // an X error: try the plain request
    return false;
  }
  const std::size_t stride = reply->size / static_cast<std::size_t>(h);
  ConvertToRGBA(static_cast<const uint8_t*>(s.seg.addr), stride, s.screen.format, out);
  return true;
}

bool captureGetImage(Session& s, const x11::Box& box, Clock::time_point deadline, RGBAImage& out,
                     std::string& err) {
  const int w = box.w, h = box.h;
  auto cookie = xcb_get_image(s.c, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen.root,
                              static_cast<int16_t>(box.x), static_cast<int16_t>(box.y),
                              static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u);
  Reply<xcb_get_image_reply_t> reply(
      static_cast<xcb_get_image_reply_t*>(waitReply(s.c, cookie.sequence, deadline, err)));
  if (!reply) return false;
  const std::size_t len = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  const std::size_t stride = len / static_cast<std::size_t>(h);
  if (stride * 8 < static_cast<std::size_t>(w) * s.screen.format.BitsPerPixel) {
    err = "short image from the X server";
    return false;
  }
  ConvertToRGBA(xcb_get_image_data(reply.get()), stride, s.screen.format, out);
  return true;
}

struct Attempt {
  base::Result<RGBAImage> image = RGBAImage{};
  bool connectionFailed = false;  // worth one more try on a fresh connection
};

Attempt captureWith(Session& s) {
  const auto deadline = Clock::now() + kReplyDeadline;
  const char* display = s.display.c_str();
  if (!s.screen.unsupported.empty()) {
    return {base::Error::New(base::Sprintf(
        "cannot capture X display \"%s\": unsupported pixel format: %s", display,
        s.screen.unsupported.c_str()))};
  }
  // The root's size now, not at connection time: monitors come and go (RandR) while we stay
  // connected.
  std::string err;
  auto geo = xcb_get_geometry(s.c, s.screen.root);
  Reply<xcb_get_geometry_reply_t> g(
      static_cast<xcb_get_geometry_reply_t*>(waitReply(s.c, geo.sequence, deadline, err)));
  if (!g) {
    return {base::Error::New(base::Sprintf("cannot capture X display \"%s\": %s", display,
                                           err.c_str())),
            true};
  }
  if (g->width == 0 || g->height == 0) {
    return {base::Error::New("captured screen has zero dimensions")};
  }
  auto area = ParseCaptureArea(config::Get()->ScreenshotArea);
  if (!area.ok()) return {area.error()};
  const x11::Box rootBox{0, 0, g->width, g->height};
  // The app's window is read before the area is chosen: with it active, the area follows the
  // window the user was in before.
  x11::Desktop::Own own = s.desktop->OwnWindow(deadline);
  if (own.frame != 0) s.desktop->KeepWindowPictures(deadline);
  const x11::Box box = s.desktop->Area(area.value(), rootBox, own, deadline);
  const int w = box.w, h = box.h;

  RGBAImage img = RGBAImage::Allocate(w, h);
  if (s.shm == Session::Shm::Unknown) {
    s.shm = shmAvailable(s.c, deadline) ? Session::Shm::Yes : Session::Shm::No;
  }
  bool done = false;
  if (s.shm == Session::Shm::Yes) {
    done = captureShm(s, box, deadline, img, err);
    if (!done && err.empty()) s.shm = Session::Shm::No;
  }
  if (!done && err.empty()) done = captureGetImage(s, box, deadline, img, err);
  if (!done) {
    return {base::Error::New(
                base::Sprintf("cannot capture X display \"%s\": %s", display, err.c_str())),
            true};
  }
  if (own.leaveOut) {
    const x11::Box under = own.box.intersect(box);
    if (!under.empty()) {
      x11::Shm shm{s.seg.seg, s.seg.addr, s.seg.size};
      if (!s.desktop->ComposeWithout(own.frame, under, s.screen.format, shm, img, under.x - box.x,
                                     under.y - box.y, deadline, err)) {
        // Never send the app's own window when it was asked to stay out.
        return {base::Error::New(base::Sprintf(
            "cannot leave the app's window out of the capture of X display \"%s\": %s (turn "
            "off Hide in Screenshots to capture the screen with the window)",
            display, err.c_str()))};
      }
    }
  }
  return {std::move(img)};
}

}  // namespace

void* x11::WaitReply(xcb_connection_t* c, unsigned int seq, Clock::time_point deadline,
                     std::string& err) {
  return waitReply(c, seq, deadline, err);
}

void PrepareCapture() {
  // Pictures of the windows under the app's own are kept from the start, so the first question
  // already finds them complete (a window redirected later repaints what was hidden only when
  // its program gets round to it).
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || x11::AppWindowFromEnvironment() == 0) return;
  std::lock_guard lock(g_session_mu);
  if (!g_session) {
    auto opened = openSession(display);
    if (!opened.ok()) return;
    g_session = std::move(opened.value());
  }
  const auto deadline = Clock::now() + kReplyDeadline;
  if (g_session->desktop->OwnWindow(deadline).frame != 0) {
    g_session->desktop->KeepWindowPictures(deadline);
  }
}

base::Result<RGBAImage> CaptureX11Root() {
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
  std::lock_guard lock(g_session_mu);
  if (g_session && (g_session->display != display || xcb_connection_has_error(g_session->c))) {
    g_session.reset();
  }
  // A kept connection may have died with its server since the last capture; that earns one
  // retry on a new connection (to the restarted server, or to the error of opening it).
  for (int round = 0; round < 2; ++round) {
    const bool reused = g_session != nullptr;
    if (!reused) {
      auto opened = openSession(display);
      if (!opened.ok()) return opened.error();
      g_session = std::move(opened.value());
    }
    Attempt a = captureWith(*g_session);
    if (a.image.ok()) return std::move(a.image.value());
    if (a.connectionFailed) g_session.reset();
    if (!a.connectionFailed || !reused) return a.image.error();
  }
  return base::Error::New("unreachable");
}

}  // namespace screenshot
