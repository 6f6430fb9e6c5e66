#include "ai/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ai/testing/ai_fixture.h"
#include "context/context.h"

namespace ai {
namespace {

using testing::AiTest;
using testing::kTestKey;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(ProxyURLTest, CredentialsAndAddress) {
  struct Case {
    std::string url;
    std::string address;
    bool hasUser;
    std::string user, password;
  } cases[] = {
      {"socks5://127.0.0.1:1080", "socks5h://127.0.0.1:1080", false, "", ""},
      {"socks5://alice:s3cret@127.0.0.1:1080", "socks5h://127.0.0.1:1080", true, "alice", "s3cret"},
      {"socks5://alice@proxy.local:9050", "socks5h://proxy.local:9050", true, "alice", ""},
      {"socks5://al%20ice:p%40ss%3Aw@h:1", "socks5h://h:1", true, "al ice", "p@ss:w"},
      {"socks5://alice:@h:1", "socks5h://h:1", true, "alice", ""},
      {"http://[::1]:1080", "socks5h://[::1]:1080", false, "", ""},  // scheme not examined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = createProxyHTTPClient(c.url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->Proxy);
    EXPECT_EQ(got->Proxy->Address, c.address);
    EXPECT_EQ(got->Proxy->HasUser, c.hasUser);
    EXPECT_EQ(got->Proxy->User, c.user);
    EXPECT_EQ(got->Proxy->Password, c.password);
    EXPECT_EQ(got->Timeout, CurrentLimits().ProxyRequestTimeout);
  }
  for (const char* bad : {"", "socks5://u:secretpw@host:notaport", "no scheme at all",
                          "socks5://u:secretpw@ho st:1"}) {
    auto got = createProxyHTTPClient(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message().rfind("неверный формат URL прокси: ", 0), 0u)
        << got.error().message();
    EXPECT_FALSE(contains(got.error().message(), "secretpw"));
  }
}

TEST(ProxyURLTest, MaskedForTheConsole) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"socks5://user:pass@host:1080", "socks5://user:****@host:1080"},
      {"socks5://user@host:1080", "socks5://user@host:1080"},
      {"socks5://host:1080", "socks5://host:1080"},
      {"socks5://user:p@ss@host:1080/x?y=1:2@z", "socks5://user:****@host:1080/x?y=1:2@z"},
      {"socks5://user:@host", "socks5://user:****@host"},
      {"http://api.example/v1", "http://api.example/v1"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskURLPassword(c.url), c.masked) << c.url;
}

class ClientTest : public AiTest {
 protected:
  // Runs Initialize and returns its error text and what it printed.
  std::pair<std::string, std::string> initialize() {
    ::testing::internal::CaptureStdout();
    base::Error err = Initialize();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(contains(out + err.message(), kTestKey)) << "the API key leaked";
    return {err.message(), out};
  }
};

TEST_F(ClientTest, KeyCheck) {
  for (const char* key : {"", "your-api-key"}) {
    config::Config cfg = BaseConfig();
    cfg.APIKey = key;
    Configure(cfg);
    server_->ClearRequests();
    auto [err, out] = initialize();
    EXPECT_EQ(err, "❌ ОШИБКА: API ключ не настроен");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(server_->Requests().empty());
  }
  // Anything else goes on to the endpoint test, even the placeholder with a trailing space.
  config::Config cfg = BaseConfig();
  cfg.APIKey = "your-api-key ";
  Configure(cfg);
  server_->ClearRequests();
  auto [err, out] = initialize();
  EXPECT_EQ(err, "");
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/models");
}

TEST_F(ClientTest, ChangedSettingsMakeANewClientAndTheOldOneStaysUsable) {
  auto [err, out] = initialize();
  ASSERT_EQ(err, "");
  std::shared_ptr<const Client> first = GetClient();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetClient(), first);  // same settings, same client
  EXPECT_EQ(CurrentProblem(), "");

  // A saved change (no restart, no ResetClientForTesting): key, then URL, then proxy.
  config::Config cfg = BaseConfig();
  cfg.APIKey = "sk-another-key-0000";
  config::InitializeWith(cfg);
  std::shared_ptr<const Client> second = GetClient();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->apiKey(), "sk-another-key-0000");
  EXPECT_EQ(first->apiKey(), kTestKey);  // an answer running on it keeps what it started with
  cfg.OpenAIBaseURL = server_->BaseURL() + "/";
  config::InitializeWith(cfg);
  EXPECT_NE(GetClient(), second);
  cfg.Socks5ProxyEnabled = true;
  cfg.Socks5ProxyURL = "socks5://127.0.0.1:1";
  config::InitializeWith(cfg);
  ASSERT_NE(GetClient(), nullptr);
  EXPECT_TRUE(GetClient()->http().Proxy);

  // No key: no client, and the one sentence on what is needed.
  cfg.APIKey = "";
  config::InitializeWith(cfg);
  EXPECT_EQ(CurrentProblem(), kNeedKeySentence);
  EXPECT_EQ(GetClient(), nullptr);
  EXPECT_EQ(CurrentProblem(), kNeedKeySentence);
}

