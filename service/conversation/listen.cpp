#include "conversation/listen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ai/client.h"
#include "ai/once.h"
#include "audio/audio.h"
#include "audio/echo_guard.h"
#include "audio/listen_capture.h"
#include "audio/live_transcriber.h"
#include "base/text.h"
#include "config/config.h"
#include "config/settings.h"
#include "console/console.h"
#include "context/context.h"
#include "context/record.h"
#include "conversation/cutter.h"
#include "conversation/rules.h"
#include "prompts/prompts.h"
#include "protocol/announce.h"
#include "protocol/message.h"

namespace conversation {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSlots = 2;
const char* const kSources[kSlots] = {"microphone", "system_audio"};
const char* const kLabels[kSlots] = {"Вы", "Интервьюер"};
const char* const kRoles[kSlots] = {"микрофон", "системное аудио"};

// A question that goes on after a pause this short is one question.
constexpr auto kContinuation = 1500ms;
// An utterance ends this long after its last word (the pause that ends it).
constexpr auto kEndOfSpeech = 600ms;
// Uploads of one utterance: the first try and two more, waiting longer before each.
constexpr int kAttempts = 3;
constexpr auto kFirstRetry = 1000ms;
// After utterances failed one after the other, the next waits this much per failure in a row
// (at most kMaxBackoff) before it tries: an API that is down is not stormed.
constexpr auto kMaxBackoff = 30s;
// "Answer now" waits this long at most for the interviewer's utterance to get its text.
constexpr auto kAnswerWaitLimit = 40s;
// Speech is seen by the cutter a block (100 ms) and a frame after it begins.
constexpr auto kDetectionSlack = 200ms;
// Ends the line of a failed answer, so it is not taken for one of a typed question.
constexpr const char* kOfTheQuestion = " (вопрос интервьюера)";
// The judge decides within this, or the rules do.
constexpr auto kJudgeDeadline = 1500ms;
// A two-hour call holds a few thousand lines; far older lines than this are let go.
constexpr size_t kMaxLines = 20000;
// An answer brings the call's recent minutes as its own context, so of the tab's earlier
// exchanges it replays only the last few: replaying all of them grew every request with the
// call (hundreds of kilobytes an hour in), and with it the service's memory and, with a real
// model, past its context window.
constexpr size_t kReplayedExchanges = 6;

// The mode's settings, read where they are used, so a changed setting applies at once.
bool autoAnswerOn() { return config::getEnvBoolWithDefault("AUTO_ANSWER", true); }
int64_t contextSeconds() {
  const int64_t v = config::getEnvIntWithDefault("CONVERSATION_CONTEXT_SECONDS", 180);
  return v < 0 ? 180 : v;
}
std::string judgeModel() {
  const char* key = "AUTO_ANSWER_JUDGE_MODEL";
  return config::LookupSetting(key).Value.value_or("");
}

struct Line {
  int64_t id = 0;
  int slot = 0;
  base::TimePoint started;
  Steady::time_point startedAt, endedAt;
  std::string state = "speaking";
  std::string text, error, decision, reason;
  // A microphone line with its text, kept out of history while an interviewer's line said at
  // the same time has none yet: it may turn out to be the speakers heard again.
  bool unrecorded = false;
};

struct Answer {
  int64_t id = 0;
  std::string question;
  std::string systemPrompt;
  bool automatic = false;
  std::vector<int64_t> lines;
  Steady::time_point lastLineEnd;
  std::atomic<bool> cancelled{false};
  bool finished = false;  // under the session's lock
};

struct Judged {
  bool asked = false;
  std::optional<Verdict> verdict;  // none: not asked, or no verdict within the deadline
};

struct Utterance {
  int64_t line = 0;
  std::vector<float> samples;
};

// Threads of sessions (readers aside, which the capture joins): upload workers and answers.
std::mutex& g_threadsMu = *new std::mutex;
std::condition_variable& g_threadsCv = *new std::condition_variable;
int g_threads = 0;

void threadStarted() {
  std::lock_guard lk(g_threadsMu);
  g_threads++;
}
void threadEnded() {
  std::lock_guard lk(g_threadsMu);
  g_threads--;
  g_threadsCv.notify_all();
}

struct Session : std::enable_shared_from_this<Session> {
  int64_t tab = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::deque<Line> lines;
  int64_t nextLine = 1;
  int64_t nextAnswer = 1;

  struct Slot {
    bool present = false;
    std::string device;
    std::unique_ptr<Cutter> cutter;  // its reader thread's alone
    std::deque<Utterance> queue;
    int64_t speaking = 0;  // the line being spoken
    int pending = 0;       // utterances queued or uploading
  } slots[kSlots];

  double secondsUploaded = 0;
  int utterances = 0, answers = 0, skipped = 0;
  int failuresInARow = 0;

