#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/sse.h"
#include "base/error.h"
#include "context/chat_message.h"

// The one client of the OpenAI-compatible API (models, streamed chat completions, and the
// uploads of transcription), built at start-up, and the streaming of answers with stopping.
namespace ai {

inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";

// Time limits of the client. Named so tests can shorten them (SetLimitsForTesting).
struct Limits {
  // The model-list request that proves the endpoint reachable at start-up.
  std::chrono::milliseconds ModelsDeadline{10'000};
  // Through the SOCKS5 proxy every exchange, a whole streamed answer included, must finish
  // within this time.
  std::chrono::milliseconds ProxyRequestTimeout{60'000};
  // A connection attempt that gets no answer at all (a black-holed address) fails after this
  // instead of waiting out the system's minutes of SYN retries.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // TCP keep-alive on every API connection: after KeepAliveIdle without traffic the kernel
  // probes the peer every KeepAliveInterval and gives the connection up after KeepAliveProbes
  // unanswered probes. A live server's kernel answers the probes by itself, so a slow or
  // pausing answer is never cut; a path that died (network gone, laptop lid, packets lost)
  // ends the read with a connection error after about Idle + Probes x Interval (40 s).
  std::chrono::seconds KeepAliveIdle{20};
  std::chrono::seconds KeepAliveInterval{5};
  int KeepAliveProbes = 4;
};
// More non-data lines than this in a row end the reading of a stream with an error.
inline constexpr int kStreamEmptyLineLimit = 300;

const Limits& CurrentLimits();
void SetLimitsForTesting(const Limits& limits);

// How requests travel: directly, or through a SOCKS5 proxy with an overall time limit.
struct HttpClient {
  struct Socks5 {
    std::string Address;  // "socks5h://host:port": the proxy resolves target names
    bool HasUser = false;
    std::string User;
    std::string Password;
  };
  std::optional<Socks5> Proxy;
  std::chrono::milliseconds Timeout{0};  // 0: no overall limit
};

// Reads user name and password (empty when absent) from the URL's user information; the
// scheme is not examined. Errors: "неверный формат URL прокси: %v", "не удалось создать
// SOCKS5 dialer: %v".
base::Result<HttpClient> createProxyHTTPClient(const std::string& proxyURL);

// `url` with the password of its user information replaced by "****", for console lines.
std::string MaskURLPassword(std::string_view url);

// What a client is built from; a change to any of these makes the next GetClient build anew.
struct ClientSettings {
  std::string APIKey;
  std::string BaseURL;  // empty: the public endpoint
  bool ProxyEnabled = false;
  std::string ProxyURL;
  bool operator==(const ClientSettings&) const = default;
};
ClientSettings SettingsFromConfig();

class Client {
 public:
  Client(std::string apiKey, std::string baseURL, HttpClient http);

  const std::string& baseURL() const { return baseURL_; }
  const HttpClient& http() const { return http_; }
  // Base URL and operation path with one "/" between them.
  std::string URLFor(std::string_view path) const;
  // Only request setup reads the key; it never leaves this object in any text.
  const std::string& apiKey() const { return apiKey_; }

  // GET /models with the given deadline: passes on a status from 200 to 399 with a JSON body.
  base::Error ListModels(std::chrono::milliseconds deadline) const;

 private:
  std::string apiKey_;
  std::string baseURL_;
  HttpClient http_;
};

// What the user is told when no key is set: at start on the console, in the page's settings
// panel, and as the reply to a question asked without one.
inline constexpr const char* kNeedKeySentence =
    "🔑 Нужен API ключ: откройте «Настройки…» в окне QuorvelBot и вставьте ключ "
    "OpenAI-совместимого API — он применится к следующему вопросу.";

// Builds the shared client from the configuration and tests the endpoint. The error texts are
// the user's ("❌ ОШИБКА: API ключ не настроен", "❌ ОШИБКА: Не удалось подключиться к %s: %v").
// The client is kept even when the test fails; the failure becomes the CurrentProblem.
base::Error Initialize();
// The shared client for the configuration in force: built anew (without the test) when the key,
// base URL or proxy changed since the last one. A request keeps the client it started with, so
// an answer that is running finishes on the old one. Null when no key is set or the proxy cannot
// be set up; CurrentProblem then says why.
std::shared_ptr<const Client> GetClient();
// Why questions cannot be answered as things stand, for the page's settings panel and for a
// question's reply: kNeedKeySentence, a proxy that cannot be set up, or the failed test of the
// endpoint at start (a rejected key, an unreachable URL) until the settings change or a request
// gets through. Empty when nothing is known to be wrong.
std::string CurrentProblem();
// For a request that cannot be made (GetClient gave null): tells every page to open its
// settings with the reason ("settings_needed") and returns that reason.
std::string ReportUnusableClient();
// A request got through: a problem found at start is gone.
void NoteRequestSucceeded();
void ResetClientForTesting();

// ---- Chat streaming ----

// The error with which a read ends when it took the stop signal. Compare with Error::Is.
const base::Error& ErrGenerationStopped();
// The end of a stream: after the end marker, or when the connection closed after a whole line.
const base::Error& ErrStreamEnd();

// An open streamed chat completion. One reader at a time.
class ChatStream {
 public:
  ~ChatStream();
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;

  // The next chunk. ErrStreamEnd() at the end; ErrGenerationStopped() when this reader took
  // a pending stop signal (checked on every call and while waiting on the network, so a stop
  // ends even a read on a silent connection at once); any other error on failure. Once an
  // error is returned, every later call returns it again.
  base::Result<ChatChunk> Recv();

  // Whether Recv takes the stop signal (on by default).
  void SetWatchStop(bool watch);

  // Called by Recv each time it goes back to the network for more (at most a few kilobytes
  // are taken in per visit), so a reader that holds back what it already has can let it go
  // before it may have to wait.
  void SetBeforeNetwork(std::function<void()> hook);

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<ChatStream>> SendChatRequest(
      const std::vector<context::ChatMessage>&, bool);
  explicit ChatStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the stream: POST /chat/completions with model, messages, max_tokens (unless 0) and
// stream. Returns once the response headers are in, or early when a stop is pending (the
// stream's first Recv then takes it). On failure the user's message is the returned error's
// text, and has been broadcast as an "error" that ends the answer being shown, unless
// `broadcastFailure` is false (a caller whose question has no such answer reports it itself).
base::Result<std::unique_ptr<ChatStream>> SendChatRequest(
    const std::vector<context::ChatMessage>& messages, bool broadcastFailure = true);

struct StreamAnswer {
  std::string Answer;
  base::Error Err;
};

// Reads the stream to its end, broadcasting every non-empty piece as a "stream_chunk" and the
// whole answer as "stream_complete". A stop returns the text so far with ErrGenerationStopped
// (nothing printed or broadcast); an empty or failed stream prints and broadcasts its error and
// returns an empty answer with an error. Closes the stream on every way out.
StreamAnswer ProcessStreamingResponse(std::unique_ptr<ChatStream> stream);

// One question's answer, from sending to storing, as the text, screenshot and voice questions
// share it: marks the service generating, sends `messages` and streams the answer to the pages
// (`openedNote`, unless empty, is a debug line once the request is accepted). A whole answer
// clears the generating state and the hotkey, goes to `store` (the caller's history) and is
// followed by the completion and context summaries. A failure is printed; a stop passes
// silently. Returns whether an answer was stored. The caller resets the flags afterwards.
bool AnswerAndStore(const std::vector<context::ChatMessage>& messages,
                    const std::function<void(const std::string& answer)>& store,
                    std::string_view openedNote = {});

// Where the user can follow an answer, decided when its reading starts. Pages show it as it
// streams. With no web UI at all (switched off, or its port was taken) nothing but the console
// can, so the pieces are written there as they come. With the server up but no page open, the
// user is told once per run where to open one.
class AnswerEcho {
 public:
  AnswerEcho();
  void Piece(std::string_view text);
  // The line that ends a received answer: "✅ Ответ получен (смотрите в браузере)", or without
  // the pointer to the browser when the answer went to the console.
  void Received();

 private:
  bool console_ = false;
};

// Raises the stop signal; never waits.
void StopGeneration();
// Clears the generating flag and any pending stop signal.
void ResetGenerationFlags();

// The short Russian message shown to the user for an API failure.
std::string parseAPIError(const base::Error& err);

// True for model names that only the completions endpoint serves; such a chat request is
// refused without being sent.
bool IsCompletionOnlyModel(std::string_view model);

}  // namespace ai
