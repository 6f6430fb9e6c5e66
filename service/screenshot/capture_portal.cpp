// Capture through the desktop's screenshot portal (org.freedesktop.portal.Screenshot), the one
// way a program may read the screen of a Wayland desktop: XWayland's root window is black, and
// the compositor gives its pixels only to the portal. The portal answers a call with a request
// object and, later, a Response signal on that object naming a PNG file; GNOME asks the user
// once before it answers, so the wait can be long.
//
// xdg-desktop-portal 1.16 gives up on its permission dialog after its own call timeout (25 s)
// and then sends no Response at all, while the dialog may stay on the screen. What the portal
// does expose is its permission store: "ask" shows as no entry, and a click on the dialog is
// stored before the portal goes on. So when the store says the portal will ask, we look again
// once the dialog's time is up: still no entry means nobody clicked in time, and the portal has
// given up; we say so then instead of waiting on.
//
// Everything runs on the caller's thread: a private bus connection and a private main context
// that only this call iterates, so nothing here touches another GLib user in the process.
#include <fcntl.h>
#include <gio/gio.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "screenshot/capture_platform.h"

namespace screenshot {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// xdg-desktop-portal calls its dialog with GLib's default D-Bus call timeout.
constexpr std::chrono::milliseconds kDialogLimit{25000};
// After the dialog's time, the portal's thread needs a moment to store a click made at the last
// second; the store is read only after this.
constexpr std::chrono::milliseconds kDialogSettle{1000};

// What the permission store holds for screenshots by programs outside a sandbox (app id "").
enum class Permission { kUnknown, kAsk, kYes, kNo };
// No screenshot is anywhere near this; a bigger file is not a picture of a screen.
constexpr std::size_t kMaxFileBytes = 512u << 20;
// Sides up to 32768 and at most 2^28 pixels (1 GiB of RGBA): 16K × 16K fits.
constexpr uint32_t kMaxSide = 32768;
constexpr uint64_t kMaxPixels = 1ull << 28;

struct Response {
  std::string sender;
  std::string path;
  uint32_t code = 0;
  std::string uri;
};

// What the callbacks fill in. Shared with them, because GDBus may hand a callback its data
// after this call has given up waiting.
struct Exchange {
  GDBusConnection* conn = nullptr;
  bool connectDone = false;
  std::string connectError;
  bool callDone = false;
  std::string callError;
  std::string callErrorName;  // the D-Bus error name, when the bus or the portal gave one
  std::string portalOwner;    // unique name of the portal that answered the call
  std::string handle;         // the request object it returned
  std::vector<Response> responses;
  bool closed = false;  // the bus connection went away
  bool hintDue = false;
  bool timedOut = false;
  bool dialogDue = false;  // the dialog's time is up: look at the store
  bool gaveUp = false;     // the portal stopped waiting for a click and will not answer
  int pending = 0;  // async operations not yet reported back

  ~Exchange() {
    if (conn) g_object_unref(conn);
  }
};
using ExchangeRef = std::shared_ptr<Exchange>;

ExchangeRef* share(const ExchangeRef& ex) { return new ExchangeRef(ex); }
ExchangeRef take(gpointer data) {
  std::unique_ptr<ExchangeRef> p(static_cast<ExchangeRef*>(data));
  return *p;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The session bus as the desktop announces it. Deliberately not GLib's own lookup, which would
// fall back to starting a new bus (dbus-launch) where no desktop has one: a bus of our own has
// no portal on it and would only hide the real problem.
std::string sessionBusAddress() {
  std::string addr = envOr("DBUS_SESSION_BUS_ADDRESS");
  if (!addr.empty()) return addr;
  std::string runtime = envOr("XDG_RUNTIME_DIR");
  if (runtime.empty()) return {};
  std::string path = runtime + "/bus";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  addr = std::string("unix:path=") + escaped;
  g_free(escaped);
  return addr;
}

std::string errorText(GError* err) {
  if (err == nullptr) return "unknown error";
  gchar* remote = g_dbus_error_get_remote_error(err);
  if (remote) g_dbus_error_strip_remote_error(err);
  std::string text = err->message;
  g_free(remote);
  return text;
}

void onConnected(GObject*, GAsyncResult* res, gpointer data) {
  ExchangeRef ex = take(data);
  --ex->pending;
  ex->connectDone = true;
  GError* err = nullptr;
  ex->conn = g_dbus_connection_new_for_address_finish(res, &err);
  if (ex->conn == nullptr) {
    ex->connectError = errorText(err);
    g_error_free(err);
  }
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<ExchangeRef*>(data)->get()->closed = true;
}

void onResponse(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                const gchar*, GVariant* params, gpointer data) {
  Exchange* ex = static_cast<ExchangeRef*>(data)->get();
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  Response r;
  r.sender = sender ? sender : "";
  r.path = path ? path : "";
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &r.code, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri)) r.uri = uri;
  g_variant_unref(results);
  ex->responses.push_back(std::move(r));
}

