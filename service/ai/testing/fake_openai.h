#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

// Real helper processes for tests and benchmarks of the API client: our fake OpenAI-compatible
// server (tests/fixtures/fake-openai.mjs) and the microsocks SOCKS5 proxy, each on 127.0.0.1.
namespace ai::testing {

// The source tree: $QUORVEL_SOURCE_DIR (CTest sets it), else the tree this was built from.
std::string SourceDir();

// A child process with a pipe on its standard input (so it can notice our end) and one on its
// standard output. Killed (SIGTERM) and reaped on destruction.
class ChildProcess {
 public:
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv,
                                                           bool captureStdout);
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  // One line of the child's standard output, waiting at most timeoutMs.
  base::Result<std::string> ReadLine(int timeoutMs);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
};

class FakeOpenAI {
 public:
  // Starts the server with the given extra options ("--models-status", "401", ...).
  static base::Result<std::unique_ptr<FakeOpenAI>> Start(std::vector<std::string> args = {});

  int port() const { return port_; }
  // The base URL with the version path, as the client's configuration takes it.
  std::string BaseURL() const;
  // Every request recorded so far: [{"method", "path", "headers", "body"}, ...].
  nlohmann::ordered_json Requests() const;
  void ClearRequests() const;

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// microsocks on 127.0.0.1, with user name and password when `user` is not empty.
class Microsocks {
 public:
  static base::Result<std::unique_ptr<Microsocks>> Start(const std::string& user,
                                                         const std::string& password);
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago (and refuses connections now).
int UnusedPort();

}  // namespace ai::testing
