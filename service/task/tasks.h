#pragma once

#include <chrono>
#include <string>

#include "task/queue.h"

namespace task {

// Duplicate new-tab requests (a key bounce, the shell and the page both forwarding one press)
// closer than this open only one tab.
inline std::chrono::milliseconds kNewTabGuardInterval{500};

// Starts a recording, or stops the running one and answers it with `prompt`: only the
// stopping press's prompt counts.
Task VoiceTask(std::string prompt);
// Whole-desktop screenshot questions: the prompt and the question type are bound in.
Task ScreenshotActiveWindowTask(std::string prompt, std::string questionType);
Task ScreenshotBrowserTask(std::string prompt);
Task StopGenerationTask();
// Conversation mode on or off.
Task ListenTask();
// While listening: answers the interviewer's question now.
Task AnswerTask();
Task NewContextTask();
Task HelpTask();
Task StatusTask();

// Exact, case-sensitive match on the hotkey names; any other name gives a task that prints
// the unknown-hotkey warning. Never returns an empty task.
Task CreateTaskFromHotkeyName(const std::string& name);

}  // namespace task
