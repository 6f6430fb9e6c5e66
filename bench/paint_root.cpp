// Puts a PNG on the root window of $DISPLAY as its background, so a screenshot of a private
// X server shows desktop-like content: paint_root FILE.png. Assumes the usual 24/32-bit
// true-colour layout (blue in the low byte), which is what Xvfb offers at depth 24.
#include <png.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
    return 2;
  }
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&p, argv[1])) {
    std::fprintf(stderr, "%s: %s\n", argv[1], p.message);
    return 1;
  }
  p.format = PNG_FORMAT_BGRA;
  std::vector<uint8_t> pix(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, pix.data(), 0, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], p.message);
    return 1;
  }
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNum; ++i) xcb_screen_next(&it);
  xcb_screen_t* s = it.data;
  const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
  xcb_pixmap_t pm = xcb_generate_id(c);
  xcb_create_pixmap(c, s->root_depth, pm, s->root, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pm, 0, nullptr);
  const std::size_t maxReq = xcb_get_maximum_request_length(c) * 4u;
  const int rowsPer = std::max<int>(1, static_cast<int>((maxReq - 64) / (4u * w)));
  for (int y = 0; y < h; y += rowsPer) {
    const int n = std::min(rowsPer, h - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, static_cast<uint16_t>(w),
                  static_cast<uint16_t>(n), 0, static_cast<int16_t>(y), 0, s->root_depth,
                  static_cast<uint32_t>(4 * w * n), pix.data() + 4u * w * y);
  }
  xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pm);
  xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
  xcb_free_pixmap(c, pm);
  // A round trip, so the server has drawn everything before we report success.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const int err = xcb_connection_has_error(c);
  xcb_disconnect(c);
  return err ? 1 : 0;
}
