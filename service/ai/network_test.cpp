// How the API client meets the network: joining the base URL, redirects, errors that name the
// URL, a connect that gets no answer, and a connection that dies while an answer streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "ai/client.h"
#include "ai/http.h"
#include "ai/testing/ai_fixture.h"
#include "context/context.h"

namespace ai {
namespace {

using namespace std::chrono_literals;
using testing::AiTest;
using testing::kTestKey;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::vector<context::ChatMessage> question(const std::string& text) {
  return context::PrepareMessagesForAPIWithTab(1, "system prompt", text);
}

TEST(JoinURLTest, ExactlyOneSlashBetweenBaseAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"http://h/v1", "/models", "http://h/v1/models"},
      {"http://h/v1/", "/models", "http://h/v1/models"},
      {"http://h/v1//", "/chat/completions", "http://h/v1/chat/completions"},
      {"http://h:8000/", "/models", "http://h:8000/models"},
      {"http://h:8000", "/models", "http://h:8000/models"},
      {"http://h/v1", "models", "http://h/v1/models"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::JoinURL(c.base, c.path), c.url) << c.base;
}

TEST(URLLabelTest, MatchingLooksPastTheURL) {
  // A host whose name holds a row's word must not decide the message.
  base::Error err = base::Error::Wrap(
      "Post \"http://quota-network.example/v1/chat/completions\"",
      base::Error::New("error, status code: 418, message: teapot"));
  EXPECT_EQ(parseAPIError(err), "❌ Ошибка API: " + err.message());
  EXPECT_EQ(internal::WithoutURLLabel("Get \"http://h/\": x"), "x");
  EXPECT_EQ(internal::WithoutURLLabel("plain"), "plain");
}

class NetworkTest : public AiTest {
 protected:
  // Initialize against `baseURL`; its error text (empty on success).
  std::string initialize(const std::string& baseURL) {
    config::Config cfg = BaseConfig();
    cfg.OpenAIBaseURL = baseURL;
    Configure(cfg);
    ::testing::internal::CaptureStdout();
    base::Error err = Initialize();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(contains(out + err.message(), kTestKey)) << "the API key leaked";
    return err.message();
  }
  // One whole answer through the configured client; the answer or the error text.
  std::string ask(const std::string& text) {
    ::testing::internal::CaptureStdout();
    auto stream = SendChatRequest(question(text));
    std::string result;
    if (!stream.ok()) {
      result = "error: " + stream.error().message();
    } else {
      auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
      result = err ? "error: " + err.message() : answer;
    }
    ::testing::internal::GetCapturedStdout();
    return result;
  }
};

TEST_F(NetworkTest, TrailingSlashInTheBaseURL) {
  server_->ClearRequests();
  EXPECT_EQ(initialize(server_->BaseURL() + "/"), "");
  EXPECT_EQ(ask("hi"), "Ответ на: hi\n\n```python\ndef answer():\n    return 42\n```\n");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/models");
  EXPECT_EQ(requests[1]["path"], "/v1/chat/completions");
}

TEST_F(NetworkTest, EndpointErrorsNameTheURLTriedButNoSecret) {
  // A wrong path: the 404 says which URL answered it.
  std::string base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/wrong/";
  EXPECT_EQ(initialize(base), "❌ ОШИБКА: Не удалось подключиться к альтернативный API: Get \"" +
                                  base + "models\": error, status code: 404, message: Unknown "
                                         "request URL: GET /wrong/models");
  // Chat errors name it too; a password in the URL and the key (here in a query) stay hidden.
  std::string secretBase = "http://user:pa55word@127.0.0.1:" + std::to_string(server_->port()) +
                           "/nowhere/v1?key=" + kTestKey;
  config::Config cfg = BaseConfig();
  cfg.OpenAIBaseURL = secretBase;
  Configure(cfg);
  ::testing::internal::CaptureStdout();
  Initialize();
  ::testing::internal::GetCapturedStdout();
  std::string got = ask("hi");
  EXPECT_TRUE(contains(got, "❌ Ошибка API: Post \"http://user:****@127.0.0.1:")) << got;
  EXPECT_TRUE(contains(got, "/nowhere/v1?key=****/chat/completions\": error, status code: 404"))
      << got;
  EXPECT_FALSE(contains(got, "pa55word")) << got;
  EXPECT_FALSE(contains(got, kTestKey)) << got;
}

TEST_F(NetworkTest, RedirectsAreFollowedLikeABrowserDoes) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    std::string base;
    std::string answer;  // "" when the question is to be answered
    std::string method;  // of the request that reached the endpoint
  } cases[] = {
      // 307 and 308 keep the POST and its body, however many hops (up to ten).
      {origin + "/redirect/307/1/v1", "", "POST"},
      {origin + "/redirect/308/10/v1", "", "POST"},
      // 301 and 302 turn a POST into a GET, as browsers do: the chat endpoint refuses it.
      {origin + "/redirect/301/1/v1", "error: ❌ Ошибка API: Post \"" + origin +
                                          "/redirect/301/1/v1/chat/completions\" (redirected "
                                          "to \"" +
                                          origin +
                                          "/v1/chat/completions\"): error, status code: 404, "
                                          "message: Unknown request URL: GET /v1/chat/completions",
       "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ASSERT_EQ(initialize(c.base), "");  // the model list follows every kind
    server_->ClearRequests();
    std::string got = ask("hi");
    if (c.answer.empty()) {
      EXPECT_TRUE(contains(got, "Ответ на: hi")) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
    auto requests = server_->Requests();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back();
    EXPECT_EQ(last["path"], "/v1/chat/completions");
    EXPECT_EQ(last["method"], c.method);
    EXPECT_EQ(last["headers"]["authorization"], std::string("Bearer ") + kTestKey);
    if (c.method == "POST") {
      EXPECT_GT(last["bodyBytes"].get<int>(), 0);
      EXPECT_EQ(last["body"]["model"], "gpt-4o-mini");
    }
  }
}

TEST_F(NetworkTest, RedirectsThatAreNotFollowedAreReportedPlainly) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  // The eleventh hop is one too many: its status and Location are named.
  std::string err = initialize(origin + "/redirect/302/11/v1");
  EXPECT_TRUE(contains(err, "Get \"" + origin + "/redirect/302/11/v1/models\" (redirected to"))
      << err;
  EXPECT_TRUE(contains(err, "redirect (status 302) to \"" + origin +
                                "/v1/models\" not followed: Maximum (10) redirects followed"))
      << err;
  // A redirect status without a Location: the chat request says so instead of "empty answer".
  ASSERT_EQ(initialize(server_->BaseURL()), "");
  std::string got = ask("[[scenario:status:302]]");
  EXPECT_EQ(got, "error: ❌ Ошибка API: Post \"" + server_->BaseURL() +
                     "/chat/completions\": redirect status 302 without a Location header");
}

