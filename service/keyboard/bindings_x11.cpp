// The X11 side of the bindings: what the fourth modifier is called here, and whether another
// client already holds a chord. A passive grab by another client makes the server refuse ours
// with BadAccess; that refusal is the only way X tells who owns a key, so the probe grabs and
// lets go at once. XCB reports each request's error to whoever checks it, so the probe needs
// none of Xlib's process-wide error handler.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "keyboard/bindings.h"

namespace keyboard {

const char* SuperKeyName() { return "Super"; }

namespace {

KeySym symFor(const std::string& key) {
  static const std::pair<const char*, KeySym> kSpecial[] = {
      {"space", XK_space},   {"enter", XK_Return}, {"tab", XK_Tab},       {"esc", XK_Escape},
      {"backspace", XK_BackSpace}, {"delete", XK_Delete}, {"insert", XK_Insert},
      {"home", XK_Home},     {"end", XK_End},      {"prior", XK_Prior},   {"next", XK_Next},
      {"up", XK_Up},         {"down", XK_Down},    {"left", XK_Left},     {"right", XK_Right},
  };
  for (const auto& [name, sym] : kSpecial) {
    if (key == name) return sym;
  }
  if (key.size() >= 2 && key[0] == 'f') return XK_F1 + (std::atoi(key.c_str() + 1) - 1);
  return XStringToKeysym(key.c_str());  // letters, digits and punctuation by their own names
}

struct Keymap {
  xcb_keycode_t min = 0;
  int per = 0;
  std::vector<xcb_keysym_t> syms;
  xcb_keycode_t find(KeySym sym) const {
    if (per <= 0) return 0;
    for (size_t i = 0; i < syms.size(); ++i) {
      if (syms[i] == sym) return static_cast<xcb_keycode_t>(min + i / static_cast<size_t>(per));
    }
    return 0;
  }
};

}  // namespace

std::vector<ChordProbe> ProbeChords(const std::vector<Chord>& chords) {
  std::vector<ChordProbe> out(chords.size());
  auto fail = [&](const std::string& why) {
    for (auto& p : out) p = {ChordState::Unknown, why};
    return out;
  };
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("нет X-дисплея");
  int screenNo = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNo);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return fail(std::string("не удалось подключиться к X-дисплею ") + display);
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail("нет экрана");
  xcb_window_t root = it.data->root;

  Keymap map;
  map.min = setup->min_keycode;
  auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* kb = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (!kb) return fail("нет раскладки клавиатуры");
  map.per = kb->keysyms_per_keycode;
  xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(kb);
  map.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(kb));
  free(kb);

  // Which ModN carries Alt, Super and Num Lock depends on the keymap.
  uint16_t altMask = XCB_MOD_MASK_1, superMask = XCB_MOD_MASK_4, numMask = XCB_MOD_MASK_2;
  if (auto* mm = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr)) {
    xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mm);
    int per = mm->keycodes_per_modifier;
    auto maskOf = [&](KeySym sym, uint16_t fallback) -> uint16_t {
      xcb_keycode_t code = map.find(sym);
      if (!code) return fallback;
      for (int mod = 0; mod < 8; ++mod) {
        for (int k = 0; k < per; ++k) {
          if (codes[mod * per + k] == code) return static_cast<uint16_t>(1u << mod);
        }
      }
      return fallback;
    };
    altMask = maskOf(XK_Alt_L, altMask);
    superMask = maskOf(XK_Super_L, superMask);
    numMask = maskOf(XK_Num_Lock, numMask);
    free(mm);
  }

  // Programs that grab a chord usually grab it with Caps Lock and Num Lock too; any of the
  // four refused means the chord is theirs.
  const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, numMask, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numMask)};
  struct Pending {
    size_t index;
    xcb_keycode_t code;
    uint16_t mods;
    xcb_void_cookie_t cookie;
  };
  std::vector<Pending> pending;
  for (size_t i = 0; i < chords.size(); ++i) {
    xcb_keycode_t code = map.find(symFor(chords[i].Key));
    if (!code) {
      out[i] = {ChordState::Unknown, "клавиши «" + chords[i].Key + "» нет в раскладке"};
      continue;
    }
    const Modifiers& m = chords[i].Mods;
    uint16_t mods = static_cast<uint16_t>((m.Shift ? XCB_MOD_MASK_SHIFT : 0) | (m.Ctrl ? XCB_MOD_MASK_CONTROL : 0) |
                                          (m.Alt ? altMask : 0) | (m.Cmd ? superMask : 0));
    out[i].State = ChordState::Free;
    for (uint16_t lock : locks) {
      uint16_t all = static_cast<uint16_t>(mods | lock);
      pending.push_back({i, code, all,
                         xcb_grab_key_checked(c, 0, root, all, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)});
    }
  }
  // All grabs go out before the first answer is awaited: one round trip for the lot.
  for (const auto& p : pending) {
    if (xcb_generic_error_t* err = xcb_request_check(c, p.cookie)) {
      if (err->error_code == XCB_ACCESS) out[p.index].State = ChordState::Taken;
      free(err);
    } else {
      xcb_ungrab_key(c, p.code, root, p.mods);
    }
  }
  // The ungrabs reach the server before the connection closes.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return out;
}

}  // namespace keyboard
