#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/http.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "protocol/message.h"

namespace ai {
namespace {

// An error body is a few hundred bytes; more is not worth keeping.
constexpr std::size_t kMaxErrorBodyBytes = 1 << 20;
// Non-data lines are kept only to recognise an error object sent without "data:".
constexpr std::size_t kMaxNonDataBytes = 64 << 10;
// How much one wait on the network takes in before the reader relays it: a fast stream then
// moves in small rounds, and a chunk does not sit behind thousands of others.
constexpr std::size_t kReadAheadBytes = 16 << 10;
// A data line this long is no chunk of a chat answer.
constexpr std::size_t kMaxLineBytes = 16 << 20;
// The wait on the network has no time limit of its own; this only bounds one poll call.
constexpr int kMaxPollMs = 3'600'000;

// The models that only the completions endpoint serves.
constexpr std::array<std::string_view, 18> kCompletionOnlyModels = {
    "text-davinci-003",
    "text-davinci-002",
    "text-davinci-001",
    "text-curie-001",
    "text-babbage-001",
    "text-ada-001",
    "davinci",
    "davinci-002",
    "davinci-instruct-beta",
    "curie",
    "curie-instruct-beta",
    "babbage",
    "babbage-002",
    "ada",
    "code-davinci-002",
    "code-davinci-001",
    "code-cushman-001",
    "gpt-3.5-turbo-instruct",
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

const base::Error& ErrGenerationStopped() {
  static const base::Error err = base::Error::New("generation stopped by user");
  return err;
}

const base::Error& ErrStreamEnd() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

bool IsCompletionOnlyModel(std::string_view model) {
  return std::find(kCompletionOnlyModels.begin(), kCompletionOnlyModels.end(), model) !=
         kCompletionOnlyModels.end();
}

// The transfer runs on a private multi handle driven through libcurl's socket interface: the
// reader waits on the transfer's sockets and on the stop signal's descriptor in one poll, so a
// stop wakes a read on a silent connection at once, without any polling interval. Telling
// libcurl which socket is ready also spares it a poll of its own before every read, which for a
// stream of small pieces was most of the system calls per piece.
struct ChatStream::Impl {
  enum class StopMode { kIgnore, kPeek, kTake };
  enum class Wake { kProgress, kStop };
  using Clock = std::chrono::steady_clock;

  explicit Impl(const Client& client) : request(client, "/chat/completions") {}
  ~Impl() {
    if (multi) {
      curl_multi_remove_handle(multi, request.handle());
      curl_multi_cleanup(multi);
    }
  }

  void Start(std::string requestBody) {
    body = std::move(requestBody);
    CURL* h = request.handle();
    request.AddHeader("Content-Type: application/json");
    request.AddHeader("Accept: text/event-stream");
    request.AddHeader("Cache-Control: no-cache");
    request.AddHeader("Connection: keep-alive");
    request.ApplyHeaders();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_add_handle(multi, h);  // due at once: the first wait starts the transfer
  }

  // libcurl says which of its sockets it waits on, and for what.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& watched = static_cast<Impl*>(user)->sockets;
    auto it = std::find_if(watched.begin(), watched.end(),
                           [fd](const pollfd& p) { return p.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (it != watched.end()) watched.erase(it);
      return 0;
    }
    short events = 0;
    if (what & CURL_POLL_IN) events |= POLLIN;
    if (what & CURL_POLL_OUT) events |= POLLOUT;
    if (it == watched.end()) {
      watched.push_back(pollfd{fd, events, 0});
    } else {
      it->events = events;
    }
    return 0;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      self->status = 0;
      self->location = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && std::isdigit((unsigned char)line[i]); i++)
          self->status = self->status * 10 + (line[i] - '0');
      }
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self->location = true;
    } else if ((line == "\r\n" || line == "\n") && self->status >= 200) {
      // Informational 1xx blocks come before the real one, and so do redirects, which libcurl
      // follows (one it cannot follow ends the transfer with an error).
      if (!(self->status >= 300 && self->status < 400 && self->location)) self->headersDone = true;
    }
    return size * n;
  }

