#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai/client.h"
#include "ai/testing/ai_fixture.h"
#include "context/context.h"

namespace ai {
namespace {

using namespace std::chrono_literals;
using testing::AiTest;

std::vector<context::ChatMessage> question(const std::string& text) {
  return context::PrepareMessagesForAPIWithTab(1, "system prompt", text);
}

// Runs ProcessStreamingResponse on its own thread, so a test can stop it or give up on it.
std::future<StreamAnswer> readAsync(std::unique_ptr<ChatStream> stream) {
  return std::async(std::launch::async, [s = std::move(stream)]() mutable {
    return ProcessStreamingResponse(std::move(s));
  });
}

TEST(ParseAPIErrorTest, FirstMatchingRowWinsIgnoringCase) {
  struct Case {
    const char* error;
    const char* message;
  } cases[] = {
      {"error, status code: 429, message: You exceeded your current QUOTA",
       "❌ Недостаточно средств на счете OpenAI. Пополните баланс."},
      {"insufficient_quota", "❌ Недостаточно средств на счете OpenAI. Пополните баланс."},
      {"quota and timeout", "❌ Недостаточно средств на счете OpenAI. Пополните баланс."},
      {"Rate_Limit_Exceeded", "❌ Превышен лимит запросов. Попробуйте позже."},
      {"429 Too Many Requests", "❌ Превышен лимит запросов. Попробуйте позже."},
      {"code invalid_api_key", "❌ Неверный API ключ. Проверьте настройки."},
      {"Authentication failed", "❌ Неверный API ключ. Проверьте настройки."},
      {"model_not_found", "❌ Модель не найдена. Проверьте название модели в настройках."},
      {"context_length_exceeded", "❌ Превышена максимальная длина контекста. Очистите историю."},
      {"This model's Maximum Context Length is 8192",
       "❌ Превышена максимальная длина контекста. Очистите историю."},
      {"request timeout: Operation timed out", "❌ Превышено время ожидания ответа от сервера."},
      {"context deadline exceeded", "❌ Превышено время ожидания ответа от сервера."},
      {"connection error: Connection refused",
       "❌ Ошибка соединения с сервером OpenAI. Проверьте интернет."},
      {"network is unreachable", "❌ Ошибка соединения с сервером OpenAI. Проверьте интернет."},
      {"something Else", "❌ Ошибка API: something Else"},
      {"", "❌ Ошибка API: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseAPIError(base::Error::New(c.error)), c.message) << c.error;
  }
  // The whole chain is matched, not only the outer text.
  EXPECT_EQ(parseAPIError(base::Error::Wrap("outer", base::Error::New("quota"))),
            "❌ Недостаточно средств на счете OpenAI. Пополните баланс.");
}

TEST(CompletionOnlyModelTest, OlderModelsAreRefused) {
  for (const char* m : {"text-davinci-003", "text-davinci-002", "davinci", "curie", "babbage",
                        "ada", "text-ada-001", "davinci-002", "babbage-002", "code-davinci-002"}) {
    EXPECT_TRUE(IsCompletionOnlyModel(m)) << m;
  }
  for (const char* m : {"gpt-4o-mini", "gpt-3.5-turbo", "DAVINCI", "davinci ", "o1", ""}) {
    EXPECT_FALSE(IsCompletionOnlyModel(m)) << m;
  }
}

class ChatTest : public AiTest {};

TEST_F(ChatTest, RequestCarriesExactlyTheDocumentedKeysAndHeaders) {
  for (int64_t maxTokens : {0, 1500}) {
    SCOPED_TRACE(maxTokens);
    config::Config cfg = BaseConfig();
    cfg.MaxTokens = maxTokens;
    Configure(cfg);
    config::GetState().AddToHistoryForTab(1, "earlier question", "earlier answer");
    server_->ClearRequests();

    auto messages = question("Что такое B-tree?");
    auto stream = SendChatRequest(messages);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
    ASSERT_FALSE(err) << err.message();

    auto requests = server_->Requests();
    // A client built on demand (not at start-up) sends no model-list test first.
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/v1/chat/completions");
    std::vector<std::string> keys;
    for (auto& [k, v] : req["body"].items()) keys.push_back(k);
    if (maxTokens == 0) {
      EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "stream"}));
      EXPECT_EQ(req["body"]["max_tokens"], 1500);
    }
    EXPECT_EQ(req["body"]["model"], "gpt-4o-mini");
    EXPECT_EQ(req["body"]["stream"], true);
    nlohmann::ordered_json want = nlohmann::ordered_json::array();
    for (auto& m : messages) want.push_back(m.ToJson());
    EXPECT_EQ(req["body"]["messages"], want);
    EXPECT_EQ(req["body"]["messages"].size(), 4u);  // system, the replayed pair, the question

