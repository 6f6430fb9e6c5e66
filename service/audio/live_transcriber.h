#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/segmenter.h"
#include "base/error.h"

// One source's transcript, made while it records: the audio is cut at pauses (Segmenter), each
// finished piece is uploaded in the background with the text so far as context, and at the
// stop only what is left goes up. The transcript is the pieces' texts in recording order,
// joined with single spaces.
//
// Nothing recorded is left out and no text is counted twice: a piece whose upload fails stays
// pending and goes up again together with what follows it (the next piece, or the rest at the
// stop); only a piece that was answered is ever passed.
namespace audio {

// Uploads samples for transcription with a context prompt (may be empty); the text or an
// error.
using PieceUpload =
    std::function<base::Result<std::string>(const std::vector<float>&, const std::string&)>;
// Told the transcript so far each time it grows; called on the transcriber's own thread.
using TranscriptProgress = std::function<void(const std::string&)>;

class LiveTranscriber {
 public:
  LiveTranscriber(PieceUpload upload, TranscriptProgress progress, SegmenterTimings t = {});
  // Without Finish: the background upload, if one runs, ends on its own and nothing more is
  // reported. Never waits for the network.
  ~LiveTranscriber();
  LiveTranscriber(const LiveTranscriber&) = delete;
  LiveTranscriber& operator=(const LiveTranscriber&) = delete;

  // The next samples of the source, in recording order. Cheap: the capture thread calls it.
  void Feed(const float* samples, size_t n);

  // The whole transcript. `all` is the whole recording of the source, of which everything fed
  // so far is the beginning (it may have more: audio that arrived after the last feed). What
  // is not yet transcribed goes up at once, beside a piece still in flight. When `all` does
  // not begin with what was fed, the live pieces are of no use and `all` goes up in one piece.
  base::Result<std::string> Finish(const std::vector<float>& all);

  // Uploads made so far (for tests and the console).
  int Uploads() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Texts joined with single spaces, each trimmed, empty ones left out.
std::string JoinPieces(const std::vector<std::string>& texts);
// The end of a transcript as context for the next piece: its last `maxBytes` at most, starting
// at a word.
std::string ContextPrompt(const std::string& text, size_t maxBytes = 800);

}  // namespace audio
