#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "ai/client.h"
#include "base/error.h"

// The transcription endpoint of the API: one audio file up, its text back.
namespace ai {

// The whole upload exchange, answer included, must finish within this time. Tests shorten it.
inline std::chrono::milliseconds kTranscriptionTimeout{60'000};

// POST <base>/audio/transcriptions as multipart/form-data: a "file" part named `fileName`
// whose bytes are read from `file` (from its current position to its end), then a "model"
// part, and a "prompt" part when `prompt` is not empty (the text that came before this audio, so
// the model keeps names and context across pieces of one recording). Sends nothing else, so the
// server's defaults apply to language and format. Returns the
// "text" member of the JSON answer, unchanged (it may be empty). Errors carry the transport's
// or the server's description; they name no key.
base::Result<std::string> CreateTranscription(const Client& client, std::FILE* file,
                                              const std::string& fileName,
                                              const std::string& model,
                                              const std::string& prompt = {});

}  // namespace ai
