#pragma once

// The Asio/Beast names the gateway's network classes share.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace websocket {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace websocket
