#pragma once

#include <cstddef>
#include <functional>

// Whether anyone can see what is broadcast. The gateway reports here while it serves; an
// answer's reader asks, so that an answer nobody can see in a page goes to the console.
namespace protocol {

struct WebUIState {
  bool Serving = false;   // the HTTP server is listening
  int Port = 0;           // where, when serving
  std::size_t Pages = 0;  // pages connected right now
};

// From the gateway: serving on `port`, with `pageCount` telling how many pages are open.
void SetWebUIServing(int port, std::function<std::size_t()> pageCount);
// From the gateway: no longer serving (or never started).
void SetWebUINotServing();

WebUIState CurrentWebUI();

}  // namespace protocol
