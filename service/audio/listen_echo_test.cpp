#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "audio/audio.h"
#include "audio/listen_capture.h"
#include "audio/listen_echo.h"

namespace audio::internal {
namespace {

constexpr size_t kBlock = kChunkSamples;

// Listening's two streams, fed block by block as their reader threads would. The canceller
// only measures (it passes the microphone unchanged, though it still holds it until its
// reference is read), so every sample handed on can be checked against what went in.
struct Rig {
  int made = 0, published = 0;
  ListenEcho echo{[this] {
                    made++;
                    return std::make_shared<EchoCanceller>(false);
                  },
                  [this](const EchoCanceller&) { published++; }};
  float next = 1;  // the microphone's samples count up, so order and loss show
  std::vector<float> in, out;

  // Blocks are read at this time, unless told otherwise.
  ListenEcho::Clock::time_point now{};

  // Returns how many samples this block handed on.
  size_t mic() {
    std::vector<float> block(kBlock);
    for (float& s : block) s = next++;
    in.insert(in.end(), block.begin(), block.end());
    const size_t before = out.size();
    echo.Microphone(block.data(), block.size(), now, out);
    return out.size() - before;
  }
  void ref(std::chrono::milliseconds later = {}) {
    std::vector<float> block(kBlock, 0.1f);
    echo.Reference(block.data(), block.size(), now + later);
  }
  size_t closed(int slot) {
    const size_t before = out.size();
    echo.Closed(slot, out);
    return out.size() - before;
  }
};

TEST(ListenEchoTest, MicrophoneNeverWaitsForALostReferenceAndLosesNothing) {
  Rig r;
  // Alone, the microphone passes at once: there is nothing to cancel with.
  EXPECT_EQ(r.mic(), kBlock);
  EXPECT_EQ(r.made, 0);
  for (int i = 0; i < 5; i++) {
    r.ref();
    r.mic();
  }
  EXPECT_EQ(r.made, 1);
  // The reference stalls: the canceller holds the microphone for it (a while, not for ever).
  EXPECT_EQ(r.mic(), 0u);
  EXPECT_EQ(r.mic(), 0u);
  // ...and once the reference is lost, the held samples come out first, then each block at once.
  r.closed(kSystemAudioSlot);
  EXPECT_EQ(r.mic(), 4 * kBlock);  // three held (one waited for its reference all along)
  EXPECT_EQ(r.mic(), kBlock);
  // Reopened: a fresh canceller from the first blocks both deliver, through which the
  // microphone goes again (held for its reference).
  r.ref();
  EXPECT_EQ(r.mic(), 0u);
  EXPECT_EQ(r.made, 2);
  // The microphone lost: what its canceller held is handed on by its own thread.
  EXPECT_EQ(r.closed(kMicrophoneSlot), kBlock);
  EXPECT_EQ(r.out, r.in);
  EXPECT_GE(r.published, 1);
}

TEST(ListenEchoTest, StreamsDriftingApartStartAFreshCanceller) {
  Rig r;
  r.ref();
  r.mic();
  EXPECT_EQ(r.made, 1);
  // The microphone stalls while the system audio runs on: past what any delay could explain
  // the canceller stops buffering reference and starts afresh once both deliver again.
  const size_t blocks = static_cast<size_t>(ListenEcho::kMaxApartSeconds * kSampleRate / kBlock) + 2;
  for (size_t i = 0; i < blocks; i++) r.ref();
  r.mic();
  EXPECT_EQ(r.made, 1);  // the system audio has not delivered since
  r.ref();
  r.mic();
  EXPECT_EQ(r.made, 2);
  r.ref();
  r.closed(kMicrophoneSlot);
  EXPECT_EQ(r.out, r.in);
}

TEST(ListenEchoTest, ReferenceReadAfterTheMicrophoneStartsWhereItsTimeFalls) {
  // The fresh canceller starts on a microphone block; the system audio's next block is read
  // 50 ms later, so its samples belong 50 ms into the microphone's positions: the second
  // microphone block finds reference for that much more of itself than without the gap.
  for (int gapMs : {0, 50}) {
    Rig r;
    r.ref();
    EXPECT_EQ(r.mic(), 0u);
    r.ref(std::chrono::milliseconds(gapMs));
    EXPECT_EQ(r.mic(), kBlock + static_cast<size_t>(gapMs) * kSampleRate / 1000) << gapMs;
  }
}

TEST(ListenEchoTest, FinishShowsTheStatusOnce) {
  Rig r;
  r.echo.Finish();
  EXPECT_EQ(r.published, 0);  // never both streams: no canceller, nothing to show
  r.ref();
  r.mic();
  r.echo.Finish();
  EXPECT_EQ(r.published, 1);
}

}  // namespace
}  // namespace audio::internal
