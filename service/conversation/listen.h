#pragma once

#include <cstdint>
#include <string>

// Conversation mode: while it is on, the microphone (the candidate, "Вы") and the system audio
// (the interviewer, "Интервьюер") are captured without a press, cut into utterances at pauses,
// transcribed one by one in the background, shown live as a two-sided transcript, and the
// interviewer's questions are answered, on request ("answer now") or on their own.
//
// To the pages (every message carries the tab the transcript belongs to):
//   "listening"             content: the status text; metadata {listening, devices:{microphone,
//                           system_audio}}
//   "conversation_status"   metadata {listening, seconds_uploaded, utterances, answers, skipped}
//   "transcript_line"       metadata {id, source, label, started, state (speaking | transcribing
//                           | done | failed | empty | echo: the speakers heard again in the
//                           microphone), text, error, decision, reason}
//   "conversation_notice"   content: a notice (a device lost or back); metadata {source}
//   "conversation_answer"   content: a piece (chunk) or the whole answer (complete); metadata
//                           {answer_id, phase (start | chunk | complete | cancelled | error),
//                           question, auto, lines}
namespace conversation {

// The listen action: on when off, off when on.
void Toggle();
// Starts listening for the current tab; false (with a notice) when no device can be had.
bool Start();
void Stop();
bool IsListening();

// The interviewer's question since the last answer, answered now; if the interviewer is still
// speaking, once that utterance has its text. `line` > 0 answers that one line instead.
// `systemPrompt` empty: the general prompt.
void AnswerNow(int64_t line = 0, const std::string& systemPrompt = "");

// For the console's status box: "слушает" with the figures, or "выключен".
std::string StatusSummary();

// Waits (at most `ms`) for the threads of stopped sessions to end; for shutdown and tests.
bool WaitIdle(int ms);

}  // namespace conversation