  static size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view bytes(data, size * n);
    // Enough for this round: libcurl keeps the rest until the reader has relayed what it has.
    if (self->pumped >= kReadAheadBytes) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pumped += bytes.size();
    if (!self->stamped) {
      self->received = Clock::now();
      self->stamped = true;
    }
    self->bytesIn += bytes.size();
    if (internal::IsFailureStatus(self->status)) {
      if (self->errorBody.size() + bytes.size() > kMaxErrorBodyBytes) return 0;
      self->errorBody.append(bytes);
    } else {
      if (self->lines.PartialSize() + bytes.size() > kMaxLineBytes) return 0;
      self->lines.Feed(bytes);
    }
    return size * n;
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // How long the next wait may last, in ms: until libcurl's next timeout, else unbounded. Asked
  // afresh before every wait rather than kept from a timer callback, which libcurl makes only
  // when the time changes: a timeout it found not yet due would otherwise be lost.
  int waitMs() const {
    long ms = -1;
    curl_multi_timeout(multi, &ms);
    return ms < 0 ? kMaxPollMs : static_cast<int>(std::min<long>(ms, kMaxPollMs));
  }

  // Drives the transfer until something happens: new bytes, the headers, the end of the
  // transfer, or (unless ignored) a pending stop signal.
  Wake Pump(StopMode mode) {
    base::OneSlotSignal& stop = config::GetState().StopEvent;
    const std::size_t before = bytesIn;
    const bool headersBefore = headersDone;
    stamped = false;
    pumped = 0;
    if (beforeNetwork) beforeNetwork();
    if (paused) {
      paused = false;
      // May deliver held bytes at once; for the rest libcurl makes its timeout due at once.
      curl_easy_pause(request.handle(), CURLPAUSE_CONT);
    }
    int running = 0;
    for (;;) {
      collectDone();
      if (done || bytesIn != before || headersDone != headersBefore) return Wake::kProgress;
      if (mode == StopMode::kTake && stop.TryTake()) return Wake::kStop;
      if (mode == StopMode::kPeek && stop.pending()) return Wake::kStop;
      int timeout = waitMs();
      if (timeout == 0) {
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        continue;
      }
      // The signal's descriptor is readable while a stop is pending; another reader may take
      // it first, in which case the loop simply waits again.
      ready = sockets;
      if (mode != StopMode::kIgnore) ready.push_back(pollfd{stop.fd(), POLLIN, 0});
      int n = poll(ready.data(), ready.size(), timeout);
      if (n <= 0) continue;  // the timeout is due, or a signal interrupted the wait
      for (const pollfd& p : ready) {
        if (p.fd == stop.fd() || p.revents == 0) continue;
        int bits = 0;
        if (p.revents & POLLIN) bits |= CURL_CSELECT_IN;
        if (p.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, p.fd, bits, &running);
      }
    }
  }

  // Waits for the response headers. kStop only when the stop came first.
  Wake AwaitHeaders(StopMode mode) {
    while (!headersDone && !done) {
      if (Pump(mode) == Wake::kStop) return Wake::kStop;
    }
    return Wake::kProgress;
  }

  // The error of an exchange that ended before a usable response: a transport failure, or a
  // failing status with its body read to the end. A stop cuts the body short: a taken one
  // makes the stop the outcome, a peeked one leaves the body as far as it came.
  base::Error OpenError(StopMode mode) {
    if (!headersDone) return done ? request.TransportError("Post", result) : base::Error();
    if (status >= 300 && status < 400) {
      return request.Failed("Post", base::Error::New(base::Sprintf(
                                        "redirect status %ld without a Location header", status)));
    }
    if (!internal::IsFailureStatus(status)) return {};
    while (!done) {
      if (Pump(mode) == Wake::kStop) {
        if (mode == StopMode::kTake) return ErrGenerationStopped();
        break;
      }
    }
    return request.StatusError("Post", status, errorBody);
  }

