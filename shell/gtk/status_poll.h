#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <string>

namespace shellgtk {

// Asks the service's HTTP port every 2 s, with a 1 s time-out, whether it answers, so at
// most about one request is ever in flight.
class StatusPoll {
 public:
  StatusPoll() = default;
  StatusPoll(const StatusPoll&) = delete;
  StatusPoll& operator=(const StatusPoll&) = delete;

  // Each tick asks only while active() holds; done(ok) runs on the main thread, ok being an
  // answer with status 200.
  void start(std::string url, std::function<bool()> active, std::function<void(bool ok)> done);
  void stop();

 private:
  void check();

  std::string url_;
  std::function<bool()> active_;
  std::function<void(bool)> done_;
  guint timer_ = 0;
  SoupSession* session_ = nullptr;
};

}  // namespace shellgtk
