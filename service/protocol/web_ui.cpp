#include "protocol/web_ui.h"

#include <mutex>

namespace protocol {
namespace {

std::mutex g_mu;
bool g_serving = false;
int g_port = 0;
std::function<std::size_t()> g_pageCount;

}  // namespace

void SetWebUIServing(int port, std::function<std::size_t()> pageCount) {
  std::lock_guard lock(g_mu);
  g_serving = true;
  g_port = port;
  g_pageCount = std::move(pageCount);
}

void SetWebUINotServing() {
  std::lock_guard lock(g_mu);
  g_serving = false;
  g_port = 0;
  g_pageCount = nullptr;
}

WebUIState CurrentWebUI() {
  std::function<std::size_t()> count;
  WebUIState state;
  {
    std::lock_guard lock(g_mu);
    state.Serving = g_serving;
    state.Port = g_port;
    count = g_pageCount;
  }
  // Counted outside our lock: the hub takes its own.
  if (state.Serving && count) state.Pages = count();
  return state;
}

}  // namespace protocol