  base::Result<ChatChunk> Next(StopMode mode) {
    for (;;) {
      while (std::optional<std::string> line = lines.Next()) {
        std::optional<std::string_view> payload = DataPayload(*line);
        if (!payload) {
          if (++emptyLines > kStreamEmptyLineLimit) {
            return base::Error::New("stream has sent too many empty messages");
          }
          if (nonData.size() + line->size() <= kMaxNonDataBytes) nonData += *line;
          continue;
        }
        emptyLines = 0;
        if (*payload == "[DONE]") return ErrStreamEnd();
        base::Result<ChatChunk> chunk = ParseChunk(*payload);
        if (chunk.ok()) chunk->Received = received;
        return chunk;
      }
      if (done) {
        if (result != CURLE_OK) return request.TransportError("Post", result);
        // A server may answer 200 with a bare error object instead of events.
        if (auto msg = ErrorMessageOfBody(nonData)) return base::Error::New(*msg);
        return ErrStreamEnd();
      }
      if (Pump(mode) == Wake::kStop) return ErrGenerationStopped();
    }
  }

  internal::Request request;
  CURLM* multi = nullptr;
  std::string body;
  long status = 0;
  bool location = false;  // the current header block has a Location
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::size_t bytesIn = 0;
  std::size_t pumped = 0;  // bytes taken in the current Pump
  bool paused = false;
  bool stamped = false;
  std::chrono::steady_clock::time_point received;
  std::vector<pollfd> sockets;  // what libcurl waits on
  std::vector<pollfd> ready;    // one wait's set: the sockets and the stop signal
  LineSplitter lines;
  std::string errorBody;
  std::string nonData;
  int emptyLines = 0;
  bool watchStop = true;
  std::function<void()> beforeNetwork;
  base::Error final;  // set once the stream has ended, failed or stopped
};

ChatStream::ChatStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatStream::~ChatStream() = default;

void ChatStream::SetWatchStop(bool watch) { impl_->watchStop = watch; }

void ChatStream::SetBeforeNetwork(std::function<void()> hook) {
  impl_->beforeNetwork = std::move(hook);
}

base::Result<ChatChunk> ChatStream::Recv() {
  Impl& s = *impl_;
  if (s.final) return s.final;
  auto finish = [&](base::Error err) -> base::Result<ChatChunk> {
    s.final = err;
    return err;
  };
  Impl::StopMode mode = s.watchStop ? Impl::StopMode::kTake : Impl::StopMode::kIgnore;
  if (s.watchStop && config::GetState().StopEvent.TryTake()) return finish(ErrGenerationStopped());
  if (!s.headersDone) {
    // Only when SendChatRequest returned early because a stop was pending.
    if (s.AwaitHeaders(mode) == Impl::Wake::kStop) return finish(ErrGenerationStopped());
    if (base::Error err = s.OpenError(mode)) return finish(err);
  }
  base::Result<ChatChunk> next = s.Next(mode);
  if (!next.ok()) return finish(next.error());
  return next;
}

