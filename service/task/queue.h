#pragma once

#include <cstddef>
#include <functional>

#include "base/channel.h"

namespace task {

// A unit of work for the processor; carries everything it needs bound in.
using Task = std::function<void()>;

inline constexpr std::size_t kTaskQueueCapacity = 100;

// First in, first out; producers wait while it is full, nothing is ever dropped.
using TaskQueue = base::Channel<Task>;

// The process-wide queue. CreateTaskQueue is called once by start-up before any producer.
void CreateTaskQueue(std::size_t capacity = kTaskQueueCapacity);
TaskQueue& GetTaskQueue();
// Waits for room; never drops the task.
void Enqueue(Task t);

// Starts the processor on a thread of its own, then prints that it runs.
void StartProcessor();

// Runs one task; a failure escaping it is printed and swallowed so the queue keeps going.
void RunTask(const Task& t);
// The processor's loop over any queue, until the queue is closed (never, for the real one).
void processTasksLoop(TaskQueue& queue);

}  // namespace task
