#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ai/client.h"

// "Test connection" of the settings panel: one small request (the model list) with settings
// that need not be saved yet, and what went wrong said in words.
namespace ai {

struct ConnectionCheck {
  // "ok", or what is wrong: "no_key", "key" (rejected), "url" (nothing API-like there),
  // "model" (not among the listed ones), "network" (no connection to the host), "proxy",
  // "other" (the server's own failure).
  std::string Kind;
  std::string Message;              // one or two sentences for the user, Russian
  bool Listed = false;              // the endpoint answered with a model list
  std::vector<std::string> Models;  // its ids, sorted
};

// GET /models with `settings` and `deadline`; `model` (may be empty) is looked for in the list.
ConnectionCheck CheckConnection(const ClientSettings& settings, const std::string& model,
                                std::chrono::milliseconds deadline);

}  // namespace ai
