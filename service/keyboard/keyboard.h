#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

// The system-wide keyboard listener. It only listens: keys still reach whichever application
// has the focus, and no special rights are needed. Two consumers use it: the service registers
// key combinations (all keys of a combination held when one more goes down), and the desktop
// shell takes every key-down, auto-repeats included, with the modifiers held at that moment.
//
// Key names are taken from the keyboard's first layout group, so "s" stays "s" while the user
// types in a Cyrillic layout: letters "a".."z", digits "0".."9", "space", "enter", "tab",
// "esc", "backspace", "f1".."f24", arrows "up"/"down"/"left"/"right", and the modifiers
// "shift", "ctrl", "alt", "cmd" (the Super/Windows key), left and right alike. Other keys get
// the platform's lower-case key name, or "" when they have none.
namespace keyboard {

enum class EventKind { KeyDown, KeyUp };

// Modifiers held when an event happened; a modifier's own key-down counts as held.
struct Modifiers {
  bool Shift = false;
  bool Ctrl = false;
  bool Alt = false;
  bool Cmd = false;

  bool All() const { return Shift && Ctrl && Alt && Cmd; }
  bool operator==(const Modifiers&) const = default;
};

struct KeyEvent {
  EventKind Kind = EventKind::KeyDown;
  std::string Key;       // name from the first layout group; "" for a key without one
  unsigned Keycode = 0;  // the platform's key code
  Modifiers Mods;
  bool Repeat = false;  // a key-down of a key that is already held (auto-repeat)
};

// The event with its field names, as the debug lines show it:
// {Kind:down Key:s Keycode:39 Repeat:false Mods:[shift ctrl alt cmd]}
std::string FormatEvent(const KeyEvent& event);
// A key list as "[space shift ctrl alt cmd]".
std::string FormatKeys(const std::vector<std::string>& keys);

// One key transition as the platform reports it, already named.
struct RawKey {
  unsigned Keycode = 0;
  std::string Key;
  bool Down = false;
  // True when the platform itself marked the key-down as an auto-repeat. Platforms that do
  // not mark repeats leave it false; a key-down of a key already held counts as one anyway.
  bool Repeat = false;
};

// Where the key events come from; one implementation per platform, tests bring their own.
class Source {
 public:
  virtual ~Source() = default;
  // Connects to the platform. The error says why a global listener is impossible here (no
  // display, a Wayland-only session, no usable input extension).
  virtual base::Error Open() = 0;
  // Delivers events on the calling thread until Interrupt() (empty error) or until the
  // platform goes away (the reason). Waits on the platform connection; never polls.
  virtual base::Error Run(const std::function<void(const RawKey&)>& sink) = 0;
  // Makes a running or a later Run return at once. Safe from any thread.
  virtual void Interrupt() = 0;
  // Which mechanism delivers the events, for the logs ("XInput2 raw events", "XRecord").
  virtual std::string Mechanism() const = 0;
};

struct SourceOptions {
  // Skip the preferred mechanism and use the platform's fallback (where it has one).
  bool FallbackOnly = false;
};
std::unique_ptr<Source> NewPlatformSource(SourceOptions options = {});

// Lines to show at start-up about what the platform needs for a global listener (a missing
// display, a Wayland-only session, a permission to grant); empty when nothing stands in the way.
std::vector<std::string> StartupNotice();

// The listener: a registry of combinations, held-key tracking and a thread of its own.
class Hook {
 public:
  using Callback = std::function<void(const KeyEvent&)>;

  Hook();  // the platform's source
  explicit Hook(std::unique_ptr<Source> source);
  ~Hook();  // End()
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // keys: the main key, then the modifiers (and any other key that must be held). Calls
  // callback once per press: when the main key goes down (not its auto-repeats) while exactly
  // those modifiers are held. Register before Start; combinations fire in registration order.
  void Register(std::vector<std::string> keys, Callback callback);
  // Calls callback on every key event, downs (repeats included) and ups, before any
  // combination. Set before Start.
  void OnKey(Callback callback);

  // Opens the platform source and starts the listener thread. On error nothing runs.
  base::Error Start();
  // Waits until the listener ends: empty after End, otherwise why the events stopped.
  base::Error Wait();
  // Stops capturing, waits for the thread and drops all registrations. Idempotent. From a
  // callback (the listener thread) it only asks to stop; the owner's End or the destructor
  // then joins.
  void End();

  std::string Mechanism() const;

  // One platform event through held-key tracking and dispatch. The listener thread calls it
  // for every event; tests call it directly. Callbacks run one at a time on the caller.
  void Process(const RawKey& raw);
  // Keys held now, in the order they went down.
  std::vector<std::string> Held() const;

 private:
  struct Combination {
    std::vector<std::string> keys;
    Callback callback;
  };
  Modifiers HeldModifiers() const;

  std::unique_ptr<Source> source_;
  std::vector<Combination> combinations_;
  Callback onKey_;
  std::vector<std::pair<unsigned, std::string>> held_;  // keycode, name

  mutable std::mutex mu_;  // guards the fields below
  std::thread thread_;
  bool started_ = false;
  bool finished_ = false;
  base::Error result_;
  std::condition_variable done_;
};

}  // namespace keyboard
