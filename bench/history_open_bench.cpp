// What the saved history adds to the service's start-up: opening (and checking) the database,
// empty and with 10,000 generated dialogs. The whole-process figures, with search and the
// answer path, are in history_bench.mjs; a process start varies by far more than 5 ms on a
// busy machine, so the opening is measured here on its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "history/store.h"

namespace {

namespace fs = std::filesystem;

const char* kWords[] = {"индекс", "хеш",     "таблица",  "дерево", "граф",      "очередь",
                        "stack",  "heap",    "sort",     "merge",  "transaction", "isolation",
                        "raft",   "paxos",   "snapshot", "bloom",  "filter",    "trie",
                        "кэш",    "поток",   "мьютекс",  "latency", "sharding", "kafka"};

std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

fs::path makeDatabase(int dialogs) {
  fs::path dir = fs::temp_directory_path() /
                 ("quorvel-history-open-" + std::to_string(::getpid()) + "-" + std::to_string(dialogs));
  fs::remove_all(dir);
  fs::path file = dir / "history.db";
  auto opened = history::Store::Open(file.string());
  std::mt19937 rng(42);
  for (int i = 0; i < dialogs; ++i) {
    history::Dialog d;
    d.Tab = i / 20 + 1;
    d.QuestionType = "text";
    d.Question = words(rng, 12) + "?";
    d.Answer = "## " + words(rng, 4) + "\n\n" + words(rng, 120) + "\n\n```python\nreturn 1\n```\n\n" +
               words(rng, 120);
    d.Model = "bench-model";
    d.AskedMs = 1700000000000 + i * 60000LL;
    d.AnsweredMs = d.AskedMs + 5000;
    if (opened.store->Append(d)) break;
  }
  return file;
}

void open(benchmark::State& state) {
  static fs::path files[2];
  const int dialogs = static_cast<int>(state.range(0));
  fs::path& file = files[dialogs ? 1 : 0];
  if (file.empty()) file = makeDatabase(dialogs);
  for (auto _ : state) {
    auto opened = history::Store::Open(file.string());
    if (!opened.store) state.SkipWithError(opened.err.message().c_str());
    benchmark::DoNotOptimize(opened.store.get());
    // Closing (a checkpoint and its fsync) happens at exit, not at start-up.
    state.PauseTiming();
    opened.store.reset();
    state.ResumeTiming();
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1024 / 1024;
}
BENCHMARK(open)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
