#pragma once

#include <string>
#include <string_view>
#include <vector>

// The last line against echo, after the sound: a microphone transcript that says what the
// speakers said at the same time is the speakers heard again, not the user. Whatever the
// canceller left (it was off, or still settling) must never be answered as the user's words.
namespace audio {

// A transcript and the stretch of the recording it covers, in seconds on one clock shared by
// both sources.
struct TimedText {
  std::string text;
  double from = 0, to = 0;
};

// Share of the words at or above which a microphone transcript repeats a system-audio one.
inline constexpr double kEchoWordShare = 0.8;

// The words of a text, lower-cased (ASCII and Cyrillic), without punctuation.
std::vector<std::string> EchoWords(std::string_view text);

// True when `microphone` is an echo of `system`: the two overlap in time and at least 80 % of
// the microphone's words are among the system audio's words. An empty microphone transcript
// is no echo (there is nothing to drop).
bool IsEcho(const TimedText& microphone, const TimedText& system);

// The same against each of several system-audio transcripts.
bool IsEchoOfAny(const TimedText& microphone, const std::vector<TimedText>& system);

}  // namespace audio
