#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "audio/sample_sink.h"

namespace audio::internal {

// Ends a recording that is still running and waits (at most `wait`) until its capture thread
// has released its streams, so the library can be ended under nobody's feet. False when the
// thread has not released them in time (a sound server that stopped answering can hold a
// close).
bool StopCaptureForShutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

// Held around every call that changes the library's set of streams (open, start, stop, close)
// and around its initialisation and end: the library does not guard its own list of streams.
std::mutex& LibraryLock();

// At a stop, a device may still owe audio up to the press for its latency and this margin.
extern std::chrono::milliseconds kDrainMargin;
// A device that delivers nothing for this long while recording has failed (an idle sound
// server's monitor may hand over 2 s blocks, so this is longer than that).
extern std::chrono::milliseconds kStallLimit;
// How long a stopped recording's streams stay open for a next press that can use them.
extern std::chrono::milliseconds kLinger;
// How long the answer waits for a stopping capture to hand over its last samples, at most.
extern std::chrono::milliseconds kProcessWaitLimit;

// Calls the hook of OnRecordingStarted.
void AnnounceRecording(const RecordingSinks& recording);

// Answers a finished recording: one question, or one per source of a two-device recording.
void processAndRespond(const std::string& prompt, const RecordingSinks& recording);

}  // namespace audio::internal
