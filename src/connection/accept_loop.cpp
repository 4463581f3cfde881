// The accept loop (accept_loop.hpp).
#include "connection/accept_loop.hpp"

#include <chrono>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection/listener.hpp"
#include "process/quiet_memory.hpp"
#include "process/task_failure.hpp"
#include "net/use_tuple.hpp"

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> serve_http(tcp::acceptor& listener, std::shared_ptr<const RequestHandler> handler,
                                 SharedRelayTarget relay_target, SharedTlsContext tls, WorkerPool& workers,
                                 HttpTimeLimits limits)
{
    for (;;) {
        bool pause = false;
        try {
            auto [ec, socket] = co_await accept_connection(listener, next_worker(workers).get_executor());
            if (ec) {
                // Out of descriptors or memory: give the system a moment
                // instead of spinning. A peer that gave up is no reason to.
                pause = ec != asio::error::connection_refused && ec != asio::error::connection_reset &&
                        ec != asio::error::connection_aborted;
            } else {
                auto executor = socket.get_executor();
                asio::co_spawn(
                    executor, serve_connection(std::move(socket), OpenConnection(), handler, relay_target, tls, limits),
                    ReportTaskFailure{});
            }
        } catch (const std::bad_alloc&) {
            // No memory for the connection's task: it is dropped with it.
            pause = true;
        }
        if (pause) {
            asio::steady_timer timer(listener.get_executor(), std::chrono::seconds(1));
            co_await timer.async_wait(use_tuple);
        }
    }
}

}  // namespace pelmora