    const auto& h = req["headers"];
    EXPECT_EQ(h["authorization"], std::string("Bearer ") + testing::kTestKey);
    EXPECT_EQ(h["content-type"], "application/json");
    EXPECT_EQ(h["accept"], "text/event-stream");
    EXPECT_EQ(h["cache-control"], "no-cache");
    EXPECT_EQ(h["connection"], "keep-alive");
    EXPECT_FALSE(h.contains("openai-organization"));
  }
}

// Every streamed answer: its chunks in order, then stream_complete with their concatenation.
TEST_F(ChatTest, StreamsThatComplete) {
  const std::string normal = "Ответ на: Вопрос\n\n```python\ndef answer():\n    return 42\n```\n";
  std::string fifty;
  for (int i = 0; i < 50; i++) fifty += "c" + std::to_string(i) + " ";
  struct Case {
    std::string scenario;
    std::string answer;
  } cases[] = {
      {"normal", normal},
      {"crlf", normal},
      {"cr", normal},
      {"nospace", normal},
      {"keepalive:5", normal},
      {"keepalive:299", normal},  // with the blank line before them: 300 in a row, the limit
      {"chunks:50", fifty},
      {"no-done", normal},
      {"partial-line", normal},  // the unterminated last line is dropped
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ClearSent();
    config::GetState().SetCurrentQuestionType("text");
    auto stream = SendChatRequest(question("Вопрос [[scenario:" + c.scenario + "]]"));
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    ::testing::internal::CaptureStdout();
    auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(answer, c.answer);
    EXPECT_NE(out.find("✅ Ответ получен (смотрите в браузере)"), std::string::npos);

    auto msgs = Sent();
    ASSERT_GE(msgs.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i + 1 < msgs.size(); i++) {
      EXPECT_EQ(msgs[i].Type, "stream_chunk");
      EXPECT_FALSE(msgs[i].Content.empty());
      EXPECT_EQ(msgs[i].Metadata.dump(), R"({"question_type":"text"})");
      joined += msgs[i].Content;
    }
    EXPECT_EQ(joined, c.answer);
    EXPECT_EQ(msgs.back().Type, "stream_complete");
    EXPECT_EQ(msgs.back().Content, c.answer);
    EXPECT_EQ(config::GetState().GetCurrentQuestionType(), "");
  }
}