  int64_t lastAnsweredLine = 0;
  std::string lastAnsweredQuestion;
  std::shared_ptr<Answer> autoAnswer;  // the running automatic answer
  std::vector<std::shared_ptr<Answer>> running;
  int64_t deferredLine = 0;  // a question whose continuation is being spoken
  int64_t awaitedLine = 0;   // that continuation, when it had begun as the question ended
  bool queuedAuto = false;   // a question waits for the running automatic answer

  std::unique_ptr<audio::ContinuousCapture> capture;

  Line* find(int64_t id) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }

  protocol::Message lineMessage(const Line& l) const {
    protocol::Message m = protocol::NewBroadcast("transcript_line");
    m.TabId = tab;
    protocol::Json md = protocol::Json::object();
    md["id"] = l.id;
    md["source"] = kSources[l.slot];
    md["label"] = kLabels[l.slot];
    md["started"] = base::FormatRFC3339Nano(l.started);
    md["state"] = l.state;
    md["text"] = l.text;
    if (!l.error.empty()) md["error"] = l.error;
    if (!l.decision.empty()) {
      md["decision"] = l.decision;
      md["reason"] = l.reason;
    }
    m.Metadata = std::move(md);
    return m;
  }

  protocol::Message statusMessage(bool listening) const {
    protocol::Message m = protocol::NewBroadcast("conversation_status");
    m.TabId = tab;
    protocol::Json md = protocol::Json::object();
    md["listening"] = listening;
    md["seconds_uploaded"] = std::round(secondsUploaded * 10) / 10;
    md["utterances"] = utterances;
    md["answers"] = answers;
    md["skipped"] = skipped;
    m.Metadata = std::move(md);
    return m;
  }

  // The interviewer's finished lines after `after`, merged; backchannels left out.
  std::string mergedSince(int64_t after, std::vector<int64_t>* ids) const {
    std::string out;
    for (const Line& l : lines) {
      if (l.id <= after || l.slot != 1 || l.state != "done" || IsBackchannel(l.text)) continue;
      if (!out.empty()) out += ' ';
      out += l.text;
      if (ids) ids->push_back(l.id);
    }
    return out;
  }

  // ---- the echo guard: the speakers heard again in the microphone are not the user ----

  static double seconds(Steady::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
  }
  static bool overlap(const Line& a, const Line& b) {
    return a.startedAt <= b.endedAt && b.startedAt <= a.endedAt;
  }

  // Under the lock. Whether a microphone line says what the interviewer's lines said at the
  // same time: one of them, or all of them together (the two sources may be cut at other
  // pauses, so one microphone line can span two of the interviewer's).
  bool echoed(const Line& mic) const {
    std::vector<audio::TimedText> system;
    audio::TimedText together;
    for (const Line& l : lines) {
      if (l.slot != 1 || l.state != "done" || !overlap(l, mic)) continue;
      system.push_back({l.text, seconds(l.startedAt), seconds(l.endedAt)});
      together.text += (together.text.empty() ? "" : " ") + l.text;
    }
    if (system.empty()) return false;
    together.from = system.front().from;
    together.to = system.back().to;
    system.push_back(std::move(together));
    return audio::IsEchoOfAny({mic.text, seconds(mic.startedAt), seconds(mic.endedAt)}, system);
  }

  // Under the lock. An interviewer's line said while `mic` was, still without its text.
  bool systemPending(const Line& mic) const {
    for (const Line& l : lines) {
      if (l.slot != 1) continue;
      if (l.state == "speaking" && l.startedAt <= mic.endedAt) return true;
      if (l.state == "transcribing" && overlap(l, mic)) return true;
    }
    return false;
  }

  // Under the lock. A microphone line found to be echo: shown so, and never the user's.
  void markEcho(Line& l, std::vector<protocol::Message>& out) {
    l.state = "echo";
    l.unrecorded = false;
    out.push_back(lineMessage(l));
    console::CleanPrintf("🔁 Микрофон повторяет интервьюера, реплика отброшена как эхо: %s",
                         l.text.c_str());
  }

  // Under the lock. Kept with the tab's saved session (when history is on), searchable and
  // exported.
  void record(Line& l) {
    l.unrecorded = false;
    context::RecordedExchange rec;
    rec.Tab = tab;
    rec.User = std::string(kLabels[l.slot]) + ": " + l.text;
    rec.QuestionType = "transcript";
    rec.Source = kSources[l.slot];
    rec.Asked = l.started;
    rec.Answered = base::Clock::now();
    context::RecordExchange(std::move(rec));
  }

  // Under the lock, when an interviewer's line is settled (text, failure or nothing): the
  // microphone lines held back for it are echo or the user's.
  void recheckMicrophone(std::vector<protocol::Message>& out) {
    for (Line& l : lines) {
      if (l.slot != 0 || !l.unrecorded) continue;
      if (echoed(l)) {
        utterances--;
        markEcho(l, out);
      } else if (!systemPending(l)) {
        record(l);
      }
    }
  }

