#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.h"
#include "base/memory.h"
#include "base/text.h"
#include "config/config.h"
#include "console/console.h"
#include "hotkey/trigger.h"
#include "main/app.h"
#include "main/cli.h"

namespace {

// Termination signals are blocked in every thread and taken by one watcher with sigwait, so
// clean-up runs on an ordinary thread (not in a handler) and exactly once: later signals stay
// pending and nobody takes them.
void startSignalWatcher(sigset_t set) {
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    console::CleanPrint("\n🛑 Получен сигнал завершения...");
    app::cleanup();
    // _exit: other threads are still running and must not see static destructors.
    _exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // Every option only prints or talks to a running service: none of them starts one.
  app::CommandLine cli = app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cli.action) {
    case app::CommandLine::Action::UsageError:
      std::fputs(app::UsageErrorText(cli.value).c_str(), stderr);
      return app::kExitUsage;
    case app::CommandLine::Action::Help:
      std::fputs(app::HelpText().c_str(), stdout);
      return 0;
    case app::CommandLine::Action::Version:
      std::printf("quorvel-server %s (commit %s)\n", base::Version(), base::Commit());
      return 0;
    case app::CommandLine::Action::Trigger:
      // The desktop's shortcut settings run this to press a hotkey: it only talks to the
      // running service and must start fast, so it touches nothing else.
      return hotkey::RunTriggerCommand(cli.value);
    case app::CommandLine::Action::Run:
      break;
  }
  base::KeepFreedMemoryForReuse();
  config::Initialize();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed page or pipe must not kill the service; writes report EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  startSignalWatcher(set);

  if (base::Error err = app::run()) {
    console::CleanPrint(base::Sprintf("❌ Критическая ошибка: %s", err.message().c_str()));
    app::cleanup();
    _exit(1);
  }
  return 0;
}