TEST_F(ChatTest, StreamsThatFail) {
  const std::string serverError = "The server had an error while processing your request.";
  struct Case {
    std::string scenario;
    std::string error;      // returned
    std::string broadcast;  // the one "error" message
    std::string printed;
  } cases[] = {
      {"empty", "пустой ответ", "Получен пустой ответ от ИИ",
       "⚠️ Получен пустой ответ от ИИ"},
      {"stream-error", serverError, "❌ Ошибка при обработке потокового ответа: " + serverError,
       "❌ Ошибка при обработке потокового ответа: " + serverError},
      {"keepalive:301", "stream has sent too many empty messages",
       "❌ Ошибка при обработке потокового ответа: stream has sent too many empty messages",
       "❌ Ошибка при обработке потокового ответа: stream has sent too many empty messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ClearSent();
    auto stream = SendChatRequest(question("q [[scenario:" + c.scenario + "]]"));
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    ::testing::internal::CaptureStdout();
    auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(answer, "");  // what came before the failure is dropped
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    auto errors = SentOfType("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Content, c.broadcast);
    EXPECT_TRUE(SentOfType("stream_complete").empty());
  }
}

TEST_F(ChatTest, RequestsThatCannotBeOpened) {
  struct Case {
    std::string scenario;
    std::string message;
  } cases[] = {
      {"status:429:quota", "❌ Недостаточно средств на счете OpenAI. Пополните баланс."},
      // The API's own texts for these name no row's words (the code is not part of the text),
      // so they reach the user in the general form.
      {"status:429",
       "❌ Ошибка API: error, status code: 429, message: Rate limit reached for requests"},
      {"status:401",
       "❌ Ошибка API: error, status code: 401, message: Incorrect API key provided: sk-te****. You "
       "can find your API key at https://platform.openai.com/account/api-keys."},
      {"status:404",
       "❌ Ошибка API: error, status code: 404, message: The model `no-such-model` does not exist "
       "or you do not have access to it."},
      {"status:400", "❌ Превышена максимальная длина контекста. Очистите историю."},
      {"status:500",
       "❌ Ошибка API: error, status code: 500, message: The server had an error while "
       "processing your request."},
      {"status:503:noerror",
       "❌ Ошибка API: error, status code: 503, message: response body holds no error object"},
  };
  // The general form names the URL that answered.
  const std::string general = "❌ Ошибка API: ";
  const std::string url = "Post \"" + server_->BaseURL() + "/chat/completions\": ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::string want = c.message;
    if (want.rfind(general, 0) == 0) want.insert(general.size(), url);
    ClearSent();
    auto stream = SendChatRequest(question("[[scenario:" + c.scenario + "]]"));
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message(), want);
    auto msgs = Sent();
    ASSERT_EQ(msgs.size(), 1u);  // broadcast once, by the opener
    EXPECT_EQ(msgs[0].Type, "error");
    EXPECT_EQ(msgs[0].Content, want);
  }

  // A body that is not JSON: the decoder's complaint stands in for the message.
  auto html = SendChatRequest(question("[[scenario:status:502:html]]"));
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().message().rfind(general + url + "error, status code: 502, message: ", 0),
            0u)
      << html.error().message();
  EXPECT_NE(html.error().message().find("parse_error"), std::string::npos);
}

TEST_F(ChatTest, UnreachableEndpointAndMissingClient) {
  config::Config cfg = BaseConfig();
  cfg.OpenAIBaseURL = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/v1";
  Configure(cfg);
  // The client is built on demand without a test; the request itself meets the dead port.
  ClearSent();
  auto stream = SendChatRequest(question("hi"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "❌ Ошибка соединения с сервером OpenAI. Проверьте интернет.");
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Content, stream.error().message());

  cfg.APIKey = "";
  Configure(cfg);
  ClearSent();
  ::testing::internal::CaptureStdout();
  stream = SendChatRequest(question("hi"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(stream.ok());
  // No request without a key: the pages open their settings and are told what is needed.
  EXPECT_EQ(stream.error().message(), kNeedKeySentence);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0].Type, "settings_needed");
  EXPECT_EQ(Sent()[0].Content, kNeedKeySentence);
  EXPECT_EQ(Sent()[1].Type, "error");
  EXPECT_EQ(Sent()[1].Content, kNeedKeySentence);
}

TEST_F(ChatTest, CompletionOnlyModelIsRefusedWithoutARequest) {
  config::Config cfg = BaseConfig();
  cfg.Model = "text-davinci-003";
  Configure(cfg);
  ASSERT_FALSE(Initialize());
  server_->ClearRequests();
  auto stream = SendChatRequest(question("hi"));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message().rfind("❌ Ошибка API: this model is not supported", 0), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Content, stream.error().message());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ChatTest, NilStream) {
  auto [answer, err] = ProcessStreamingResponse(nullptr);
  EXPECT_EQ(err.message(), "stream is nil");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ChatTest, StopBeforeTheFirstChunk) {
  auto stream = SendChatRequest(question("[[scenario:normal]]"));
  ASSERT_TRUE(stream.ok());
  StopGeneration();
  ::testing::internal::CaptureStdout();
  auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.Is(ErrGenerationStopped()));
  EXPECT_EQ(err.message(), "generation stopped by user");
  EXPECT_EQ(answer, "");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(config::GetState().StopEvent.pending());
}

