#include "ai/testing/fake_openai.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace ai::testing {
namespace {

std::string httpCall(int port, const char* method, const std::string& path) {
  std::string body;
  CURL* h = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string SourceDir() {
  if (const char* dir = std::getenv("QUORVEL_SOURCE_DIR"); dir && *dir) return dir;
  return QUORVEL_SOURCE_DIR;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(
    const std::vector<std::string>& argv, bool captureStdout) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Error::New("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error::New("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (captureStdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  int rc = posix_spawnp(&child->pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child->stdin_ = in[1];
  child->stdout_ = out[0];
  if (rc != 0) {
    child->pid_ = -1;
    return base::Error::New("cannot start " + argv[0]);
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) close(stdin_);
  if (stdout_ >= 0) close(stdout_);
}

base::Result<std::string> ChildProcess::ReadLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error::New("timed out waiting for the child's output");
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0) return base::Error::New("the child closed its output");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<std::unique_ptr<FakeOpenAI>> FakeOpenAI::Start(std::vector<std::string> args) {
  std::vector<std::string> argv = {"node", SourceDir() + "/tests/fixtures/fake-openai.mjs",
                                   "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::Spawn(argv, true);
  if (!child.ok()) return child.error();
  auto line = child.value()->ReadLine(15'000);
  if (!line.ok()) return base::Error::Wrap("fake-openai did not start", line.error());
  if (line->rfind("LISTENING ", 0) != 0) {
    return base::Error::New("fake-openai said: " + line.value());
  }
  std::unique_ptr<FakeOpenAI> server(new FakeOpenAI());
  server->port_ = std::atoi(line->c_str() + 10);
  server->child_ = std::move(child.value());
  return server;
}

std::string FakeOpenAI::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

nlohmann::ordered_json FakeOpenAI::Requests() const {
  return nlohmann::ordered_json::parse(httpCall(port_, "GET", "/__requests"));
}

void FakeOpenAI::ClearRequests() const { httpCall(port_, "DELETE", "/__requests"); }

base::Result<std::unique_ptr<Microsocks>> Microsocks::Start(const std::string& user,
                                                            const std::string& password) {
  int port = UnusedPort();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  auto child = ChildProcess::Spawn(argv, false);
  if (!child.ok()) return child.error();
  for (int i = 0; i < 500 && !canConnect(port); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!canConnect(port)) return base::Error::New("microsocks did not start");
  std::unique_ptr<Microsocks> proxy(new Microsocks());
  proxy->port_ = port;
  proxy->child_ = std::move(child.value());
  return proxy;
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ai::testing
