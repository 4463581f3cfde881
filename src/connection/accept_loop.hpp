// The accept loop of the web service, the same for both schemes: each
// accepted connection goes to a worker and its own task there
// (connection_task.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection/connection_task.hpp"
#include "http/handler.hpp"
#include "http/limits.hpp"
#include "process/worker_pool.hpp"
#include "relay/relay_target.hpp"

namespace pelmora {

// Accepts connections without end, handing them to the workers in turn;
// each connection stays on its worker's thread for life. `listener` and
// `workers` are borrowed from main, which owns them for the life of the
// process (it never returns); only the handler and the relay target are
// shared with the connections: the handler answers their requests, the
// target goes to the relay of each upgrade it answers. With `tls`, a
// connection whose first byte opens a TLS handshake speaks TLS, any other
// plain HTTP, on the same port. Each connection's conversation runs under
// `limits`.
boost::asio::awaitable<void> serve_http(boost::asio::ip::tcp::acceptor& listener,
                                        std::shared_ptr<const RequestHandler> handler, SharedRelayTarget relay_target,
                                        SharedTlsContext tls, WorkerPool& workers, HttpTimeLimits limits);

}  // namespace pelmora
