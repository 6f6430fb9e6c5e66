// The native hotkey path on a private Xvfb, through the service's own listener (StartListener
// with the real catalogue) and task queue:
//   BM_KeyDownToQueued/xtest    from the key-down request leaving this process (XTEST, what
//                               xdotool uses) to the task arriving on TaskQueue: median, p99
//   BM_KeyDownToQueued/xdotool  the same with each key-down sent by an `xdotool keydown`
//                               process; includes that process's own start-up
//   BM_ListenerIdleCpu          CPU used by the whole process over 3 s with the listener
//                               running and no keys pressed (target: 0 %)
// The four modifiers stay held throughout; each iteration presses and releases S.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "hotkey/catalogue.h"
#include "hotkey/listener.h"
#include "task/queue.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t g_xvfb = -1;
Display* g_keys = nullptr;

void stopXvfb() {
  if (g_xvfb > 0) kill(g_xvfb, SIGKILL);
}

void setUp() {
  if (g_keys) return;
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  g_xvfb = fork();
  if (g_xvfb == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "640x480x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[32];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (text.find('\n') == std::string::npos) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  std::atexit(stopXvfb);
  std::string display = ":" + text.substr(0, text.find('\n'));
  setenv("DISPLAY", display.c_str(), 1);
  g_keys = XOpenDisplay(display.c_str());
  if (!g_keys) std::exit(1);

  config::InitializeWith(config::Config{});
  task::CreateTaskQueue(task::kTaskQueueCapacity);
  hotkey::Initialize();
  hotkey::StartListener();

  // The listener is up once a whole combination comes through; the modifiers then stay down
  // (pressed after the listener started, so it knows they are held).
  auto& queue = task::GetTaskQueue();
  const KeySym mods[] = {XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L};
  for (int i = 0; i < 200; ++i) {
    for (KeySym m : mods) XTestFakeKeyEvent(g_keys, XKeysymToKeycode(g_keys, m), True, CurrentTime);
    XTestFakeKeyEvent(g_keys, XKeysymToKeycode(g_keys, XK_s), True, CurrentTime);
    XTestFakeKeyEvent(g_keys, XKeysymToKeycode(g_keys, XK_s), False, CurrentTime);
    XSync(g_keys, False);
    if (queue.ReceiveFor(100ms)) break;
    for (KeySym m : mods) XTestFakeKeyEvent(g_keys, XKeysymToKeycode(g_keys, m), False, CurrentTime);
    XSync(g_keys, False);
  }
  while (queue.ReceiveFor(200ms)) {
  }
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

void BM_KeyDownToQueued(benchmark::State& state) {
  setUp();
  const bool viaXdotool = state.range(0) == 1;
  auto& queue = task::GetTaskQueue();
  const KeyCode s = XKeysymToKeycode(g_keys, XK_s);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (viaXdotool) {
      pid_t pid;
      char* argv[] = {const_cast<char*>("xdotool"), const_cast<char*>("keydown"),
                      const_cast<char*>("s"), nullptr};
      if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("xdotool could not be started");
        break;
      }
      auto got = queue.ReceiveFor(5s);
      auto t1 = Clock::now();
      waitpid(pid, nullptr, 0);
      if (!got) {
        state.SkipWithError("no task within 5 s");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    } else {
      XTestFakeKeyEvent(g_keys, s, True, CurrentTime);
      XFlush(g_keys);
      auto got = queue.ReceiveFor(5s);
      auto t1 = Clock::now();
      if (!got) {
        state.SkipWithError("no task within 5 s");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    XTestFakeKeyEvent(g_keys, s, False, CurrentTime);
    XSync(g_keys, False);
  }
  report(state, us);
}
BENCHMARK(BM_KeyDownToQueued)->Arg(0)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond)->Name("BM_KeyDownToQueued/xtest");
BENCHMARK(BM_KeyDownToQueued)->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond)->Name("BM_KeyDownToQueued/xdotool");

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ListenerIdleCpu(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    double cpu0 = processCpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    double cpu = processCpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["cpu_ms"] = cpu * 1000.0;
  }
}
BENCHMARK(BM_ListenerIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
