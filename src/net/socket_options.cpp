// The options set on accepted and relay sockets (socket_options.hpp).
#include "net/socket_options.hpp"

#include "platform/platform.hpp"

namespace pelmora {

void set_connection_options(boost::asio::ip::tcp::socket& socket)
{
    // A socket that refuses an option still works, only less well.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    auto handle = static_cast<std::uintptr_t>(socket.native_handle());
    (void)platform::enable_tcp_keep_alive(handle, KEEP_ALIVE_IDLE_SECONDS, KEEP_ALIVE_INTERVAL_SECONDS,
                                          KEEP_ALIVE_PROBES);
    (void)platform::limit_unacknowledged_time(handle, UNACKNOWLEDGED_DATA_SECONDS);
}

}  // namespace pelmora