TEST_F(ClientTest, AStartUpFailureIsTheProblemUntilTheSettingsChange) {
  auto strict = testing::FakeOpenAI::Start({"--api-key", "sk-the-right-one"});
  ASSERT_TRUE(strict.ok()) << strict.error().message();
  config::Config cfg = BaseConfig();
  cfg.OpenAIBaseURL = strict.value()->BaseURL();
  Configure(cfg);
  auto [err, out] = initialize();
  EXPECT_NE(err, "");
  EXPECT_EQ(CurrentProblem(), "❌ Неверный API ключ. Проверьте настройки.");
  cfg.APIKey = "sk-the-right-one";
  config::InitializeWith(cfg);
  EXPECT_EQ(CurrentProblem(), "");
}

TEST_F(ClientTest, SuccessLinesNameTheEndpoint) {
  auto [err, out] = initialize();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(contains(out, "🔗 Используется альтернативный API endpoint: " + server_->BaseURL()))
      << out;
  EXPECT_TRUE(contains(out, "✅ альтернативный API успешно инициализирован")) << out;
  EXPECT_FALSE(contains(out, "🔒"));
  EXPECT_NE(GetClient(), nullptr);
  EXPECT_EQ(GetClient()->baseURL(), server_->BaseURL());
}

TEST_F(ClientTest, DefaultEndpointIsOpenAI) {
  // The public endpoint is never contacted from tests: the proxy port is closed, and the
  // proxy (socks5h) would be the one to resolve the name.
  config::Config cfg = BaseConfig();
  cfg.OpenAIBaseURL = "";
  cfg.Socks5ProxyEnabled = true;
  cfg.Socks5ProxyURL = "socks5://127.0.0.1:" + std::to_string(testing::UnusedPort());
  Configure(cfg);
  auto [err, out] = initialize();
  EXPECT_EQ(err.rfind("❌ ОШИБКА: Не удалось подключиться к OpenAI API: Get "
                      "\"https://api.openai.com/v1/models\": connection error: ",
                      0),
            0u)
      << err;
  EXPECT_FALSE(contains(out, "🔗"));
  ASSERT_NE(GetClient(), nullptr);  // kept although the test failed
  EXPECT_EQ(GetClient()->baseURL(), "https://api.openai.com/v1");
}