base::Result<std::unique_ptr<ChatStream>> SendChatRequest(
    const std::vector<context::ChatMessage>& messages, bool broadcastFailure) {
  std::shared_ptr<const Client> client = GetClient();
  if (!client) {
    std::string why = ReportUnusableClient();
    if (broadcastFailure) protocol::BroadcastError(why);
    return base::Error::New(why);
  }
  auto fail = [broadcastFailure](const base::Error& err) -> base::Error {
    std::string message = parseAPIError(err);
    if (broadcastFailure) protocol::BroadcastError(message);
    return base::Error::New(message);
  };
  const auto cfg = config::Get();
  if (IsCompletionOnlyModel(cfg->Model)) {
    return fail(base::Error::New(
        "this model is not supported by the chat completions endpoint, use the completions "
        "endpoint instead"));
  }

  nlohmann::ordered_json request;
  request["model"] = cfg->Model;
  request["messages"] = nlohmann::ordered_json::array();
  for (const context::ChatMessage& m : messages) request["messages"].push_back(m.ToJson());
  if (cfg->MaxTokens != 0) request["max_tokens"] = cfg->MaxTokens;
  request["stream"] = true;

  auto impl = std::make_unique<ChatStream::Impl>(*client);
  // Text from outside (transcripts, answers) may hold broken UTF-8; replace it, don't fail.
  impl->Start(request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  using Mode = ChatStream::Impl::StopMode;
  // A pending stop is only looked at here: the stream's reader takes it on its first Recv.
  if (impl->AwaitHeaders(Mode::kPeek) == ChatStream::Impl::Wake::kProgress) {
    if (base::Error err = impl->OpenError(Mode::kPeek)) return fail(err);
    NoteRequestSucceeded();
  }
  return std::unique_ptr<ChatStream>(new ChatStream(std::move(impl)));
}

StreamAnswer ProcessStreamingResponse(std::unique_ptr<ChatStream> stream) {
  if (!stream) return {"", base::Error::New("stream is nil")};
  // One network read often brings many pieces (a fast model, a proxy that buffers): they go to
  // the pages together, in one write per page, before the reader goes back to the network.
  protocol::BroadcastBatch pieces;
  stream->SetBeforeNetwork([&pieces] { pieces.Flush(); });
  std::string answer;
  AnswerEcho echo;
  for (;;) {
    base::Result<ChatChunk> next = stream->Recv();
    if (next.ok()) {
      if (!next->Content.empty()) {
        answer += next->Content;
        protocol::BroadcastStreamChunk(next->Content);
        echo.Piece(next->Content);
      }
      continue;
    }
    const base::Error& err = next.error();
    if (err.Is(ErrGenerationStopped())) return {std::move(answer), err};
    if (err.Is(ErrStreamEnd())) {
      if (answer.empty()) {
        console::CleanPrint("⚠️ Получен пустой ответ от ИИ");
        protocol::BroadcastError("Получен пустой ответ от ИИ");
        return {"", base::Error::New("пустой ответ")};
      }
      echo.Received();
      protocol::BroadcastStreamComplete(answer);
      return {std::move(answer), {}};
    }
    std::string line = "❌ Ошибка при обработке потокового ответа: " + err.message();
    console::CleanPrint(line);
    protocol::BroadcastError(line);
    return {"", err};
  }
}

bool AnswerAndStore(const std::vector<context::ChatMessage>& messages,
                    const std::function<void(const std::string& answer)>& store,
                    std::string_view openedNote) {
  config::State& st = config::GetState();
  st.SetGenerating(true);
  auto stream = SendChatRequest(messages);
  if (!stream.ok()) {
    if (stream.error().message() == kNeedKeySentence) {
      // Not a failed request: none was made. The user is told what to do.
      console::CleanPrint(kNeedKeySentence);
    } else {
      console::CleanPrintf("❌ Ошибка отправки запроса: %s", stream.error().message().c_str());
    }
    return false;
  }
  if (!openedNote.empty()) console::CleanPrint(openedNote, true);
  auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
  if (err) {
    if (!err.Is(ErrGenerationStopped())) {
      console::CleanPrintf("❌ Ошибка обработки ответа: %s", err.message().c_str());
    }
    return false;
  }
  if (answer.empty()) {
    console::CleanPrint("⚠️ Получен пустой ответ от ИИ");
    return false;
  }
  st.SetGenerating(false);
  st.SetCurrentHotkey("");
  store(answer);
  console::ShowGenerationComplete();
  console::ShowContextInfo();
  return true;
}

void StopGeneration() { config::GetState().StopGeneration(); }

void ResetGenerationFlags() {
  config::State& st = config::GetState();
  st.SetGenerating(false);
  st.ResetStopEvent();
}

std::string parseAPIError(const base::Error& err) {
  struct Row {
    std::string_view needles[2];  // an empty one matches nothing
    const char* message;
  };
  static const Row kRows[] = {
      {{"insufficient_quota", "quota"},
       "❌ Недостаточно средств на счете OpenAI. Пополните баланс."},
      {{"rate_limit", "too many requests"}, "❌ Превышен лимит запросов. Попробуйте позже."},
      {{"invalid_api_key", "authentication"}, "❌ Неверный API ключ. Проверьте настройки."},
      {{"model_not_found"}, "❌ Модель не найдена. Проверьте название модели в настройках."},
      {{"context_length_exceeded", "maximum context length"},
       "❌ Превышена максимальная длина контекста. Очистите историю."},
      {{"timeout", "deadline"}, "❌ Превышено время ожидания ответа от сервера."},
      {{"connection", "network"}, "❌ Ошибка соединения с сервером OpenAI. Проверьте интернет."},
  };
  std::string text = err.message();
  std::string lowered = lower(std::string(internal::WithoutURLLabel(text)));
  for (const Row& row : kRows) {
    for (std::string_view needle : row.needles) {
      if (!needle.empty() && lowered.find(needle) != std::string::npos) return row.message;
    }
  }
  return "❌ Ошибка API: " + text;
}

}  // namespace ai
