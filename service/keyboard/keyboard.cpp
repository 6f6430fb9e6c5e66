#include "keyboard/keyboard.h"

#include <algorithm>

namespace keyboard {

std::string FormatKeys(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i];
  }
  return out + "]";
}

std::string FormatEvent(const KeyEvent& e) {
  std::vector<std::string> mods;
  if (e.Mods.Shift) mods.push_back("shift");
  if (e.Mods.Ctrl) mods.push_back("ctrl");
  if (e.Mods.Alt) mods.push_back("alt");
  if (e.Mods.Cmd) mods.push_back("cmd");
  return std::string("{Kind:") + (e.Kind == EventKind::KeyDown ? "down" : "up") + " Key:" + e.Key +
         " Keycode:" + std::to_string(e.Keycode) + " Repeat:" + (e.Repeat ? "true" : "false") +
         " Mods:" + FormatKeys(mods) + "}";
}

Hook::Hook() : Hook(NewPlatformSource()) {}

Hook::Hook(std::unique_ptr<Source> source) : source_(std::move(source)) {}

Hook::~Hook() { End(); }

void Hook::Register(std::vector<std::string> keys, Callback callback) {
  combinations_.push_back({std::move(keys), std::move(callback)});
}

void Hook::OnKey(Callback callback) { onKey_ = std::move(callback); }

std::string Hook::Mechanism() const { return source_ ? source_->Mechanism() : std::string(); }

base::Error Hook::Start() {
  std::lock_guard lock(mu_);
  if (started_) return base::Error::New("keyboard listener already started");
  if (!source_) return base::Error::New("no keyboard source on this platform");
  if (auto err = source_->Open()) return err;
  started_ = true;
  finished_ = false;
  result_ = {};
  thread_ = std::thread([this] {
    base::Error err = source_->Run([this](const RawKey& raw) { Process(raw); });
    std::lock_guard lock(mu_);
    result_ = err;
    finished_ = true;
    done_.notify_all();
  });
  return {};
}

base::Error Hook::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !started_ || finished_; });
  return result_;
}

void Hook::End() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    if (source_) source_->Interrupt();
    if (thread_.get_id() == std::this_thread::get_id()) return;  // a callback asked; owner joins
    worker = std::move(thread_);
  }
  if (worker.joinable()) worker.join();
  std::lock_guard lock(mu_);
  started_ = false;
  finished_ = true;
  combinations_.clear();
  onKey_ = nullptr;
  held_.clear();
  done_.notify_all();
}

Modifiers Hook::HeldModifiers() const {
  Modifiers m;
  for (const auto& [code, name] : held_) {
    if (name == "shift") m.Shift = true;
    else if (name == "ctrl") m.Ctrl = true;
    else if (name == "alt") m.Alt = true;
    else if (name == "cmd") m.Cmd = true;
  }
  return m;
}

std::vector<std::string> Hook::Held() const {
  std::vector<std::string> out;
  for (const auto& [code, name] : held_) out.push_back(name);
  return out;
}

void Hook::Process(const RawKey& raw) {
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const auto& h) { return h.first == raw.Keycode; });
  KeyEvent event;
  event.Keycode = raw.Keycode;
  event.Key = raw.Key;
  if (raw.Down) {
    event.Kind = EventKind::KeyDown;
    event.Repeat = raw.Repeat || it != held_.end();
    if (it == held_.end()) held_.emplace_back(raw.Keycode, raw.Key);
  } else {
    event.Kind = EventKind::KeyUp;
    // The name the key had when it went down: the layout may have changed meanwhile.
    if (it != held_.end()) {
      if (event.Key.empty()) event.Key = it->second;
      held_.erase(it);
    }
  }
  event.Mods = HeldModifiers();
  if (onKey_) onKey_(event);
  // One press, one action: a combination fires when its main key goes down, not on the
  // repeats of a held key (toggles and paid requests would otherwise fire many times a
  // second), and not when a modifier completes it late.
  if (event.Kind != EventKind::KeyDown || event.Repeat) return;
  for (const auto& combo : combinations_) {
    if (combo.keys.empty() || combo.keys.front() != event.Key) continue;
    Modifiers wanted;
    bool complete = true;
    for (std::size_t i = 1; i < combo.keys.size() && complete; ++i) {
      const std::string& key = combo.keys[i];
      if (key == "shift") wanted.Shift = true;
      else if (key == "ctrl") wanted.Ctrl = true;
      else if (key == "alt") wanted.Alt = true;
      else if (key == "cmd") wanted.Cmd = true;
      else complete = std::any_of(held_.begin(), held_.end(), [&](const auto& h) { return h.second == key; });
    }
    // Exactly the chord's modifiers: Ctrl+F9 and Ctrl+Shift+F9 are two chords, not one.
    if (complete && wanted == event.Mods) combo.callback(event);
  }
}

}  // namespace keyboard