void onCalled(GObject* source, GAsyncResult* res, gpointer data) {
  ExchangeRef ex = take(data);
  --ex->pending;
  ex->callDone = true;
  GError* err = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
      G_DBUS_CONNECTION(source), res, &err);
  if (reply == nullptr) {
    ex->callError = errorText(err);
    g_error_free(err);
    return;
  }
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    const gchar* name = g_dbus_message_get_error_name(reply);
    ex->callErrorName = name ? name : "";
    GVariant* body = g_dbus_message_get_body(reply);
    const gchar* text = nullptr;
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      g_variant_get(body, "(&s)", &text);
    }
    ex->callError = text ? text : ex->callErrorName;
  } else {
    GVariant* body = g_dbus_message_get_body(reply);
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
      const gchar* handle = nullptr;
      g_variant_get(body, "(&o)", &handle);
      ex->handle = handle;
      const gchar* sender = g_dbus_message_get_sender(reply);
      ex->portalOwner = sender ? sender : "";
    } else {
      ex->callError = "the portal answered the call with an unexpected reply";
    }
  }
  g_object_unref(reply);
}

gboolean onHint(gpointer data) {
  static_cast<ExchangeRef*>(data)->get()->hintDue = true;
  return G_SOURCE_REMOVE;
}

gboolean onDialogDue(gpointer data) {
  static_cast<ExchangeRef*>(data)->get()->dialogDue = true;
  return G_SOURCE_REMOVE;
}

gboolean onDeadline(gpointer data) {
  static_cast<ExchangeRef*>(data)->get()->timedOut = true;
  return G_SOURCE_REMOVE;
}

void freeRef(gpointer data) { delete static_cast<ExchangeRef*>(data); }

GSource* addTimer(GMainContext* ctx, std::chrono::milliseconds after, GSourceFunc fn,
                  const ExchangeRef& ex) {
  GSource* s = g_timeout_source_new(static_cast<guint>(std::max<long long>(after.count(), 0)));
  g_source_set_callback(s, fn, share(ex), freeRef);
  g_source_attach(s, ctx);
  return s;
}

// The response that answers our request: from the portal that took the call, on the request
// object it returned or the one we asked for. Anyone on the bus can send us a signal; only the
// portal's is believed, since its answer names a file we read and remove.
const Response* answer(const Exchange& ex, const std::string& expected) {
  if (!ex.callDone || ex.handle.empty()) return nullptr;
  for (const auto& r : ex.responses) {
    if (r.sender == ex.portalOwner && (r.path == ex.handle || r.path == expected)) return &r;
  }
  return nullptr;
}

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return base::Sprintf("%lld s", static_cast<long long>(d.count() / 1000));
  return base::Sprintf("%.1f s", static_cast<double>(d.count()) / 1000);
}

// Reads the portal's file and removes it: it was made for us, and pictures of the screen must
// not pile up where the portal puts them.
base::Result<std::string> takeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return base::Error::New(
        base::Sprintf("cannot open the portal's file %s: %s", path.c_str(), std::strerror(errno)));
  }
  struct stat st;
  std::string data;
  std::string err;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "is not a regular file";
  } else if (static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
    err = base::Sprintf("is too large (%lld bytes)", static_cast<long long>(st.st_size));
  } else {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::read(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? std::strerror(errno) : "ended early";
        break;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!err.empty()) return base::Error::New(base::Sprintf("the portal's file %s %s", path.c_str(), err.c_str()));
  // A regular file we could read is ours to remove; failing to is worth a word, not the picture.
  if (::unlink(path.c_str()) != 0) {
    base::Logf("screenshot portal: cannot remove %s: %s", path.c_str(), std::strerror(errno));
  }
  return data;
}

