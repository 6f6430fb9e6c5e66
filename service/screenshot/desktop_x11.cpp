#include "screenshot/desktop_x11.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace screenshot::x11 {
namespace {

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

template <class T>
Reply<T> wait(xcb_connection_t* c, unsigned int seq, Clock::time_point deadline) {
  std::string ignored;
  return Reply<T>(static_cast<T*>(WaitReply(c, seq, deadline, ignored)));
}

long long overlap(const Box& a, const Box& b) {
  Box i = a.intersect(b);
  return i.empty() ? 0 : static_cast<long long>(i.w) * i.h;
}

}  // namespace

Box Box::intersect(const Box& o) const {
  const int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  const int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
  return Box{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

xcb_window_t AppWindowFromEnvironment() {
  const char* v = std::getenv("QUORVEL_APP_WINDOW");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  unsigned long id = std::strtoul(v, &end, 0);
  if (end == v || *end != '\0' || id == 0 || id > 0x1fffffffUL) return 0;  // X ids are 29 bits
  return static_cast<xcb_window_t>(id);
}

Desktop::Desktop(xcb_connection_t* c, xcb_window_t root, xcb_visualid_t rootVisual,
                 int rootDepth)
    : c_(c), root_(root), rootVisual_(rootVisual), rootDepth_(rootDepth) {}

xcb_atom_t Desktop::atom(const char* name, Clock::time_point deadline) {
  auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name);
  auto r = wait<xcb_intern_atom_reply_t>(c_, cookie.sequence, deadline);
  return r ? r->atom : XCB_ATOM_NONE;
}

std::vector<uint32_t> Desktop::cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                         Clock::time_point deadline) {
  std::vector<uint32_t> out;
  if (prop == XCB_ATOM_NONE) return out;
  auto cookie = xcb_get_property(c_, 0, w, prop, type, 0, 1 << 16);
  auto r = wait<xcb_get_property_reply_t>(c_, cookie.sequence, deadline);
  if (!r || r->format != 32 || r->type != type) return out;
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
  return out;
}

xcb_window_t Desktop::topLevel(xcb_window_t w, Clock::time_point deadline) {
  // A reparenting window manager puts each client window inside a frame of its own; the frame
  // is what stands on the desktop (title bar and border included).
  for (int depth = 0; depth < 16 && w != 0; ++depth) {
    auto cookie = xcb_query_tree(c_, w);
    auto r = wait<xcb_query_tree_reply_t>(c_, cookie.sequence, deadline);
    if (!r) return 0;
    if (r->parent == root_ || r->parent == XCB_WINDOW_NONE) return w;
    w = r->parent;
  }
  return 0;
}

