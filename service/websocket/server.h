#pragma once

#include <memory>

#include "base/error.h"
#include "websocket/callbacks.h"
#include "websocket/timings.h"

// The web UI gateway: the page over HTTP and one WebSocket per page on the loopback.
namespace websocket {

class Hub;

// Creates the process's hub and makes it the destination of every protocol broadcast. Until it
// runs, broadcasts go nowhere.
std::shared_ptr<Hub> InitHub();

// The process's hub, or null before InitHub.
std::shared_ptr<Hub> CurrentHub();

// Runs InitHub, listens on the port of 127.0.0.1 and ::1 and serves on the calling thread.
// Returns only when serving fails (for instance the port is taken), with that error. The
// callback slots must be filled before it is called.
base::Error StartServer(int port);

}  // namespace websocket
