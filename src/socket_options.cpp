#include "socket_options.hpp"

#include "platform.hpp"

namespace pelmora {

void set_connection_options(boost::asio::ip::tcp::socket& socket)
{
    // A socket that refuses an option still works, only less well.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    (void)platform::enable_tcp_keep_alive(static_cast<std::uintptr_t>(socket.native_handle()),
                                          KEEP_ALIVE_IDLE_SECONDS, KEEP_ALIVE_INTERVAL_SECONDS, KEEP_ALIVE_PROBES);
}

}  // namespace pelmora