Box Desktop::outerBox(xcb_window_t w, Clock::time_point deadline) {
  auto cookie = xcb_get_geometry(c_, w);
  auto g = wait<xcb_get_geometry_reply_t>(c_, cookie.sequence, deadline);
  if (!g) return {};
  return Box{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
}

void Desktop::KeepWindowPictures(Clock::time_point deadline) {
  if (redirected_) return;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_composite_id);
  if (!ext || !ext->present) return;
  auto v = xcb_composite_query_version(c_, 0, 4);
  auto vr = wait<xcb_composite_query_version_reply_t>(c_, v.sequence, deadline);
  if (!vr) return;
  xcb_composite_redirect_subwindows(c_, root_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(c_);
  redirected_ = true;
}

Desktop::Own Desktop::OwnWindow(Clock::time_point deadline) {
  Own own;
  const xcb_window_t app = AppWindowFromEnvironment();
  if (app == 0) return own;
  const xcb_atom_t hideAtom = atom("_QUORVEL_HIDE_IN_SCREENSHOTS", deadline);
  auto attrCookie = xcb_get_window_attributes(c_, app);
  std::vector<uint32_t> hide = cardinals(app, hideAtom, XCB_ATOM_CARDINAL, deadline);
  auto attr = wait<xcb_get_window_attributes_reply_t>(c_, attrCookie.sequence, deadline);
  if (!attr) return own;  // gone (or never ours to see)
  own.frame = topLevel(app, deadline);
  if (own.frame == 0) return own;
  own.box = outerBox(own.frame, deadline);
  const bool hideOn = hide.empty() || hide[0] != 0;
  own.leaveOut = hideOn && attr->map_state == XCB_MAP_STATE_VIEWABLE && !own.box.empty();
  return own;
}

Box Desktop::Area(CaptureArea area, const Box& root, const Own& own,
                  Clock::time_point deadline) {
  if (area == CaptureArea::Desktop) return root;
  // The active window; with our own active, the one the user was in before: the highest
  // other client in the window manager's stacking order, which raised it when it was active.
  xcb_window_t active = 0;
  auto act = cardinals(root_, atom("_NET_ACTIVE_WINDOW", deadline), XCB_ATOM_WINDOW, deadline);
  if (!act.empty()) active = act[0];
  xcb_window_t activeTop = active ? topLevel(active, deadline) : 0;
  if (activeTop == 0 || (own.frame != 0 && activeTop == own.frame)) {
    activeTop = 0;
    auto stack = cardinals(root_, atom("_NET_CLIENT_LIST_STACKING", deadline), XCB_ATOM_WINDOW,
                           deadline);
    for (auto it = stack.rbegin(); it != stack.rend() && activeTop == 0; ++it) {
      xcb_window_t top = topLevel(*it, deadline);
      if (top == 0 || top == own.frame) continue;
      auto ac = xcb_get_window_attributes(c_, *it);
      auto a = wait<xcb_get_window_attributes_reply_t>(c_, ac.sequence, deadline);
      if (a && a->map_state == XCB_MAP_STATE_VIEWABLE) activeTop = top;
    }
  }
  if (activeTop == 0) return root;
  const Box win = outerBox(activeTop, deadline).intersect(root);
  if (win.empty()) return root;
  if (area == CaptureArea::Window) return win;

  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
  if (!ext || !ext->present) return root;
  auto vc = xcb_randr_query_version(c_, 1, 5);
  auto vr = wait<xcb_randr_query_version_reply_t>(c_, vc.sequence, deadline);
  if (!vr || (vr->major_version == 1 && vr->minor_version < 5)) return root;
  auto mc = xcb_randr_get_monitors(c_, root_, 1);
  auto mr = wait<xcb_randr_get_monitors_reply_t>(c_, mc.sequence, deadline);
  if (!mr) return root;
  Box best;
  long long bestArea = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(mr.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    Box m{it.data->x, it.data->y, it.data->width, it.data->height};
    long long a = overlap(m, win);
    if (a > bestArea) {
      bestArea = a;
      best = m.intersect(root);
    }
  }
  return best.empty() ? root : best;
}

bool Desktop::renderReady(Clock::time_point deadline) {
  if (render_ >= 0) return render_ == 1;
  render_ = 0;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_render_id);
  if (!ext || !ext->present) return false;
  auto vc = xcb_render_query_version(c_, 0, 11);
  auto fc = xcb_render_query_pict_formats(c_);
  auto v = wait<xcb_render_query_version_reply_t>(c_, vc.sequence, deadline);
  auto f = wait<xcb_render_query_pict_formats_reply_t>(c_, fc.sequence, deadline);
  if (!v || !f) return false;
  std::vector<std::pair<uint32_t, bool>> alphaOf;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(f.get()); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    alphaOf.emplace_back(it.data->id, it.data->direct.alpha_mask != 0);
  }
  for (auto s = xcb_render_query_pict_formats_screens_iterator(f.get()); s.rem;
       xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem;
         xcb_render_pictdepth_next(&d)) {
      for (auto vis = xcb_render_pictdepth_visuals_iterator(d.data); vis.rem;
           xcb_render_pictvisual_next(&vis)) {
        bool alpha = false;
        for (auto& [id, a] : alphaOf) {
          if (id == vis.data->format) alpha = a;
        }
        formats_.push_back({vis.data->visual, vis.data->format, alpha});
      }
    }
  }
  render_ = 1;
  return true;
}

uint32_t Desktop::formatOf(xcb_visualid_t visual, bool* alpha) const {
  for (const auto& f : formats_) {
    if (f.visual == visual) {
      if (alpha) *alpha = f.alpha;
      return f.format;
    }
  }
  return 0;
}