  // The last `seconds` of transcript, both sides labelled, oldest first.
  std::string recentTranscript(int64_t seconds) const {
    const Steady::time_point from = Steady::now() - std::chrono::seconds(seconds);
    std::string out;
    for (const Line& l : lines) {
      if (l.state != "done" || l.startedAt < from) continue;
      out += std::string(kLabels[l.slot]) + ": " + l.text + "\n";
    }
    return out;
  }

  // The text before the next upload, as the transcription's context.
  std::string recentText() const {
    std::vector<std::string> texts;
    size_t bytes = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && bytes < 800; ++it) {
      if (it->state != "done") continue;
      texts.insert(texts.begin(), it->text);
      bytes += it->text.size();
    }
    return audio::ContextPrompt(audio::JoinPieces(texts));
  }

  void mark(Line& l, const std::string& decision, const std::string& reason,
            std::vector<protocol::Message>& out) {
    l.decision = decision;
    l.reason = reason;
    out.push_back(lineMessage(l));
    console::CleanPrintf(decision == "answered" ? "🤖 Отвечаю (%s): %s" : "⏭️ Без ответа (%s): %s",
                         reason.c_str(), l.text.c_str());
  }

  // Under the lock. A new answer, started by the caller once the lock is let go.
  std::shared_ptr<Answer> newAnswer(const std::string& question, std::vector<int64_t> ids,
                                    bool automatic, const std::string& systemPrompt) {
    auto a = std::make_shared<Answer>();
    a->id = nextAnswer++;
    a->question = question;
    a->systemPrompt = systemPrompt.empty() ? std::string(prompts::GeneralPrompt) : systemPrompt;
    a->automatic = automatic;
    a->lines = std::move(ids);
    for (int64_t id : a->lines) {
      if (Line* l = find(id)) a->lastLineEnd = std::max(a->lastLineEnd, l->endedAt);
      lastAnsweredLine = std::max(lastAnsweredLine, id);
    }
    lastAnsweredQuestion = question;
    answers++;
    if (automatic) autoAnswer = a;
    running.push_back(a);
    return a;
  }

  static protocol::Message answerMessage(int64_t tab, const Answer& a, const char* phase,
                                         const std::string& content = {}) {
    protocol::Message m = protocol::NewBroadcast("conversation_answer", content);
    m.TabId = tab;
    protocol::Json md = protocol::Json::object();
    md["answer_id"] = a.id;
    md["phase"] = phase;
    md["question"] = a.question;
    md["auto"] = a.automatic;
    md["lines"] = a.lines;
    m.Metadata = std::move(md);
    return m;
  }

  // Under the lock: what an interviewer's finished line decides. Answers to start go to
  // `start`, messages to `out`.
  void decide(Line& l, std::vector<std::shared_ptr<Answer>>& start,
              std::vector<protocol::Message>& out, const Judged& judged) {
    if (!autoAnswerOn()) return;
    // The question goes on: the answer to its first half starts again with the whole.
    if (autoAnswer && !autoAnswer->finished &&
        std::find(autoAnswer->lines.begin(), autoAnswer->lines.end(), l.id) ==
            autoAnswer->lines.end() &&
        l.startedAt - autoAnswer->lastLineEnd <= kContinuation) {
      if (IsBackchannel(l.text)) {
        skipped++;
        mark(l, "skipped", "реплика-поддакивание", out);
        return;
      }
      std::shared_ptr<Answer> old = autoAnswer;
      old->cancelled = true;
      out.push_back(answerMessage(tab, *old, "cancelled"));
      answers--;
      std::vector<int64_t> ids = old->lines;
      ids.push_back(l.id);
      mark(l, "answered", "продолжение вопроса: ответ начат заново с целым вопросом", out);
      start.push_back(newAnswer(old->question + " " + l.text, ids, true, old->systemPrompt));
      return;
    }
    std::vector<int64_t> ids;
    const std::string question = mergedSince(lastAnsweredLine, &ids);
    Decision d = Decide(question, l.text, lastAnsweredQuestion);
    if (judged.verdict && !IsBackchannel(l.text) &&
        !(d.reason.rfind("повтор", 0) == 0)) {
      if (!judged.verdict->question) {
        d = {false, "судья: не вопрос кандидату"};
      } else if (!judged.verdict->complete) {
        deferredLine = l.id;
        mark(l, "waiting", "судья: вопрос не закончен", out);
        return;
      } else {
        d = {true, "судья: вопрос"};
      }
    } else if (judged.asked && !judged.verdict) {
      d.reason += " (судья не ответил вовремя)";
    }
    if (!d.answer && deferredLine != 0 && !IsBackchannel(l.text) && !Words(l.text).empty()) {
      d = {true, "вопрос с продолжением"};
    }
    if (!d.answer && deferredLine != 0 && find(deferredLine)) {
      // The continuation was not one: the question before it is answered as it was.
      skipped++;
      mark(l, "skipped", d.reason, out);
      answerDeferred(start, out);
      return;
    }
    deferredLine = 0;
    if (!d.answer) {
      skipped++;
      mark(l, "skipped", d.reason, out);
      return;
    }
    // The interviewer speaks again right after: that may be the rest of the question.
    if (slots[1].speaking != 0) {
      if (Line* next = find(slots[1].speaking); next && next->startedAt - l.endedAt <= kContinuation) {
        deferredLine = l.id;
        awaitedLine = next->id;
        mark(l, "waiting", "ждём окончания вопроса", out);
        return;
      }
    }
    if (autoAnswer && !autoAnswer->finished) {
      queuedAuto = true;
      mark(l, "waiting", "ответ после текущего", out);
      return;
    }
    mark(l, "answered", d.reason, out);
    start.push_back(newAnswer(question, ids, true, ""));
  }

  // Under the lock: the question held for its continuation is answered as it stands (the
  // continuation was none, or it was lost: noise, or an upload that failed).
  void answerDeferred(std::vector<std::shared_ptr<Answer>>& start,
                      std::vector<protocol::Message>& out) {
    Line* q = find(deferredLine);
    deferredLine = 0;
    std::vector<int64_t> ids;
    const std::string question = mergedSince(lastAnsweredLine, &ids);
    if (!q || question.empty() || !autoAnswerOn()) return;
    if (autoAnswer && !autoAnswer->finished) {
      queuedAuto = true;
      return;
    }
    mark(*q, "answered", "вопрос", out);
    start.push_back(newAnswer(question, ids, true, ""));
  }

  void flush(std::vector<protocol::Message>& out) {
    protocol::BroadcastBatch batch;
    for (protocol::Message& m : out) protocol::Broadcast(std::move(m));
    out.clear();
  }

  void startAnswers(std::vector<std::shared_ptr<Answer>>& start) {
    for (auto& a : start) {
      threadStarted();
      std::thread([self = shared_from_this(), a] {
        self->answer(a);
        threadEnded();
      }).detach();
    }
    start.clear();
  }

  // ---- capture side (each slot's reader thread) ----

  void speechStarted(int slot, size_t samplesAgo) {
    std::vector<protocol::Message> out;
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      const auto ago = std::chrono::microseconds(samplesAgo * 1000000 / audio::kSampleRate);
      Line l;
      l.id = nextLine++;
      l.slot = slot;
      l.started = base::Clock::now() - std::chrono::duration_cast<base::Clock::duration>(ago);
      l.startedAt = Steady::now() - ago;
      l.endedAt = Steady::now();
      slots[slot].speaking = l.id;
      lines.push_back(l);
      while (lines.size() > kMaxLines) lines.pop_front();
      out.push_back(lineMessage(lines.back()));
    }
    flush(out);
  }

  void speechDropped(int slot) {
    std::vector<protocol::Message> out;
    std::vector<std::shared_ptr<Answer>> start;
    {
      std::lock_guard lk(mu);
      Line* l = find(slots[slot].speaking);
      slots[slot].speaking = 0;
      if (!l) return;
      l->state = "empty";
      out.push_back(lineMessage(*l));
      if (slot == 1) {
        recheckMicrophone(out);
        if (deferredLine != 0 && l->id == awaitedLine && !stopping) answerDeferred(start, out);
      }
    }
    flush(out);
    startAnswers(start);
  }

  void utterance(int slot, std::vector<float> samples) {
    std::vector<protocol::Message> out;
    {
      std::lock_guard lk(mu);
      Slot& s = slots[slot];
      Line* l = find(s.speaking);
      if (!l) {
        Line fresh;
        fresh.id = nextLine++;
        fresh.slot = slot;
        fresh.started = base::Clock::now();
        fresh.startedAt = Steady::now();
        lines.push_back(fresh);
        l = &lines.back();
      }
      s.speaking = 0;
      l->state = "transcribing";
      l->endedAt = std::max(l->startedAt, Steady::now() - kEndOfSpeech);
      s.queue.push_back({l->id, std::move(samples)});
      s.pending++;
      out.push_back(lineMessage(*l));
      cv.notify_all();
    }
    flush(out);
  }

  void lost(int slot, const std::string& device, const std::string& why) {
    // What was being said when the device went goes up as it is.
    if (slots[slot].cutter) slots[slot].cutter->Flush();
    bool other;
    {
      std::lock_guard lk(mu);
      other = slots[1 - slot].present;
    }
    std::string text = base::Sprintf(
        "⚠️ Устройство «%s» (%s) пропало: %s. %s", device.c_str(), kRoles[slot], why.c_str(),
        other ? "Второй источник продолжает работу; устройство будет подключено "
                                  "снова, как только вернётся"
                                : "Устройство будет подключено снова, как только вернётся");
    notice(slot, text);
  }

  void back(int slot, const std::string& device) {
    notice(slot, base::Sprintf("✅ Устройство «%s» (%s) снова работает", device.c_str(),
                               kRoles[slot]));
  }

  void notice(int slot, const std::string& text) {
    console::CleanPrint(text);
    protocol::Message m = protocol::NewBroadcast("conversation_notice", text);
    m.TabId = tab;
    m.Metadata = protocol::Json{{"source", kSources[slot]}};
    protocol::Broadcast(std::move(m));
  }

  // ---- uploads (one worker per source, in order) ----

  void work(int slot) {
    Slot& s = slots[slot];
    for (;;) {
      Utterance u;
      Steady::duration backoff{};
      std::string prompt;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !s.queue.empty() || stopping; });
        if (s.queue.empty()) return;
        u = std::move(s.queue.front());
        s.queue.pop_front();
        prompt = recentText();
        if (failuresInARow > 0) {
          backoff = std::min<Steady::duration>(kMaxBackoff, kFirstRetry * (1 << std::min(failuresInARow, 5)));
        }
      }
      if (backoff.count() > 0) waitFor(backoff);
      const double seconds = static_cast<double>(u.samples.size()) / audio::kSampleRate;
      base::Result<std::string> text = base::Error::New("");
      auto retry = kFirstRetry;
      for (int attempt = 0; attempt < kAttempts; attempt++) {
        if (attempt > 0) {
          waitFor(retry);
          retry *= 2;
        }
        text = audio::TranscribeAudio(u.samples, prompt);
        {
          std::lock_guard lk(mu);
          secondsUploaded += seconds;
        }
        if (text.ok()) break;
        console::CleanPrintf("⚠️ Ошибка распознавания реплики (%s, попытка %d из %d): %s",
                             kRoles[slot], attempt + 1, kAttempts, text.error().message().c_str());
      }
      u.samples = {};
      u.samples.shrink_to_fit();
      finished(slot, u.line, text);
    }
  }

  // Sleeps `d` unless listening stops meanwhile (then the retries go on at once: what was said
  // is not dropped, and it is not held up longer than it must be either).
  void waitFor(Steady::duration d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [&] { return stopping; });
  }

  // The optional judge on an interviewer's utterance, within its deadline.
  Judged judge(int slot, const base::Result<std::string>& text) {
    Judged j;
    const std::string model = judgeModel();
    if (slot != 1 || !text.ok() || !autoAnswerOn() || model.empty()) return j;
    const std::string t = std::string(base::TrimSpace(text.value()));
    if (Words(t).empty() || IsBackchannel(t)) return j;
    std::string context;
    {
      std::lock_guard lk(mu);
      context = recentTranscript(60);
    }
    std::vector<context::ChatMessage> messages = {
        context::ChatMessage{
            "system",
            "Ты определяешь, задал ли интервьюер на собеседовании вопрос кандидату. Ответь "
            "только JSON: {\"question\": true|false, \"complete\": true|false}. question: "
            "реплика спрашивает кандидата или просит его что-то сделать; complete: вопрос "
            "закончен, а не оборван на середине.",
            {}},
        context::ChatMessage{"user",
                             "Разговор:\n" + context + "\nПоследняя реплика интервьюера: " + t,
                             {}},
    };
    j.asked = true;
    base::Result<std::string> reply = ai::CompleteOnce(model, messages, kJudgeDeadline);
    if (reply.ok()) j.verdict = ParseVerdict(reply.value());
    if (!j.verdict) {
      console::CleanPrintf("⚠️ Судья не дал ответа вовремя, решают правила: %s",
                           reply.ok() ? "ответ не в формате JSON" : reply.error().message().c_str());
    }
    return j;
  }

  // Under the lock: a line that has its text. A microphone line that repeats the interviewer
  // is echo; one that may yet prove to be is shown but kept out of history until it is known.
  void settle(Line& l, int slot, std::vector<std::shared_ptr<Answer>>& start,
              std::vector<protocol::Message>& out, const Judged& judged) {
    if (slot == 0 && echoed(l)) return markEcho(l, out);
    l.state = "done";
    utterances++;
    console::CleanPrintf("%s %s: %s", slot == 1 ? "🗣️" : "🙋", kLabels[slot], l.text.c_str());
    if (slot == 0 && systemPending(l)) {
      l.unrecorded = true;
    } else {
      record(l);
    }
    out.push_back(lineMessage(l));
    if (slot == 1 && !stopping) decide(l, start, out, judged);
  }

  void finished(int slot, int64_t id, const base::Result<std::string>& text) {
    const Judged judged = judge(slot, text);
    std::vector<protocol::Message> out;
    std::vector<std::shared_ptr<Answer>> start;
    {
      std::lock_guard lk(mu);
      Slot& s = slots[slot];
      s.pending--;
      Line* l = find(id);
      if (l) {
        if (!text.ok()) {
          l->state = "failed";
          l->error = text.error().message();
          failuresInARow++;
          out.push_back(lineMessage(*l));
          console::CleanPrintf("❌ Реплика не распознана (%s): %s", kLabels[slot], l->error.c_str());
        } else {
          failuresInARow = 0;
          std::string t = audio::filterMeaninglessText(std::string(base::TrimSpace(text.value())));
          if (t.empty()) {
            l->state = "empty";
            out.push_back(lineMessage(*l));
          } else {
            l->text = t;
            settle(*l, slot, start, out, judged);
          }
        }
        if (slot == 1) {
          recheckMicrophone(out);
          // The rest of a question held for it never came as words: its upload failed, or what
          // was awaited as the rest held none.
          if (deferredLine != 0 && !stopping &&
              (l->state == "failed" || (l->state == "empty" && l->id == awaitedLine))) {
            answerDeferred(start, out);
          }
        }
        out.push_back(statusMessage(!stopping));
      }
      cv.notify_all();
    }
    flush(out);
    startAnswers(start);
  }

  // ---- answers ----

  void answer(std::shared_ptr<Answer> a) {
    const int64_t seconds = contextSeconds();
    std::string context;
    {
      std::lock_guard lk(mu);
      context = recentTranscript(seconds);
    }
    std::string user;
    if (!context.empty()) {
      user = base::Sprintf("Разговор на собеседовании за последние %lld с (по ролям):\n",
                           static_cast<long long>(seconds)) +
             context + "\n";
    }
    user += "Вопрос интервьюера: " + a->question;
    auto messages =
        context::PrepareMessagesForAPIWithTab(tab, a->systemPrompt, user, kReplayedExchanges);
    protocol::AnnounceQuestionOnThisThread("conversation", a->question, "system_audio", "");
    if (a->cancelled) return done(a);
    protocol::Broadcast(answerMessage(tab, *a, "start"));
    console::HighlightQuestionType("voice", "[Интервьюер] " + a->question);

    auto stream = ai::SendChatRequest(messages, /*broadcastFailure=*/false);
    if (!stream.ok()) {
      // The error's text is already in the user's words.
      if (!a->cancelled) failBeforeAnswer(*a, stream.error().message() + kOfTheQuestion);
      return done(a);
    }
    std::unique_ptr<ai::ChatStream> s = std::move(stream.value());
    std::string text;
    for (;;) {
      if (a->cancelled) break;
      base::Result<ai::ChatChunk> chunk = s->Recv();
      if (a->cancelled) break;
      if (!chunk.ok()) {
        if (chunk.error().Is(ai::ErrStreamEnd())) {
          if (text.empty()) {
            failBeforeAnswer(*a, "⚠️ Получен пустой ответ от ИИ на вопрос интервьюера");
            break;
          }
          if (a->automatic) awaitContinuation(*a);
          if (a->cancelled) break;
          protocol::Broadcast(answerMessage(tab, *a, "complete", text));
          context::AddToHistoryForTab(tab, a->question, text);
          console::CleanPrint("✅ Ответ на вопрос интервьюера готов");
        } else if (chunk.error().Is(ai::ErrGenerationStopped())) {
          protocol::Broadcast(answerMessage(tab, *a, "stopped", text));
        } else if (text.empty()) {
          failBeforeAnswer(*a, failureLine(chunk.error()));
        } else {
          // Part of the answer is on its card already: the card ends with the failure.
          const std::string line = failureLine(chunk.error());
          console::CleanPrint(line);
          protocol::Broadcast(answerMessage(tab, *a, "error", line));
        }
        break;
      }
      if (chunk.value().Content.empty()) continue;
      text += chunk.value().Content;
      protocol::Broadcast(answerMessage(tab, *a, "chunk", chunk.value().Content));
    }
    done(a);
  }

  // What a failed read of the answer means, for the user.
  static std::string failureLine(const base::Error& err) {
    return ai::parseAPIError(err) + kOfTheQuestion;
  }

  // A question that ended before its answer began: its card shows the failure, and the line
  // goes where every such failure goes (the console, and the pages' error that ends no other
  // answer running meanwhile).
  void failBeforeAnswer(const Answer& a, const std::string& line) {
    protocol::Broadcast(answerMessage(tab, a, "error", line));
    console::ReportFailure(line);
  }

  // An automatic answer that is ready before its question could have gone on (a quick model)
  // waits until it no longer can: the interviewer's next words then either begin later or are
  // not part of it. Otherwise the whole question's answer would follow this one.
  void awaitContinuation(const Answer& a) {
    std::unique_lock lk(mu);
    const Steady::time_point windowEnd = a.lastLineEnd + kContinuation + kDetectionSlack;
    const int64_t last = a.lines.empty() ? 0 : *std::max_element(a.lines.begin(), a.lines.end());
    auto settled = [&] {
      if (a.cancelled || stopping) return true;
      if (Steady::now() < windowEnd) return false;
      for (const Line& l : lines) {
        if (l.slot == 1 && l.id > last && l.startedAt <= windowEnd &&
            (l.state == "speaking" || l.state == "transcribing")) {
          return false;
        }
      }
      return true;
    };
    while (!settled()) cv.wait_for(lk, 50ms);
  }

  void done(const std::shared_ptr<Answer>& a) {
    std::vector<protocol::Message> out;
    std::vector<std::shared_ptr<Answer>> start;
    {
      std::lock_guard lk(mu);
      a->finished = true;
      running.erase(std::remove(running.begin(), running.end(), a), running.end());
      if (autoAnswer == a) {
        autoAnswer.reset();
        if (queuedAuto && !stopping) {
          queuedAuto = false;
          std::vector<int64_t> ids;
          std::string q = mergedSince(lastAnsweredLine, &ids);
          if (!q.empty() && !SameQuestion(q, lastAnsweredQuestion)) {
            if (Line* l = find(ids.back())) mark(*l, "answered", "вопрос (после предыдущего ответа)", out);
            start.push_back(newAnswer(q, ids, true, ""));
          }
        }
      }
      out.push_back(statusMessage(!stopping));
      cv.notify_all();
    }
    flush(out);
    startAnswers(start);
  }

  // The manual answer: waits for the interviewer's utterance in progress, then answers.
  void answerNow(int64_t lineId, const std::string& prompt) {
    std::vector<protocol::Message> out;
    std::vector<std::shared_ptr<Answer>> start;
    std::string refusal;
    {
      std::unique_lock lk(mu);
      auto inProgress = [&] {
        if (lineId > 0) {
          Line* l = find(lineId);
          return l && (l->state == "speaking" || l->state == "transcribing");
        }
        return slots[1].speaking != 0 || slots[1].pending > 0;
      };
      cv.wait_for(lk, kAnswerWaitLimit, [&] { return !inProgress() || stopping; });
      std::vector<int64_t> ids;
      std::string question;
      if (lineId > 0) {
        Line* l = find(lineId);
        if (l && l->state == "done") {
          question = l->text;
          ids.push_back(l->id);
        }
      } else {
        question = mergedSince(lastAnsweredLine, &ids);
        if (question.empty() && running.empty()) {
          for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->slot == 1 && it->state == "done") {
              question = it->text;
              ids.push_back(it->id);
              break;
            }
          }
        }
      }
      if (question.empty()) {
        // The line waited for may have failed to be transcribed: that, not silence, is why.
        const Line* failed = nullptr;
        for (auto it = lines.rbegin(); it != lines.rend() && !failed; ++it) {
          if (it->slot != 1 || (lineId > 0 ? it->id != lineId : it->id <= lastAnsweredLine)) continue;
          if (it->state == "failed") failed = &*it;
          if (it->state == "done" || lineId > 0) break;
        }
        if (failed) {
          refusal = "❌ Реплика интервьюера не распознана, отвечать не на что: " + failed->error;
        } else {
          refusal = !running.empty() ? "ℹ️ Ответ на последний вопрос уже идёт"
                                     : "ℹ️ Интервьюер пока ничего не спросил: отвечать не на что";
        }
      } else {
        if (autoAnswer && !autoAnswer->finished && queuedAuto) queuedAuto = false;
        if (Line* l = find(ids.back())) mark(*l, "answered", "ответить сейчас", out);
        deferredLine = 0;
        start.push_back(newAnswer(question, ids, false, prompt));
      }
    }
    if (!refusal.empty()) console::ReportFailure(refusal);
    flush(out);
    startAnswers(start);
  }
};

