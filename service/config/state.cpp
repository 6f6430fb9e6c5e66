#include "config/state.h"

namespace config {

State::State() { tabs_[1] = TabContext{}; }

bool State::IsRecording() const {
  std::shared_lock lock(mu_);
  return recording_;
}

void State::SetRecording(bool value) {
  std::unique_lock lock(mu_);
  recording_ = value;
}

bool State::IsGenerating() const {
  std::shared_lock lock(mu_);
  return generating_;
}

void State::SetGenerating(bool value) {
  std::unique_lock lock(mu_);
  generating_ = value;
}

void State::AddToHistoryForTab(int64_t tab, std::string user, std::string assistant) {
  auto now = base::Clock::now();
  int64_t added = static_cast<int64_t>(user.size() + assistant.size());
  std::unique_lock lock(mu_);
  TabContext& ctx = tabs_[tab];
  ctx.History.push_back(HistoryEntry{std::move(user), std::move(assistant), now});
  ctx.ContextSize += added;
}

std::vector<HistoryEntry> State::GetHistoryForTab(int64_t tab) const {
  std::shared_lock lock(mu_);
  auto it = tabs_.find(tab);
  return it == tabs_.end() ? std::vector<HistoryEntry>{} : it->second.History;
}

int64_t State::GetContextSizeForTab(int64_t tab) const {
  std::shared_lock lock(mu_);
  auto it = tabs_.find(tab);
  return it == tabs_.end() ? 0 : it->second.ContextSize;
}

std::pair<int64_t, int64_t> State::GetDialogCountAndSizeForTab(int64_t tab) const {
  std::shared_lock lock(mu_);
  auto it = tabs_.find(tab);
  if (it == tabs_.end()) return {0, 0};
  return {static_cast<int64_t>(it->second.History.size()), it->second.ContextSize};
}

void State::SetCurrentTabId(int64_t tab) {
  std::unique_lock lock(mu_);
  current_tab_ = tab;
}

int64_t State::GetCurrentTabId() const {
  std::shared_lock lock(mu_);
  return current_tab_;
}

void State::SetCurrentHotkey(std::string hotkey) {
  std::unique_lock lock(mu_);
  current_hotkey_ = std::move(hotkey);
}

std::string State::GetCurrentHotkey() const {
  std::shared_lock lock(mu_);
  return current_hotkey_;
}

void State::SetCurrentQuestionType(std::string type) {
  std::unique_lock lock(mu_);
  current_question_type_ = std::move(type);
}

std::string State::GetCurrentQuestionType() const {
  std::shared_lock lock(mu_);
  return current_question_type_;
}

}  // namespace config
