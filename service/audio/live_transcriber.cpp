#include "audio/live_transcriber.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"

namespace audio {

struct LiveTranscriber::Core {
  PieceUpload upload;
  TranscriptProgress progress;

  std::mutex mu;
  std::condition_variable cv;
  Segmenter segmenter;
  // The fed samples from `base` on; what lies before `base` is transcribed and let go.
  std::vector<float> audio;
  size_t base = 0;
  size_t fed = 0;
  size_t cutEnd = 0;     // the latest cut
  size_t doneEnd = 0;    // everything before it has its text
  size_t failedEnd = 0;  // a failed upload reached here: the next try waits for a later cut
  bool inflight = false;
  size_t inflightEnd = 0;
  bool finishing = false;
  bool abandoned = false;
  // The worker starts with the first piece: a recording is announced just before its device
  // opens, and nothing there should wait for a thread to start.
  bool workerStarted = false;
  bool workerDone = true;
  std::vector<std::string> texts;
  int uploads = 0;

  Core(PieceUpload u, TranscriptProgress p, SegmenterTimings t)
      : upload(std::move(u)), progress(std::move(p)), segmenter(t) {}

  std::vector<float> slice(size_t from, size_t to) const {
    return {audio.begin() + static_cast<long>(from - base),
            audio.begin() + static_cast<long>(to - base)};
  }

  void letGoUpTo(size_t end) {
    audio.erase(audio.begin(), audio.begin() + static_cast<long>(end - base));
    base = end;
  }
};

namespace {

// Uploads the finished pieces one after the other, each with the text before it as context,
// until the recording is finished or abandoned.
void work(std::shared_ptr<LiveTranscriber::Core> c) {
  std::unique_lock lk(c->mu);
  for (;;) {
    c->cv.wait(lk, [&] {
      return c->finishing || c->abandoned || c->cutEnd > std::max(c->doneEnd, c->failedEnd);
    });
    if (c->finishing || c->abandoned) break;
    const size_t to = c->cutEnd;
    std::vector<float> piece = c->slice(c->doneEnd, to);
    std::string prompt = ContextPrompt(JoinPieces(c->texts));
    c->inflight = true;
    c->inflightEnd = to;
    c->uploads++;
    lk.unlock();
    base::Result<std::string> text = c->upload(piece, prompt);
    lk.lock();
    c->inflight = false;
    if (text.ok()) {
      c->texts.push_back(std::move(text.value()));
      c->letGoUpTo(to);
      c->doneEnd = to;
      if (!c->finishing && !c->abandoned) {
        std::string soFar = JoinPieces(c->texts);
        lk.unlock();
        c->progress(soFar);
        lk.lock();
      }
    } else {
      // Kept: the audio goes up again with what follows it.
      c->failedEnd = to;
    }
    c->cv.notify_all();
  }
  c->workerDone = true;
  c->cv.notify_all();
}

}  // namespace

LiveTranscriber::LiveTranscriber(PieceUpload upload, TranscriptProgress progress,
                                 SegmenterTimings t)
    : core_(std::make_shared<Core>(std::move(upload), std::move(progress), t)) {}

LiveTranscriber::~LiveTranscriber() {
  std::lock_guard lk(core_->mu);
  core_->abandoned = true;
  core_->cv.notify_all();
}

void LiveTranscriber::Feed(const float* samples, size_t n) {
  std::lock_guard lk(core_->mu);
  if (core_->finishing || core_->abandoned) return;
  core_->audio.insert(core_->audio.end(), samples, samples + n);
  core_->fed += n;
  std::vector<size_t> cuts = core_->segmenter.Feed(samples, n);
  if (!cuts.empty()) {
    core_->cutEnd = cuts.back();
    if (!core_->workerStarted) {
      core_->workerStarted = true;
      core_->workerDone = false;
      // Detached: an upload may take long, and nobody should wait for one they no longer need.
      std::thread(work, core_).detach();
    }
    core_->cv.notify_all();
  }
}

int LiveTranscriber::Uploads() const {
  std::lock_guard lk(core_->mu);
  return core_->uploads;
}

base::Result<std::string> LiveTranscriber::Finish(const std::vector<float>& all) {
  Core& c = *core_;
  std::unique_lock lk(c.mu);
  c.finishing = true;
  c.cv.notify_all();
  const bool continues =
      all.size() >= c.fed && std::equal(c.audio.begin(), c.audio.end(),
                                        all.begin() + static_cast<long>(c.base));
  if (!continues) {
    c.cv.wait(lk, [&] { return c.workerDone; });
    c.uploads++;
    lk.unlock();
    return c.upload(all, "");
  }

  // The rest goes up at once, beside a piece still in flight: the stop should wait for one
  // upload's time, not two.
  const size_t restFrom = c.inflight ? c.inflightEnd : c.doneEnd;
  // The part not yet cut, after the last cut; when it holds no speech, the rest ends there
  // (the speaker's last sentence was cut at the pause after it): silence only makes a
  // transcriber invent words, and the answer need not wait for it.
  const size_t tailFrom = std::max(restFrom, c.cutEnd);
  bool tailSpeaks = false;
  const float quiet = c.segmenter.QuietThreshold();
  constexpr size_t kFrame = 320;  // 20 ms, the segmenter's unit
  for (size_t at = tailFrom; at < all.size() && !tailSpeaks; at += kFrame) {
    const size_t end = std::min(all.size(), at + kFrame);
    double sum = 0;
    for (size_t i = at; i < end; i++) sum += static_cast<double>(all[i]) * all[i];
    tailSpeaks = std::sqrt(sum / static_cast<double>(end - at)) >= quiet;
  }
  // Nothing cut at all: the recording goes up whole, as it would without live pieces.
  const size_t restEnd = tailSpeaks || c.cutEnd == 0 ? all.size() : tailFrom;
  std::optional<std::future<base::Result<std::string>>> rest;
  if (restFrom < restEnd) {
    std::string prompt = ContextPrompt(JoinPieces(c.texts));
    c.uploads++;
    rest = std::async(std::launch::async, [&all, restFrom, restEnd, prompt, upload = c.upload] {
      return upload(std::vector<float>(all.begin() + static_cast<long>(restFrom),
                                       all.begin() + static_cast<long>(restEnd)),
                    prompt);
    });
  }
  c.cv.wait(lk, [&] { return c.workerDone; });
  std::vector<std::string> texts = c.texts;
  const size_t doneEnd = c.doneEnd;
  lk.unlock();

  base::Error failure;
  if (doneEnd < restFrom) {
    // The piece in flight at the stop failed; the rest is already on its way, so it goes up
    // again alone, in its place before the rest.
    {
      std::lock_guard count(c.mu);
      c.uploads++;
    }
    base::Result<std::string> again = c.upload(
        std::vector<float>(all.begin() + static_cast<long>(doneEnd),
                           all.begin() + static_cast<long>(restFrom)),
        ContextPrompt(JoinPieces(texts)));
    if (again.ok()) {
      texts.push_back(again.value());
    } else {
      failure = again.error();
    }
  }
  if (rest) {
    base::Result<std::string> text = rest->get();
    if (text.ok()) {
      texts.push_back(text.value());
    } else if (!failure) {
      failure = text.error();
    }
  }
  if (failure) return failure;
  return JoinPieces(texts);
}

std::string JoinPieces(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    std::string_view piece = base::TrimSpace(t);
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string ContextPrompt(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t at = text.size() - maxBytes;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at++;
  size_t space = text.find(' ', at);
  if (space != std::string::npos && space + 1 < text.size()) at = space + 1;
  return text.substr(at);
}

}  // namespace audio
