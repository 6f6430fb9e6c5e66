#pragma once

#include <cstddef>
#include <vector>

// Where a recording may be cut into pieces that are transcribed on their own while the rest is
// still being recorded. A cut never falls inside a word: only inside quiet, preferably a pause
// after a stretch of speech, and, when a speaker goes on without one, at the quietest moment
// of the stretch.
namespace audio {

struct SegmenterTimings {
  size_t sampleRate = 16000;
  double frameSeconds = 0.02;    // the unit of the loudness measure
  // From the first speech of a piece to the pause that ends it. One second: a question made of
  // short sentences is cut at each of their pauses, so little is left for the stop; the text
  // before each piece goes up with it as context, so the short pieces still read as a whole.
  double minSpeechSeconds = 1.0;
  double pauseSeconds = 0.5;      // a quiet stretch this long ends a piece
  double maxPieceSeconds = 15.0;  // without a pause by then, cut at the quietest moment
  double minForcedSeconds = 5.0;  // ...found no earlier than this into the piece
  double quietWindowSeconds = 0.1;
  // Speech shorter than minSpeechSeconds followed by a whole pause is forgotten (a click, a
  // cough), so the next piece starts with the next real speech instead of carrying it along.
  bool forgetShortSpeech = false;
};

class Segmenter {
 public:
  explicit Segmenter(SegmenterTimings t = {});

  // Takes the next samples of the stream and returns the cuts found in them, as sample
  // offsets from the start of the stream, in increasing order. A cut lies in the middle of
  // the quiet that allowed it, so both pieces keep some of the pause.
  std::vector<size_t> Feed(const float* samples, size_t n);

  // A finished piece: [start, end) of the stream, and where its first speech began (-1: the
  // piece is all quiet, as a long silence cut at its maximum length is).
  struct Piece {
    size_t start = 0, end = 0;
    long speechStart = -1;
  };
  // Feed, with the pieces that the cuts end.
  std::vector<Piece> FeedPieces(const float* samples, size_t n);
  // Where the first speech of the piece not yet cut began, -1 while it is all quiet.
  long CurrentSpeechStart() const;
  // Where the piece not yet cut began.
  size_t CurrentPieceStart() const { return pieceStart_; }

  // A frame counts as quiet below this RMS (for tests and diagnostics).
  float QuietThreshold() const;

 private:
  void endFrame(std::vector<Piece>& pieces);
  void startPiece(size_t at);

  SegmenterTimings t_;
  size_t frame_;           // samples per frame
  size_t consumed_ = 0;    // samples of the stream seen so far
  double sumSquares_ = 0;  // of the frame being filled
  size_t inFrame_ = 0;
  float loud_ = 0;         // slowly decaying loudest frame, the reference for "quiet"

  // The current piece: where it began, its frames' RMS, where its speech began and how long
  // the quiet stretch at its end is.
  size_t pieceStart_ = 0;
  std::vector<float> frameRms_;
  long firstSpeechFrame_ = -1;
  size_t quietRun_ = 0;
};

}  // namespace audio