TEST_F(NetworkTest, TheKeyNeverFollowsARedirectToAnotherServer) {
  // `other` stands for another host: another port is another origin all the same.
  auto other = testing::FakeOpenAI::Start();
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(other.value()->port());
  auto front = testing::FakeOpenAI::Start({"--redirect-origin", otherOrigin});
  ASSERT_TRUE(front.ok()) << front.error().message();
  const std::string base =
      "http://127.0.0.1:" + std::to_string(front.value()->port()) + "/away/307/v1";
  EXPECT_EQ(initialize(base), "");
  EXPECT_TRUE(contains(ask("hi"), "Ответ на: hi"));
  auto atFront = front.value()->Requests();
  auto atOther = other.value()->Requests();
  ASSERT_EQ(atFront.size(), 2u);
  ASSERT_EQ(atOther.size(), 2u);
  for (const auto& r : atFront) EXPECT_TRUE(r["headers"].contains("authorization"));
  for (const auto& r : atOther) EXPECT_FALSE(r["headers"].contains("authorization")) << r;
  EXPECT_EQ(atOther[1]["method"], "POST");
  EXPECT_GT(atOther[1]["bodyBytes"].get<int>(), 0);
}

// A listening socket whose accept queue is full: the kernel drops further SYNs, exactly what a
// black-holed address looks like from here, without sending anything off the machine.
class BlackHole {
 public:
  BlackHole() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 0) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue: the first connection sits in it unaccepted, later ones go unanswered.
    for (int i = 0; i < 2; i++) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);  // the first handshake completes on the loopback
  }
  ~BlackHole() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(NetworkTest, AConnectWithNoAnswerEndsAfterTheConnectTimeout) {
  Limits limits;
  limits.ConnectTimeout = 500ms;
  SetLimitsForTesting(limits);
  BlackHole hole;
  ASSERT_NE(hole.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(hole.port()) + "/v1";
  auto start = std::chrono::steady_clock::now();
  std::string err = initialize(base);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(contains(err, "Get \"" + base + "/models\": connection error: ")) << err;
  // The client is kept; a question meets the same wall and says the network failed.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("hi"), "error: ❌ Ошибка соединения с сервером OpenAI. Проверьте интернет.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// --- A connection that dies mid-answer ---
//
// The loopback of a private network namespace, entered by one thread only, is a network the
// test may take away: with its interface down, the server's kernel answers nothing any more,
// just as when a laptop's network goes away.

bool setLoopback(bool up) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP;
  } else {
    ifr.ifr_flags &= ~IFF_UP;
  }
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// An API server of a few lines for the namespace: the model list, then one streamed answer of
// a chunk, a pause of `pauseMs`, and (unless told to hang) a second chunk and the end.
class TinyServer {
 public:
  TinyServer(int pauseMs, bool hang) : pauseMs_(pauseMs), hang_(hang) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  static std::string chunk(const std::string& text) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
  }
  static void send(int c, const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.push_back(c);
      std::string in;
      char buf[4096];
      while (!stop_) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, n);
        std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (in.rfind("GET ", 0) == 0) {
          in.erase(0, end + 4);
          send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
                  "{\"data\":[]}");
          continue;
        }
        send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + chunk("one "));
        for (int waited = 0; waited < pauseMs_ && !stop_; waited += 50)
          std::this_thread::sleep_for(50ms);
        if (!hang_) send(c, chunk("two") + "data: [DONE]\n\n");
        while (!stop_) std::this_thread::sleep_for(50ms);
        break;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int pauseMs_;
  bool hang_;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  std::thread thread_;
};