TEST_F(ClientTest, EndpointTestFailures) {
  SetLimitsForTesting(Limits{std::chrono::milliseconds(300), std::chrono::seconds(60)});
  struct Case {
    std::vector<std::string> args;
    std::string error;  // after "❌ ОШИБКА: Не удалось подключиться к альтернативный API: "
  } cases[] = {
      {{"--models-status", "401"},
       "Get \"{base}/models\": error, status code: 401, message: Incorrect API key provided: "
       "sk-te****. You can find your API key at https://platform.openai.com/account/api-keys."},
      {{"--models-status", "500", "--models-body", "oops"},
       "Get \"{base}/models\": error, status code: 500, message: "
       "[json.exception.parse_error.101] parse error"},
      {{"--models-body", "<html>not json</html>"},
       "Get \"{base}/models\": [json.exception.parse_error.101] parse error at line 1, column 1"},
      {{"--models-status", "302", "--models-body", "{}"}, ""},  // 3xx with JSON passes
      {{"--models-delay", "2000"}, "Get \"{base}/models\": timeout: Operation timed out after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto server = testing::FakeOpenAI::Start(c.args);
    ASSERT_TRUE(server.ok()) << server.error().message();
    config::Config cfg = BaseConfig();
    cfg.OpenAIBaseURL = server.value()->BaseURL();
    Configure(cfg);
    auto [err, out] = initialize();
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    std::string want = "❌ ОШИБКА: Не удалось подключиться к альтернативный API: " + c.error;
    if (auto at = want.find("{base}"); at != std::string::npos) {
      want.replace(at, 6, cfg.OpenAIBaseURL);
    }
    EXPECT_EQ(err.substr(0, want.size()), want);
    EXPECT_FALSE(contains(out, "успешно"));
    EXPECT_NE(GetClient(), nullptr);
  }
}

TEST_F(ClientTest, ProxySetupErrors) {
  config::Config cfg = BaseConfig();
  cfg.Socks5ProxyEnabled = true;
  cfg.Socks5ProxyURL = "socks5://bob:hunter2@127.0.0.1:port";
  Configure(cfg);
  auto [err, out] = initialize();
  EXPECT_EQ(
      err.rfind("❌ ОШИБКА: Не удалось настроить SOCKS5 прокси: неверный формат URL прокси: ", 0),
      0u)
      << err;
  EXPECT_FALSE(contains(err + out, "hunter2"));
  EXPECT_EQ(GetClient(), nullptr);  // nothing stored; the lazy retry fails the same way

  // Switched on without a URL: a direct connection and no proxy line.
  cfg.Socks5ProxyURL = "";
  Configure(cfg);
  auto [err2, out2] = initialize();
  EXPECT_EQ(err2, "");
  EXPECT_FALSE(contains(out2, "🔒"));
  EXPECT_FALSE(GetClient()->http().Proxy);
}

class Socks5Test : public ClientTest {
 protected:
  config::Config proxied(const std::string& url) {
    config::Config cfg = BaseConfig();
    cfg.Socks5ProxyEnabled = true;
    cfg.Socks5ProxyURL = url;
    return cfg;
  }
  static std::string url(const std::string& userinfo, int port) {
    return "socks5://" + userinfo + "127.0.0.1:" + std::to_string(port);
  }
};

TEST_F(Socks5Test, StartAndAnswerThroughAnAuthenticatingProxy) {
  auto proxy = testing::Microsocks::Start("alice", "pr0xy-Secret");
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  int port = proxy.value()->port();
  Configure(proxied(url("alice:pr0xy-Secret@", port)));

  auto [err, out] = initialize();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(contains(out, "🔒 Используется SOCKS5 прокси: " + url("alice:****@", port))) << out;
  EXPECT_FALSE(contains(out, "pr0xy-Secret"));

  ::testing::internal::CaptureStdout();
  auto stream = SendChatRequest(context::PrepareMessagesForAPIWithTab(1, "", "Через прокси"));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto [answer, aerr] = ProcessStreamingResponse(std::move(stream.value()));
  std::string streamed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(aerr) << aerr.message();
  EXPECT_EQ(answer.rfind("Ответ на: Через прокси", 0), 0u);
  EXPECT_FALSE(contains(streamed, "pr0xy-Secret") || contains(streamed, kTestKey));

  // Wrong credentials: the start-up test fails, without showing either secret.
  Configure(proxied(url("alice:wrong-Secret@", port)));
  auto [bad, badOut] = initialize();
  EXPECT_EQ(bad.rfind("❌ ОШИБКА: Не удалось подключиться к альтернативный API: ", 0), 0u) << bad;
  EXPECT_TRUE(contains(bad, "connection error"));
  EXPECT_FALSE(contains(bad + badOut, "wrong-Secret"));
  EXPECT_TRUE(contains(badOut, url("alice:****@", port)));

  // No credentials at all: the proxy insists on them.
  Configure(proxied(url("", port)));
  EXPECT_NE(initialize().first, "");
}

// What the proxy is offered, read off the wire: microsocks cannot take an empty password
// (it wants at least one byte), so a listening socket plays the proxy's first two steps.
TEST_F(Socks5Test, MethodsOfferedAndAnEmptyPasswordOnTheWire) {
  struct Case {
    std::string userinfo;
    std::vector<unsigned char> methods;
    std::string auth;  // the RFC 1929 request, when the proxy picks user/password
  } cases[] = {
      {"", {0x00}, ""},
      {"carol@",
       {0x00, 0x02},
       std::string("\x01\x05"
                   "carol"
                   "\x00",
                   8)},
      {"carol:pw@",
       {0x00, 0x02},
       std::string("\x01\x05"
                   "carol"
                   "\x02"
                   "pw",
                   10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userinfo);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    Configure(proxied(url(c.userinfo, ntohs(addr.sin_port))));

    std::string greeting, auth;
    std::thread proxy([&] {
      int fd = accept(listener, nullptr, nullptr);
      auto readSome = [&](std::string* into) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) into->append(buf, static_cast<size_t>(n));
      };
      readSome(&greeting);
      bool wantsAuth = !c.auth.empty();
      unsigned char choice[2] = {5, static_cast<unsigned char>(wantsAuth ? 2 : 0xFF)};
      (void)!write(fd, choice, 2);
      if (wantsAuth) {
        readSome(&auth);
        unsigned char reject[2] = {1, 1};
        (void)!write(fd, reject, 2);
      }
      close(fd);
    });
    EXPECT_NE(initialize().first, "");
    proxy.join();
    close(listener);

    ASSERT_GE(greeting.size(), 2u);
    EXPECT_EQ(greeting[0], 5);
    EXPECT_EQ(std::vector<unsigned char>(greeting.begin() + 2, greeting.end()), c.methods);
    EXPECT_EQ(auth, c.auth);
  }
}

TEST_F(Socks5Test, AnswersThroughTheProxyHaveATimeLimit) {
  auto proxy = testing::Microsocks::Start("", "");
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  SetLimitsForTesting(Limits{std::chrono::seconds(10), std::chrono::milliseconds(500)});
  Configure(proxied(url("", proxy.value()->port())));
  ASSERT_EQ(initialize().first, "");

  auto stream = SendChatRequest(context::PrepareMessagesForAPIWithTab(1, "", "[[scenario:slow]]"));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ::testing::internal::CaptureStdout();
  auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(contains(err.message(), "timeout: Operation timed out")) << err.message();
  EXPECT_TRUE(contains(out, "❌ Ошибка при обработке потокового ответа: Post \"")) << out;
  EXPECT_EQ(parseAPIError(err), "❌ Превышено время ожидания ответа от сервера.");
}

}  // namespace
}  // namespace ai
