#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/text.h"

namespace config {

struct HistoryEntry {
  std::string User;
  std::string Assistant;
  base::TimePoint Timestamp;
};

struct TabContext {
  std::vector<HistoryEntry> History;
  int64_t ContextSize = 0;  // UTF-8 bytes of every User and Assistant text
};

using AudioChunk = std::vector<float>;
using AudioBuffer = std::vector<AudioChunk>;

// The one runtime state shared by every task. Fields behind `mu` are reached only through
// the accessors, each of which holds the lock just for its field access and hands out copies.
class State {
 public:
  State();

  bool IsRecording() const;
  void SetRecording(bool value);
  bool IsGenerating() const;
  void SetGenerating(bool value);

  void AddToHistoryForTab(int64_t tab, std::string user, std::string assistant);
  std::vector<HistoryEntry> GetHistoryForTab(int64_t tab) const;
  int64_t GetContextSizeForTab(int64_t tab) const;
  // Entry count and size of one tab read under one lock, for summaries that show both.
  std::pair<int64_t, int64_t> GetDialogCountAndSizeForTab(int64_t tab) const;

  void SetCurrentTabId(int64_t tab);
  int64_t GetCurrentTabId() const;
  void SetCurrentHotkey(std::string hotkey);
  std::string GetCurrentHotkey() const;
  void SetCurrentQuestionType(std::string type);
  std::string GetCurrentQuestionType() const;

  // Never waits; at most one signal stays pending.
  void StopGeneration() { StopEvent.Raise(); }
  void ResetStopEvent() { StopEvent.Drain(); }

  // Written once at creation, read without lock.
  const bool HotkeysEnabled = true;
  const bool TextInputActive = false;

  base::OneSlotSignal StopEvent;

  // Audio buffers: every access under bufferLock, never together with mu or PrintLock.
  std::mutex bufferLock;
  AudioBuffer AudioBuf;
  AudioBuffer MicrophoneBuffer;
  AudioBuffer SystemAudioBuffer;

  // Owned by the keyboard listener task, which handles one event at a time.
  std::map<std::string, std::chrono::steady_clock::time_point> LastHotkeyTime;
  std::optional<std::chrono::steady_clock::time_point> LastGlobalHotkey;
  std::optional<std::chrono::steady_clock::time_point> LastHotkeyAction;

  // Keeps console lines whole; taken only by the console printers.
  std::mutex PrintLock;

 private:
  mutable std::shared_mutex mu_;
  bool recording_ = false;
  bool generating_ = false;
  std::map<int64_t, TabContext> tabs_;
  int64_t current_tab_ = 1;
  std::string current_hotkey_;
  std::string current_question_type_;
};

}  // namespace config