std::mutex g_mu;
std::shared_ptr<Session> g_session;

std::string listeningText(const Session& s) {
  std::string devices;
  for (int slot = 0; slot < kSlots; slot++) {
    if (!s.slots[slot].present) continue;
    if (!devices.empty()) devices += " и ";
    devices += std::string(kRoles[slot]) + " (" + s.slots[slot].device + ")";
  }
  return "🎧 Слушаю разговор: " + devices + ". Ответы — " +
         (autoAnswerOn() ? "сам, на вопросы интервьюера" : "по команде «Ответить»");
}

void announceListening(const std::shared_ptr<Session>& s, bool on, const std::string& text) {
  protocol::Message m = protocol::NewBroadcast("listening", text);
  m.TabId = s->tab;
  protocol::Json md = protocol::Json::object();
  md["listening"] = on;
  protocol::Json devices = protocol::Json::object();
  for (int slot = 0; slot < kSlots; slot++) {
    if (s->slots[slot].present) devices[kSources[slot]] = s->slots[slot].device;
  }
  md["devices"] = devices;
  m.Metadata = std::move(md);
  protocol::BroadcastBatch batch;
  protocol::Broadcast(std::move(m));
  std::lock_guard lk(s->mu);
  protocol::Broadcast(s->statusMessage(on));
}

}  // namespace