// The portal stores the dialog's answer here. Where no store answers we learn nothing
// (kUnknown), and the plain wait applies.
Permission lookupPermission(GDBusConnection* conn) {
  if (conn == nullptr) return Permission::kUnknown;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.impl.portal.PermissionStore",
      "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
      "Lookup", g_variant_new("(ss)", "screenshot", "screenshot"), G_VARIANT_TYPE("(a{sas}v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
  if (reply == nullptr) {
    // No table yet is the store's way of saying nobody has answered: the portal will ask.
    gchar* name = g_dbus_error_get_remote_error(err);
    const bool none = name != nullptr && std::strcmp(name, "org.freedesktop.portal.Error.NotFound") == 0;
    g_free(name);
    g_error_free(err);
    return none ? Permission::kAsk : Permission::kUnknown;
  }
  Permission p = Permission::kAsk;
  GVariant* perms = g_variant_get_child_value(reply, 0);
  const gchar** values = nullptr;
  if (g_variant_lookup(perms, "", "^a&s", &values)) {
    if (values[0] != nullptr && std::strcmp(values[0], "yes") == 0) p = Permission::kYes;
    if (values[0] != nullptr && std::strcmp(values[0], "no") == 0) p = Permission::kNo;
    g_free(values);
  }
  g_variant_unref(perms);
  g_variant_unref(reply);
  return p;
}

// Tells the portal nobody waits for the request any more; a portal may take its dialog away then.
void closeRequest(GDBusConnection* conn, const std::string& handle) {
  if (conn == nullptr || handle.empty()) return;
  g_dbus_connection_call(conn, kPortalName, handle.c_str(), kRequestInterface, "Close", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
}

std::mutex g_portal_mu;
std::atomic<unsigned> g_token{0};

}  // namespace

std::string PicturesDir() {
  std::string dir = envOr("XDG_PICTURES_DIR");
  if (dir.empty()) {
    // GLib reads the user's user-dirs.dirs, as the desktops do; read afresh, since the user may
    // just have fixed it.
    g_reload_user_special_dirs_cache();
    const gchar* special = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    if (special) dir = special;
  }
  if (dir.empty()) {
    const std::string home = envOr("HOME");
    if (!home.empty()) dir = home + "/Pictures";
  }
  return dir;
}

std::string DescribePortalAnswer(uint32_t code, const AnswerContext& ctx) {
  std::string text;
  if (code == 1) {
    // GNOME answers 1 when its screenshot is cancelled; KDE Plasma shows nothing and answers 1
    // when it cannot take the picture or save it in the Pictures folder.
    text = "the screenshot portal gave no picture (it answered 1): the screenshot was cancelled, "
           "or the desktop could not take the picture or save it (KDE Plasma saves it in the "
           "Pictures folder first)";
  } else if (code == 2 && ctx.deniedRemembered) {
    return "the screenshot portal gave no picture (it answered 2): screenshots were denied in the "
           "desktop's dialog \"Allow Applications to Take Screenshots?\", and the desktop "
           "remembers that; to be asked again, run: gdbus call --session --dest "
           "org.freedesktop.impl.portal.PermissionStore --object-path "
           "/org/freedesktop/impl/portal/PermissionStore --method "
           "org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot "
           "''";
  } else if (code == 2) {
    text = "the screenshot portal gave no picture (it answered 2): the desktop could not take the "
           "picture or save it, or screenshots were denied in its dialog";
  } else {
    return base::Sprintf("the screenshot portal gave no picture (it answered %u)", code);
  }
  if (ctx.picturesMissing) {
    text += base::Sprintf(
        "; the Pictures folder %s does not exist: create it (mkdir -p \"%s\"), or name a folder "
        "that exists as XDG_PICTURES_DIR in ~/.config/user-dirs.dirs",
        ctx.picturesDir.c_str(), ctx.picturesDir.c_str());
  }
  return text;
}

std::string DescribePortalGaveUp(std::chrono::milliseconds limit) {
  return base::Sprintf(
      "the desktop's dialog \"Allow Applications to Take Screenshots?\" timed out: the "
      "screenshot portal stops waiting for a click after %s and gives no answer then. The dialog "
      "may still be on the screen, but a click on it now is lost, and while it is there the "
      "portal asks nothing new: close it, and the next screenshot question shows it again",
      seconds(limit).c_str());
}

std::string FileURIToPath(const std::string& uri) {
  GFile* f = g_file_new_for_uri(uri.c_str());
  std::string path;
  if (g_file_has_uri_scheme(f, "file")) {
    gchar* p = g_file_get_path(f);
    if (p) path = p;
    g_free(p);
  }
  g_object_unref(f);
  return path;
}

base::Result<RGBAImage> DecodePNG(const std::string& png) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, png.data(), png.size())) {
    std::string why = im.message;
    png_image_free(&im);
    return base::Error::New("not a PNG picture: " + why);
  }
  if (im.width == 0 || im.height == 0 || im.width > kMaxSide || im.height > kMaxSide ||
      static_cast<uint64_t>(im.width) * im.height > kMaxPixels) {
    const auto w = im.width, h = im.height;
    png_image_free(&im);
    if (w == 0 || h == 0) return base::Error::New("captured screen has zero dimensions");
    return base::Error::New(base::Sprintf("a %ux%u picture is larger than any screen", w, h));
  }
  im.format = PNG_FORMAT_RGBA;
  RGBAImage img = RGBAImage::Allocate(static_cast<int>(im.width), static_cast<int>(im.height));
  if (!png_image_finish_read(&im, nullptr, img.Pix.get(), static_cast<png_int_32>(img.Stride()),
                             nullptr)) {
    std::string why = im.message;
    png_image_free(&im);
    return base::Error::New("broken PNG picture: " + why);
  }
  // The pipeline's images are opaque; a screenshot's alpha says nothing about the screen.
  uint8_t* p = img.Pix.get();
  for (std::size_t i = 3, n = img.Bytes(); i < n; i += 4) p[i] = 255;
  return img;
}

