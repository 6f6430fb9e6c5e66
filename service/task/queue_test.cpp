#include "task/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace task {
namespace {

using namespace std::chrono_literals;

TEST(TaskQueueTest, RunsInOrderOneAfterAnother) {
  TaskQueue queue(kTaskQueueCapacity);
  std::vector<std::string> log;
  std::mutex mu;
  auto task = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard l(mu);
        log.push_back(name + " start");
      }
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard l(mu);
        log.push_back(name + " end");
      }
    };
  };
  queue.Send(task("A"));
  queue.Send(task("B"));
  queue.Send(task("C"));
  queue.Close();
  processTasksLoop(queue);
  EXPECT_EQ(log,
            (std::vector<std::string>{"A start", "A end", "B start", "B end", "C start", "C end"}));
}

TEST(TaskQueueTest, FailingTaskIsReportedAndTheNextOneRuns) {
  TaskQueue queue(kTaskQueueCapacity);
  bool ran = false;
  queue.Send([] { throw std::runtime_error("boom"); });
  queue.Send(Task{});  // an empty task is skipped
  queue.Send([&] { ran = true; });
  queue.Close();
  testing::internal::CaptureStdout();
  processTasksLoop(queue);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran);
  EXPECT_NE(out.find("❌ Паника при выполнении задачи: boom\n"), std::string::npos) << out;
}

TEST(TaskQueueTest, ProducerWaitsWhileFullAndNothingIsDropped) {
  TaskQueue queue(kTaskQueueCapacity);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  queue.Send([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::thread processor([&] { processTasksLoop(queue); });
  while (queue.size() != 0) std::this_thread::sleep_for(1ms);  // the long task is running
  for (size_t i = 0; i < kTaskQueueCapacity; i++) queue.Send([&] { done++; });
  std::atomic<bool> extra_queued{false};
  std::thread producer([&] {
    queue.Send([&] { done++; });
    extra_queued = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(extra_queued);
  release = true;
  producer.join();
  EXPECT_TRUE(extra_queued);
  while (done < static_cast<int>(kTaskQueueCapacity) + 1) std::this_thread::sleep_for(1ms);
  queue.Close();
  processor.join();
  EXPECT_EQ(done, static_cast<int>(kTaskQueueCapacity) + 1);
}

}  // namespace
}  // namespace task