TEST_F(ChatTest, StopEndsAReadWaitingOnASilentStream) {
  auto stream = SendChatRequest(question("[[scenario:silent]]"));
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto reading = readAsync(std::move(stream.value()));
  ASSERT_EQ(reading.wait_for(300ms), std::future_status::timeout);  // really waiting
  StopGeneration();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  StreamAnswer got = reading.get();
  EXPECT_TRUE(got.Err.Is(ErrGenerationStopped()));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ChatTest, StopMidStreamKeepsThePartialAnswerAndSendsNoCompletion) {
  auto stream = SendChatRequest(question("[[scenario:slow:50]]"));
  ASSERT_TRUE(stream.ok());
  auto reading = readAsync(std::move(stream.value()));
  for (int i = 0; i < 200 && SentOfType("stream_chunk").size() < 2; i++) {
    std::this_thread::sleep_for(10ms);
  }
  StopGeneration();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  StreamAnswer got = reading.get();
  EXPECT_TRUE(got.Err.Is(ErrGenerationStopped()));
  std::string relayed;
  for (auto& m : SentOfType("stream_chunk")) relayed += m.Content;
  EXPECT_EQ(got.Answer, relayed);
  EXPECT_EQ(got.Answer.rfind("s0 s1 ", 0), 0u) << got.Answer;
  EXPECT_TRUE(SentOfType("stream_complete").empty());
}

TEST_F(ChatTest, StopPendingWhileTheServerHasNotAnsweredYet) {
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    StopGeneration();
  });
  auto stream = SendChatRequest(question("[[scenario:hang]]"));
  stopper.join();
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_TRUE(config::GetState().StopEvent.pending());  // left for the reader to take
  auto [answer, err] = ProcessStreamingResponse(std::move(stream.value()));
  EXPECT_TRUE(err.Is(ErrGenerationStopped()));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ChatTest, OneStopEndsOneOfTwoReaders) {
  auto a = SendChatRequest(question("[[scenario:silent]]"));
  auto b = SendChatRequest(question("[[scenario:silent]]"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto ra = readAsync(std::move(a.value()));
  auto rb = readAsync(std::move(b.value()));
  std::this_thread::sleep_for(200ms);
  StopGeneration();
  // Exactly one reader takes the signal; the other keeps waiting.
  auto first = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < first &&
         ra.wait_for(0ms) != std::future_status::ready &&
         rb.wait_for(0ms) != std::future_status::ready) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  int done = (ra.wait_for(0ms) == std::future_status::ready) +
             (rb.wait_for(0ms) == std::future_status::ready);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(config::GetState().StopEvent.pending());
  StopGeneration();
  ASSERT_EQ(ra.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(rb.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ra.get().Err.Is(ErrGenerationStopped()));
  EXPECT_TRUE(rb.get().Err.Is(ErrGenerationStopped()));
}

TEST_F(ChatTest, StopSignalHousekeeping) {
  config::State& st = config::GetState();
  st.SetGenerating(true);
  StopGeneration();
  StopGeneration();  // still one pending signal
  EXPECT_TRUE(st.StopEvent.TryTake());
  EXPECT_FALSE(st.StopEvent.TryTake());
  StopGeneration();
  ResetGenerationFlags();
  EXPECT_FALSE(st.IsGenerating());
  EXPECT_FALSE(st.StopEvent.pending());
}

TEST_F(ChatTest, ReaderThatIgnoresStopsReadsOn) {
  auto stream = SendChatRequest(question("[[scenario:chunks:3]]"));
  ASSERT_TRUE(stream.ok());
  stream.value()->SetWatchStop(false);
  StopGeneration();
  int withChoice = 0;
  std::string text;
  for (;;) {
    auto next = stream.value()->Recv();
    if (!next.ok()) {
      EXPECT_TRUE(next.error().Is(ErrStreamEnd())) << next.error().message();
      break;
    }
    withChoice += next->HasChoice;
    text += next->Content;
  }
  EXPECT_EQ(text, "c0 c1 c2 ");
  EXPECT_EQ(withChoice, 5);  // role chunk, three pieces, finish chunk
  EXPECT_TRUE(config::GetState().StopEvent.pending());
  // An ended stream stays ended.
  EXPECT_TRUE(stream.value()->Recv().error().Is(ErrStreamEnd()));
}

}  // namespace
}  // namespace ai