bool Desktop::ComposeWithout(xcb_window_t leaveOut, const Box& box, const PixelFormat& format,
                             const Shm& shm, RGBAImage& out, int dx, int dy,
                             Clock::time_point deadline, std::string& err) {
  if (!redirected_) {
    err = "the X server has no Composite extension to read the windows under ours";
    return false;
  }
  if (!renderReady(deadline)) {
    err = "the X server has no RENDER extension to draw the windows under ours";
    return false;
  }
  const uint32_t rootFormat = formatOf(rootVisual_, nullptr);
  if (rootFormat == 0) {
    err = "no RENDER format for the root window's visual";
    return false;
  }

  // Everything that is asked of the server goes out at once; the replies are read afterwards.
  auto treeCookie = xcb_query_tree(c_, root_);
  const xcb_atom_t wallpaperAtom = atom("_XROOTPMAP_ID", deadline);
  auto wallpaper = cardinals(root_, wallpaperAtom, XCB_ATOM_PIXMAP, deadline);
  auto tree = wait<xcb_query_tree_reply_t>(c_, treeCookie.sequence, deadline);
  if (!tree) {
    err = "cannot list the windows on the desktop";
    return false;
  }
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_window_attributes_cookie_t> attrCookies(static_cast<std::size_t>(n));
  std::vector<xcb_get_geometry_cookie_t> geoCookies(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    attrCookies[static_cast<std::size_t>(i)] = xcb_get_window_attributes(c_, kids[i]);
    geoCookies[static_cast<std::size_t>(i)] = xcb_get_geometry(c_, kids[i]);
  }
  struct Layer {
    Box box;
    xcb_visualid_t visual;
    xcb_pixmap_t pixmap;
    xcb_void_cookie_t named;
  };
  std::vector<Layer> layers;
  for (int i = 0; i < n; ++i) {
    auto a = wait<xcb_get_window_attributes_reply_t>(c_, attrCookies[static_cast<std::size_t>(i)].sequence, deadline);
    auto g = wait<xcb_get_geometry_reply_t>(c_, geoCookies[static_cast<std::size_t>(i)].sequence, deadline);
    if (!a || !g || kids[i] == leaveOut) continue;
    if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    Box b{g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width};
    if (b.intersect(box).empty()) continue;
    xcb_pixmap_t pm = xcb_generate_id(c_);
    // A window that is not redirected (a compositing manager's own overlay) has no picture of
    // its own and answers with an error: it is left out.
    auto named = xcb_composite_name_window_pixmap_checked(c_, kids[i], pm);
    layers.push_back({b, a->visual, pm, named});
  }

  const xcb_pixmap_t canvas = xcb_generate_id(c_);
  xcb_create_pixmap(c_, static_cast<uint8_t>(rootDepth_), canvas, root_,
                    static_cast<uint16_t>(box.w), static_cast<uint16_t>(box.h));
  const xcb_render_picture_t dst = xcb_generate_id(c_);
  xcb_render_create_picture(c_, dst, canvas, rootFormat, 0, nullptr);

  // The wallpaper where no window is: the root pixmap that desktop tools publish (and that
  // compositing managers draw), else black.
  bool painted = false;
  if (!wallpaper.empty() && wallpaper[0] != 0) {
    const xcb_render_picture_t wp = xcb_generate_id(c_);
    auto ck = xcb_render_create_picture_checked(c_, wp, wallpaper[0], rootFormat, 0, nullptr);
    xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, wp, XCB_NONE, dst,
                         static_cast<int16_t>(box.x), static_cast<int16_t>(box.y), 0, 0, 0, 0,
                         static_cast<uint16_t>(box.w), static_cast<uint16_t>(box.h));
    xcb_render_free_picture(c_, wp);
    if (xcb_generic_error_t* e = xcb_request_check(c_, ck)) {
      std::free(e);  // a stale property naming a freed pixmap
    } else {
      painted = true;
    }
  }
  if (!painted) {
    xcb_render_color_t black{0, 0, 0, 0xffff};
    xcb_rectangle_t all{0, 0, static_cast<uint16_t>(box.w), static_cast<uint16_t>(box.h)};
    xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, dst, black, 1, &all);
  }

  for (Layer& l : layers) {
    if (xcb_generic_error_t* e = xcb_request_check(c_, l.named)) {
      std::free(e);
      continue;
    }
    bool alpha = false;
    const uint32_t fmt = formatOf(l.visual, &alpha);
    if (fmt != 0) {
      const xcb_render_picture_t src = xcb_generate_id(c_);
      xcb_render_create_picture(c_, src, l.pixmap, fmt, 0, nullptr);
      xcb_render_composite(c_, alpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, src,
                           XCB_NONE, dst, 0, 0, 0, 0, static_cast<int16_t>(l.box.x - box.x),
                           static_cast<int16_t>(l.box.y - box.y),
                           static_cast<uint16_t>(l.box.w), static_cast<uint16_t>(l.box.h));
      xcb_render_free_picture(c_, src);
    }
    xcb_free_pixmap(c_, l.pixmap);
  }
  xcb_render_free_picture(c_, dst);

  const std::size_t bpp = static_cast<std::size_t>(format.BitsPerPixel / 8);
  const std::size_t need = static_cast<std::size_t>(box.w) * box.h * bpp + box.h * 4u;
  RGBAImage patch = RGBAImage::Allocate(box.w, box.h);
  bool ok = false;
  if (shm.seg != 0 && shm.size >= need) {
    auto cookie = xcb_shm_get_image(c_, canvas, 0, 0, static_cast<uint16_t>(box.w),
                                    static_cast<uint16_t>(box.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    shm.seg, 0);
    Reply<xcb_shm_get_image_reply_t> r(static_cast<xcb_shm_get_image_reply_t*>(
        WaitReply(c_, cookie.sequence, deadline, err)));
    if (r) {
      ConvertToRGBA(static_cast<const uint8_t*>(shm.addr), r->size / static_cast<std::size_t>(box.h),
                    format, patch);
      ok = true;
    }
  } else {
    auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas, 0, 0,
                                static_cast<uint16_t>(box.w), static_cast<uint16_t>(box.h), ~0u);
    Reply<xcb_get_image_reply_t> r(static_cast<xcb_get_image_reply_t*>(
        WaitReply(c_, cookie.sequence, deadline, err)));
    if (r) {
      const std::size_t len = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
      ConvertToRGBA(xcb_get_image_data(r.get()), len / static_cast<std::size_t>(box.h), format,
                    patch);
      ok = true;
    }
  }
  xcb_free_pixmap(c_, canvas);
  xcb_flush(c_);
  if (!ok) {
    if (err.empty()) err = "cannot read the desktop under our window";
    return false;
  }
  for (int y = 0; y < box.h; ++y) {
    std::memcpy(out.Row(dy + y) + 4 * static_cast<std::size_t>(dx), patch.Row(y),
                patch.Stride());
  }
  return true;
}

}  // namespace screenshot::x11
