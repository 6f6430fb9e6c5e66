#include "gtk/status_poll.h"

namespace shellgtk {

namespace {

constexpr guint kPollIntervalSeconds = 2;
constexpr guint kPollTimeoutSeconds = 1;

}  // namespace

void StatusPoll::start(std::string url, std::function<bool()> active, std::function<void(bool)> done) {
  url_ = std::move(url);
  active_ = std::move(active);
  done_ = std::move(done);
  timer_ = g_timeout_add_seconds(
      kPollIntervalSeconds,
      [](gpointer self) -> gboolean {
        static_cast<StatusPoll*>(self)->check();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void StatusPoll::stop() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

void StatusPoll::check() {
  if (!active_()) return;
  if (!session_) {
    session_ = soup_session_new_with_options("timeout", kPollTimeoutSeconds, "idle-timeout", kPollTimeoutSeconds, nullptr);
  }
  SoupMessage* msg = soup_message_new("GET", url_.c_str());
  if (!msg) {
    done_(false);
    return;
  }
  g_object_set_data(G_OBJECT(msg), "quorvel-poll", this);
  soup_session_send_async(
      session_, msg, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* msg = static_cast<SoupMessage*>(data);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        // The session runs on the default main context, so this already is the main thread.
        auto* self = static_cast<StatusPoll*>(g_object_get_data(G_OBJECT(msg), "quorvel-poll"));
        self->done_(!error && stream && soup_message_get_status(msg) == SOUP_STATUS_OK);
        if (error) g_error_free(error);
        if (stream) {
          // Only the status matters; close without reading the page and without blocking.
          g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
          g_object_unref(stream);
        }
        g_object_unref(msg);
      },
      msg);
}

}  // namespace shellgtk
