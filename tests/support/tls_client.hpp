// A TLS client for the tests, made with OpenSSL: the handshake with the
// options a test picks, then the connection handed back as a plain
// Connection whose bytes a thread of its own carries over TLS both ways. So
// every helper that reads and writes a Connection (responses, frames, a
// relay's table) runs unchanged over TLS, from as many threads as it likes,
// while the TLS session itself is only ever used from that one thread.
//
// The carrier keeps to the pace of both ends: it reads from one side only
// what the other has taken, so a test that stops reading holds pelmora back
// as a slow peer would. The test's end of stream (shutdown_send) goes on as
// close_notify and then the TCP end of stream; pelmora's close_notify, end
// of stream or reset comes out as the Connection's end of stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace pelmora::test {

struct TlsClientOptions {
    int min_version = 0;  // OpenSSL's TLS1_x_VERSION; 0: any
    int max_version = 0;
    std::vector<std::string> alpn{"h2", "http/1.1"};  // as browsers offer them
    std::string server_name = "localhost";            // SNI; empty: none
};

struct TlsOpened {
    std::optional<Connection> connection;  // none when the handshake failed
    std::string alpn;                      // what the server chose
    std::string version;                   // "TLSv1.3", ...
    std::string error;                     // OpenSSL's reason, when it failed
    std::string certificate_pem;           // the server's certificate, as it was served
};

// TLS over `tcp` (taken; nothing of it may be pending yet), with a limit of
// 5 s on the handshake.
TlsOpened start_tls(Connection tcp, const TlsClientOptions& options = {});

// TLS to 127.0.0.1:`port`.
TlsOpened open_tls(std::uint16_t port, const TlsClientOptions& options = {});

// A connection to 127.0.0.1:`port` over TLS; throws when the handshake fails.
Connection tls_connection(std::uint16_t port);

// The bytes of a ClientHello as this client sends it, to be sent by hand.
std::string client_hello();

// A TLS handshake to 127.0.0.1:`port` made on the calling thread, with no
// carrier thread: the session is only held, for crowds that shake hands and
// then wait. None when the handshake fails or pelmora closes instead.
struct ShakenHands {
    Connection tcp;
    std::shared_ptr<void> session;  // OpenSSL's
};
std::optional<ShakenHands> shake_hands_and_wait(std::uint16_t port);

// open_relay (harness.hpp) with the browser's WebSocket over TLS.
Relay open_tls_relay(std::uint16_t port, FakeVncServer& vnc);

}  // namespace pelmora::test