base::Result<PortalShot> CapturePortal(const PortalOptions& options) {
  std::lock_guard lock(g_portal_mu);
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    return base::Error::New(
        "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is no "
        "$XDG_RUNTIME_DIR/bus)");
  }

  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  auto ex = std::make_shared<Exchange>();
  guint subscription = 0;
  gulong closedHandler = 0;
  GSource* hint = nullptr;
  GSource* dialog = nullptr;
  GSource* deadline = addTimer(ctx, options.wait, onDeadline, ex);
  bool hinted = false;
  // How long the user has, counted from the call: the portal's own limit when it asks.
  std::chrono::milliseconds waitsFor = options.wait;

  // Runs the context until `done` holds, the deadline has passed or the portal gave up.
  auto runUntil = [&](auto done) {
    while (!done() && !ex->timedOut && !ex->closed && !ex->gaveUp) {
      g_main_context_iteration(ctx, TRUE);
      if (ex->hintDue && !hinted) {
        hinted = true;
        if (options.onWaiting) options.onWaiting(waitsFor);
      }
      if (ex->dialogDue) {
        ex->dialogDue = false;
        // Still nothing stored: nobody clicked within the dialog's time.
        ex->gaveUp = lookupPermission(ex->conn) == Permission::kAsk;
      }
    }
    return done();
  };

  base::Result<PortalShot> result = base::Error::New("unreachable");
  std::string expected;
  do {
    ++ex->pending;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, onConnected, share(ex));
    if (!runUntil([&] { return ex->connectDone; })) {
      result = base::Error::New(base::Sprintf("the D-Bus session bus (%s) did not answer within %s",
                                              address.c_str(), seconds(options.wait).c_str()));
      break;
    }
    if (!ex->conn) {
      result = base::Error::New(base::Sprintf("cannot connect to the D-Bus session bus (%s): %s",
                                              address.c_str(), ex->connectError.c_str()));
      break;
    }
    g_dbus_connection_set_exit_on_close(ex->conn, FALSE);
    closedHandler = g_signal_connect_data(ex->conn, "closed", G_CALLBACK(onClosed), share(ex),
                                          [](gpointer d, GClosure*) { freeRef(d); },
                                          static_cast<GConnectFlags>(0));

    // Subscribed before the call, so an answer that comes at once is not missed.
    std::string sender = g_dbus_connection_get_unique_name(ex->conn);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& ch : sender) {
      if (ch == '.') ch = '_';
    }
    const std::string token =
        base::Sprintf("quorvel_%d_%u", static_cast<int>(::getpid()), ++g_token);
    expected = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    subscription = g_dbus_connection_signal_subscribe(
        ex->conn, nullptr, kRequestInterface, "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onResponse, share(ex), freeRef);

    // Whether the portal is going to ask the user (GNOME's "Allow Applications to Take
    // Screenshots?"): then its dialog's time limit applies.
    // A stored answer means no dialog comes, and the user is asked for nothing.
    const Permission before = lookupPermission(ex->conn);
    const bool asks = before == Permission::kAsk;
    if (asks) waitsFor = std::min(waitsFor, kDialogLimit);

    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    GDBusMessage* call = g_dbus_message_new_method_call(kPortalName, kPortalPath,
                                                        "org.freedesktop.portal.Screenshot",
                                                        "Screenshot");
    g_dbus_message_set_body(call, g_variant_new("(sa{sv})", "", &opts));
    ++ex->pending;
    // No call timeout of GDBus's own: the deadline of the whole wait covers the call too.
    g_dbus_connection_send_message_with_reply(ex->conn, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              G_MAXINT, nullptr, cancel, onCalled, share(ex));
    g_object_unref(call);
    if (before != Permission::kYes && before != Permission::kNo) {
      hint = addTimer(ctx, options.hintAfter, onHint, ex);
    }
    if (asks) dialog = addTimer(ctx, kDialogLimit + kDialogSettle, onDialogDue, ex);

    const Response* r = nullptr;
    runUntil([&] {
      if (ex->callDone && !ex->callError.empty()) return true;
      return (r = answer(*ex, expected)) != nullptr;
    });
    if (ex->callDone && !ex->callError.empty()) {
      const std::string& name = ex->callErrorName;
      if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        result = base::Error::New(
            "the desktop has no screenshot portal (nothing answers as "
            "org.freedesktop.portal.Desktop on the session bus: install xdg-desktop-portal and "
            "the portal of your desktop)");
      } else if (name == "org.freedesktop.DBus.Error.UnknownMethod" ||
                 name == "org.freedesktop.DBus.Error.UnknownInterface" ||
                 name == "org.freedesktop.DBus.Error.UnknownObject") {
        result = base::Error::New(base::Sprintf(
            "the desktop's portal has no screenshot service (%s)", ex->callError.c_str()));
      } else {
        result = base::Error::New(
            base::Sprintf("the screenshot portal refused the call: %s", ex->callError.c_str()));
      }
      break;
    }
    if (r == nullptr && ex->gaveUp) {
      // An answer that came meanwhile still counts.
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      r = answer(*ex, expected);
      if (r == nullptr) {
        closeRequest(ex->conn, ex->handle);
        result = base::Error::New(DescribePortalGaveUp(kDialogLimit));
        break;
      }
    }
    if (r == nullptr) {
      if (ex->closed) {
        result = base::Error::New("the D-Bus session bus went away while waiting for the portal");
        break;
      }
      closeRequest(ex->conn, ex->handle);
      result = base::Error::New(base::Sprintf(
          "no answer from the screenshot portal within %s (a dialog of the desktop left "
          "unanswered?); the request was withdrawn",
          seconds(options.wait).c_str()));
      break;
    }
    if (r->code == 1 || r->code == 2) {
      AnswerContext actx;
      actx.deniedRemembered = r->code == 2 && lookupPermission(ex->conn) == Permission::kNo;
      actx.picturesDir = PicturesDir();
      struct stat st;
      actx.picturesMissing = !actx.picturesDir.empty() &&
                             !(::stat(actx.picturesDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      result = base::Error::New(DescribePortalAnswer(r->code, actx));
      break;
    }
    if (r->code != 0) {
      result = base::Error::New(
          base::Sprintf("the screenshot portal gave no picture (it answered %u)", r->code));
      break;
    }
    const std::string path = FileURIToPath(r->uri);
    if (path.empty()) {
      result = base::Error::New(base::Sprintf(
          "the screenshot portal named no local file (uri \"%s\")", r->uri.c_str()));
      break;
    }
    auto bytes = takeFile(path);
    if (!bytes.ok()) {
      result = bytes.error();
      break;
    }
    auto image = DecodePNG(bytes.value());
    if (!image.ok()) {
      result = base::Error::Wrap(base::Sprintf("the portal's file %s", path.c_str()), image.error());
      break;
    }
    result = PortalShot{std::move(image.value()), path};
  } while (false);

  // Wind down: outstanding operations are cancelled and report back before the context goes,
  // so none is left holding it.
  g_cancellable_cancel(cancel);
  if (subscription) g_dbus_connection_signal_unsubscribe(ex->conn, subscription);
  if (closedHandler) g_signal_handler_disconnect(ex->conn, closedHandler);
  for (GSource* s : {hint, dialog, deadline}) {
    if (s) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
  const auto windDown = Clock::now() + std::chrono::seconds(2);
  while (ex->pending > 0 && Clock::now() < windDown) {
    if (!g_main_context_iteration(ctx, FALSE)) g_usleep(1000);
  }
  if (ex->conn) g_dbus_connection_close_sync(ex->conn, nullptr, nullptr);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return result;
}

}  // namespace screenshot