bool Start() {
  std::lock_guard lk(g_mu);
  if (g_session) return true;
  auto s = std::make_shared<Session>();
  s->tab = config::GetState().GetCurrentTabId();
  std::weak_ptr<Session> weak = s;
  for (int slot = 0; slot < kSlots; slot++) {
    s->slots[slot].cutter = std::make_unique<Cutter>(Cutter::Events{
        [weak, slot](size_t ago) {
          if (auto p = weak.lock()) p->speechStarted(slot, ago);
        },
        [weak, slot] {
          if (auto p = weak.lock()) p->speechDropped(slot);
        },
        [weak, slot](std::vector<float> samples) {
          if (auto p = weak.lock()) p->utterance(slot, std::move(samples));
        }});
  }
  audio::ContinuousCallbacks cb;
  Session* raw = s.get();
  // The readers end before the session does (the capture is stopped first), so they may use
  // it directly.
  cb.samples = [raw](int slot, const float* samples, size_t n) {
    raw->slots[slot].cutter->Feed(samples, n);
  };
  cb.lost = [raw](int slot, const std::string& device, const std::string& why) {
    raw->lost(slot, device, why);
  };
  cb.back = [raw](int slot, const std::string& device) { raw->back(slot, device); };
  // Which slots are there is known before the readers start.
  std::string why;
  {
    std::lock_guard slk(s->mu);
    s->capture = audio::ContinuousCapture::Start(std::move(cb), &why);
  }
  if (!s->capture) {
    console::ReportFailure("❌ Не удалось включить режим разговора: " + why);
    return false;
  }
  for (int slot = 0; slot < kSlots; slot++) {
    std::string device = s->capture->Device(slot);
    if (device.empty()) continue;
    std::lock_guard slk(s->mu);
    s->slots[slot].present = true;
    s->slots[slot].device = device;
  }
  for (int slot = 0; slot < kSlots; slot++) {
    if (!s->slots[slot].present) continue;
    threadStarted();
    std::thread([s, slot] {
      s->work(slot);
      threadEnded();
    }).detach();
  }
  g_session = s;
  std::string text = listeningText(*s);
  console::CleanPrint(text);
  announceListening(s, true, text);
  return true;
}

