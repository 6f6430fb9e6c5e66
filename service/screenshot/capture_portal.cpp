// Capture through the desktop's screenshot portal (org.freedesktop.portal.Screenshot), the one
// way a program may read the screen of a Wayland desktop: XWayland's root window is black, and
// the compositor gives its pixels only to the portal. The portal answers a call with a request
// object and, later, a Response signal on that object naming a PNG file; GNOME asks the user
// once before it answers, so the wait can be long.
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
  std::optional<PortalAnswer> answer = ReadPortalAnswer(params);
  if (!answer) return;
  Response r;
  r.sender = sender ? sender : "";
  r.path = path ? path : "";
  r.code = answer->code;
  r.uri = std::move(answer->uri);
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

std::mutex g_portal_mu;
std::atomic<unsigned> g_token{0};

}  // namespace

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
  GSource* deadline = addTimer(ctx, options.wait, onDeadline, ex);
  bool hinted = false;

  // Runs the context until `done` holds or the deadline has passed.
  auto runUntil = [&](auto done) {
    while (!done() && !ex->timedOut && !ex->closed) {
      g_main_context_iteration(ctx, TRUE);
      if (ex->hintDue && !hinted) {
        hinted = true;
        if (options.onWaiting) options.onWaiting();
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
    hint = addTimer(ctx, options.hintAfter, onHint, ex);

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
    if (r == nullptr) {
      if (ex->closed) {
        result = base::Error::New("the D-Bus session bus went away while waiting for the portal");
        break;
      }
      // Closing the request tells the portal nobody waits for it any more; a portal may take
      // its dialog away then.
      if (ex->conn && !ex->handle.empty()) {
        g_dbus_connection_call(ex->conn, kPortalName, ex->handle.c_str(), kRequestInterface,
                               "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                               nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(ex->conn, nullptr, nullptr);
      }
      result = base::Error::New(base::Sprintf(
          "no answer from the screenshot portal within %s (a dialog of the desktop left "
          "unanswered?); the request was withdrawn",
          seconds(options.wait).c_str()));
      break;
    }
    if (r->code == 1) {
      result = base::Error::New(
          "the screenshot was refused (the portal answered 1, cancelled: the desktop's dialog was "
          "dismissed)");
      break;
    }
    // The portal answers 2 both for a failure and for a "Deny" in its permission dialog, which
    // it remembers: every later call then gets 2 at once, until the user allows screenshots in
    // the desktop's privacy settings. The text has to cover both.
    if (r->code == 2) {
      result = base::Error::New(
          "the screenshot portal gave no picture (it answered 2): screenshots were denied in the "
          "desktop's permission dialog, which it remembers (allow them again in the desktop's "
          "privacy settings), or the desktop failed to take the picture");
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
  for (GSource* s : {hint, deadline}) {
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