TEST_F(NetworkTest, KeepAliveEndsADeadConnectionButNeverASlowLiveOne) {
  Limits limits;
  limits.KeepAliveIdle = 1s;
  limits.KeepAliveInterval = 1s;
  limits.KeepAliveProbes = 2;  // a dead path is given up after about 3 s
  SetLimitsForTesting(limits);
  // Everything runs on one thread that alone enters the namespace; sockets it opens stay there.
  auto result = std::async(std::launch::async, [&]() -> std::string {
    if (unshare(CLONE_NEWNET) != 0) return std::string("skip: ") + std::strerror(errno);
    if (!setLoopback(true)) return "skip: cannot raise the namespace's loopback";
    std::string report;
    {
      // Silent for 5 s, longer than the keep-alive gives a dead peer: still answered whole.
      TinyServer server(5000, false);
      std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
      EXPECT_EQ(initialize(base), "");
      std::string got = ask("hi");
      EXPECT_EQ(got, "one two");
    }
    {
      TinyServer server(0, true);
      std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
      EXPECT_EQ(initialize(base), "");
      auto stream = SendChatRequest(question("hi"));
      if (!stream.ok()) return "open: " + stream.error().message();
      auto first = stream.value()->Recv();
      EXPECT_TRUE(first.ok());
      if (first.ok()) {
        EXPECT_EQ(first->Content, "one ");
      }
      setLoopback(false);  // the network goes away mid-answer
      auto start = std::chrono::steady_clock::now();
      ClearSent();
      ::testing::internal::CaptureStdout();
      auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
      std::string out = ::testing::internal::GetCapturedStdout();
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, 15s);
      EXPECT_TRUE(contains(err.message(), "connection error")) << err.message();
      EXPECT_TRUE(contains(out, "❌ Ошибка при обработке потокового ответа: Post \"" + base +
                                    "/chat/completions\": connection error"))
          << out;
      EXPECT_EQ(SentOfType("error").size(), 1u);
      setLoopback(true);
    }
    return report;
  });
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  std::string r = result.get();
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r;
  EXPECT_EQ(r, "");
}

TEST_F(NetworkTest, AnAnswerNoPageCanShowGoesToTheConsole) {
  ASSERT_EQ(initialize(server_->BaseURL()), "");
  auto read = [&](const std::string& q) {
    ::testing::internal::CaptureStdout();
    auto stream = SendChatRequest(question(q));
    EXPECT_TRUE(stream.ok());
    if (stream.ok()) ProcessStreamingResponse(std::move(stream.value()));
    return ::testing::internal::GetCapturedStdout();
  };
  // No web UI: the text streams to the console, the closing line points nowhere else.
  protocol::SetWebUINotServing();
  std::string out = read("[[scenario:chunks:3]]");
  EXPECT_TRUE(contains(out, "c0 c1 c2 \n[")) << out;
  EXPECT_TRUE(contains(out, "] ✅ Ответ получен\n")) << out;
  EXPECT_FALSE(contains(out, "смотрите в браузере")) << out;

  // A server nobody has opened: where to open it, once; the text stays off the console.
  protocol::SetWebUIServing(4321, [] { return std::size_t{0}; });
  out = read("[[scenario:chunks:3]]") + read("[[scenario:chunks:3]]");
  const std::string hint = "📱 Ни одна страница не открыта: откройте http://localhost:4321";
  EXPECT_TRUE(contains(out, hint)) << out;
  EXPECT_EQ(out.find(hint), out.rfind(hint)) << out;
  EXPECT_FALSE(contains(out, "c0 c1")) << out;
  EXPECT_TRUE(contains(out, "✅ Ответ получен (смотрите в браузере)")) << out;
}

}  // namespace
}  // namespace ai