void Stop() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(g_mu);
    s = std::move(g_session);
    g_session.reset();
    if (!s) return;
    // The readers are joined here, under the lock, so a quick start after this stop never
    // opens devices that this session still holds.
    s->capture.reset();
  }
  for (int slot = 0; slot < kSlots; slot++) {
    if (s->slots[slot].present) s->slots[slot].cutter->Flush();
  }
  {
    std::lock_guard lk(s->mu);
    s->stopping = true;
    s->cv.notify_all();
  }
  const std::string text = "🔇 Режим разговора выключен: больше не слушаю";
  console::CleanPrint(text);
  announceListening(s, false, text);
}

void Toggle() {
  if (IsListening()) {
    Stop();
  } else {
    Start();
  }
}

bool IsListening() {
  std::lock_guard lk(g_mu);
  return g_session != nullptr;
}

void AnswerNow(int64_t line, const std::string& systemPrompt) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(g_mu);
    s = g_session;
  }
  if (!s) {
    console::ReportFailure(
        "ℹ️ Режим разговора выключен: включите его, чтобы отвечать на вопросы интервьюера");
    return;
  }
  threadStarted();
  std::thread([s, line, systemPrompt] {
    s->answerNow(line, systemPrompt);
    threadEnded();
  }).detach();
}

std::string StatusSummary() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(g_mu);
    s = g_session;
  }
  if (!s) return "🎧 Режим разговора: выключен";
  std::lock_guard lk(s->mu);
  return base::Sprintf(
      "🎧 Режим разговора: слушает | отправлено %.1f с звука | реплик: %d | ответов: %d | "
      "пропущено: %d",
      s->secondsUploaded, s->utterances, s->answers, s->skipped);
}

bool WaitIdle(int ms) {
  std::unique_lock lk(g_threadsMu);
  return g_threadsCv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_threads == 0; });
}

}  // namespace conversation
