#include "task/queue.h"

#include <exception>
#include <memory>
#include <thread>

#include "base/text.h"
#include "console/console.h"

namespace task {
namespace {
std::unique_ptr<TaskQueue> g_queue;
}  // namespace

void CreateTaskQueue(std::size_t capacity) { g_queue = std::make_unique<TaskQueue>(capacity); }

TaskQueue& GetTaskQueue() {
  if (!g_queue) CreateTaskQueue();
  return *g_queue;
}

void Enqueue(Task t) { GetTaskQueue().Send(std::move(t)); }

void RunTask(const Task& t) {
  if (!t) return;
  try {
    t();
  } catch (const std::exception& e) {
    console::ReportFailure(base::Sprintf("❌ Паника при выполнении задачи: %s", e.what()));
  } catch (...) {
    console::ReportFailure("❌ Паника при выполнении задачи: неизвестная ошибка");
  }
}

void processTasksLoop(TaskQueue& queue) {
  while (auto t = queue.Receive()) RunTask(*t);
}

void StartProcessor() {
  TaskQueue& queue = GetTaskQueue();
  std::thread([&queue] { processTasksLoop(queue); }).detach();
  console::CleanPrint("✅ Обработчик задач запущен");
}

}  // namespace task
