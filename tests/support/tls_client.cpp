// The tests' TLS client and its carrier thread (tls_client.hpp).
#include "tls_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace pelmora::test {
namespace {

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslContextPtr = std::unique_ptr<SSL_CTX, SslFree>;

std::string openssl_error()
{
    char text[256] = "no reason given";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

void set_non_blocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ALPN's wire form: each name after its length.
std::string alpn_wire(const std::vector<std::string>& names)
{
    std::string wire;
    for (const std::string& name : names) wire.append(1, static_cast<char>(name.size())).append(name);
    return wire;
}

constexpr std::size_t PIECE = 16 * 1024;

// The thread that carries a connection's bytes, owned by that Connection
// and joined when it goes: a thread still running at exit would hold its
// TLS session and context, or leave them half freed, when the leak check
// looks.
struct Carrier {
    std::atomic<bool> test_end_closed{false};
    std::thread thread;

    ~Carrier()
    {
        test_end_closed = true;
        if (thread.joinable()) thread.join();
    }
};

// Carries bytes between the test's end of a socket pair and the TLS session
// until both directions have ended, or the test has closed its end: then
// what it wrote last still goes on, with close_notify, and nothing more is
// waited for, as a closed TCP socket sends what it holds and no more.
void carry(SslContextPtr context, SslPtr ssl, int tcp, int local, const std::atomic<bool>& test_end_closed)
{
    std::string up, down;  // test -> pelmora, pelmora -> test
    std::size_t up_sent = 0, down_sent = 0;
    bool up_ended = false, up_closed = false;      // the test's end of stream; passed on
    bool down_ended = false, down_closed = false;  // pelmora's end; passed on
    bool test_gone = false;
    short tcp_wants = 0;  // what the last TLS call waits for
    char piece[PIECE];
    while (!test_gone && !(up_closed && down_closed)) {
        // Read before this round's reads: once it is set, they see all the
        // test wrote before it closed its end.
        const bool closing = test_end_closed;
        bool moved = false;
        tcp_wants = 0;
        auto note_want = [&tcp_wants](int error) {
            if (error == SSL_ERROR_WANT_READ) tcp_wants |= POLLIN;
            if (error == SSL_ERROR_WANT_WRITE) tcp_wants |= POLLOUT;
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        };
        // Test -> pelmora.
        if (up_sent == up.size() && !up_ended) {
            ssize_t n = ::recv(local, piece, sizeof piece, 0);
            if (n > 0) {
                up.assign(piece, static_cast<std::size_t>(n));
                up_sent = 0;
                moved = true;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                up_ended = true;
                moved = true;
            }
        }
        if (up_sent < up.size()) {
            int n = SSL_write(ssl.get(), up.data() + up_sent, static_cast<int>(up.size() - up_sent));
            if (n > 0) {
                up_sent += static_cast<std::size_t>(n);
                moved = true;
            } else if (!note_want(SSL_get_error(ssl.get(), n))) {
                ERR_clear_error();
                up_sent = up.size();  // pelmora is gone: what is left goes nowhere
                up_ended = true;
            }
        }
        if (up_sent == up.size() && up_ended && !up_closed) {
            int n = SSL_shutdown(ssl.get());
            if (n >= 0 || !note_want(SSL_get_error(ssl.get(), n))) {
                ERR_clear_error();
                ::shutdown(tcp, SHUT_WR);
                up_closed = true;
                moved = true;
            }
        }
        // Pelmora -> test.
        if (down_sent == down.size() && !down_ended) {
            int n = SSL_read(ssl.get(), piece, sizeof piece);
            if (n > 0) {
                down.assign(piece, static_cast<std::size_t>(n));
                down_sent = 0;
                moved = true;
            } else if (!note_want(SSL_get_error(ssl.get(), n))) {
                ERR_clear_error();  // close_notify, end of stream or reset
                down_ended = true;
                moved = true;
            }
        }
        if (down_sent < down.size()) {
            ssize_t n = ::send(local, down.data() + down_sent, down.size() - down_sent, MSG_NOSIGNAL);
            if (n > 0) {
                down_sent += static_cast<std::size_t>(n);
                moved = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                test_gone = true;
            }
        }
        if (down_sent == down.size() && down_ended && !down_closed) {
            ::shutdown(local, SHUT_WR);
            down_closed = true;
            moved = true;
        }
        if (moved) continue;
        if (closing) break;
        pollfd fds[2] = {{tcp, tcp_wants, 0}, {local, 0, 0}};
        if (up_sent == up.size() && !up_ended) fds[1].events |= POLLIN;
        if (down_sent < down.size()) fds[1].events |= POLLOUT;
        ::poll(fds, 2, 100);
    }
    (void)context;
    ::close(tcp);
    ::close(local);
}

struct Handshaken {
    std::string alpn, version, error;  // error: the handshake failed
    std::string certificate_pem;
};

// The handshake, then the carrying. Writes to a connection pelmora has
// closed raise SIGPIPE; blocked in this thread, they fail with EPIPE
// instead, as the harness's own sends do.
void handshake_and_carry(SslContextPtr context, SslPtr ssl, int tcp, int local, std::promise<Handshaken> promise,
                         const Carrier* carrier)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Handshaken result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int n = SSL_connect(ssl.get());
        if (n == 1) break;
        int error = SSL_get_error(ssl.get(), n);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const bool waiting = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        if (!waiting || left.count() <= 0) {
            result.error = waiting ? "timed out" : openssl_error();
            ::close(tcp);
            ::close(local);
            promise.set_value(result);
            return;
        }
        pollfd p{tcp, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    const unsigned char* chosen = nullptr;
    unsigned chosen_size = 0;
    SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_size);
    result.alpn.assign(reinterpret_cast<const char*>(chosen), chosen_size);
    result.version = SSL_get_version(ssl.get());
    if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, peer);
        char* data = nullptr;
        long size = BIO_get_mem_data(out, &data);
        result.certificate_pem.assign(data, static_cast<std::size_t>(size));
        BIO_free(out);
    }
    promise.set_value(result);
    carry(std::move(context), std::move(ssl), tcp, local, carrier->test_end_closed);
}

}  // namespace

TlsOpened start_tls(Connection tcp, const TlsClientOptions& options)
{
    if (!tcp.pending.empty()) throw std::logic_error("bytes already read before TLS");
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    // The server is to refuse what the tests offer, not this client.
    SSL_CTX_set_security_level(context.get(), 0);
    SSL_CTX_set_min_proto_version(context.get(), options.min_version);
    SSL_CTX_set_max_proto_version(context.get(), options.max_version);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    SslPtr ssl(SSL_new(context.get()));
    if (!options.alpn.empty()) {
        std::string wire = alpn_wire(options.alpn);
        SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (!options.server_name.empty()) SSL_set_tlsext_host_name(ssl.get(), options.server_name.c_str());
    int fd = tcp.fd;
    tcp.fd = -1;
    set_non_blocking(fd);
    SSL_set_fd(ssl.get(), fd);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    set_non_blocking(pair[1]);
    std::promise<Handshaken> promise;
    std::future<Handshaken> handshaken = promise.get_future();
    auto carrier = std::make_shared<Carrier>();
    carrier->thread = std::thread(handshake_and_carry, std::move(context), std::move(ssl), fd, pair[1],
                                  std::move(promise), carrier.get());
    Handshaken result = handshaken.get();
    TlsOpened opened{.connection = std::nullopt,
                     .alpn = result.alpn,
                     .version = result.version,
                     .error = result.error,
                     .certificate_pem = result.certificate_pem};
    if (result.error.empty()) {
        opened.connection.emplace(Connection::adopt(pair[0]));
        opened.connection->carrier = std::move(carrier);
    } else {
        ::close(pair[0]);
    }
    return opened;
}

TlsOpened open_tls(std::uint16_t port, const TlsClientOptions& options)
{
    return start_tls(Connection(port), options);
}

Connection tls_connection(std::uint16_t port)
{
    TlsOpened opened = open_tls(port);
    if (!opened.connection) throw std::runtime_error("TLS handshake failed: " + opened.error);
    return std::move(*opened.connection);
}

std::string client_hello()
{
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    SslPtr ssl(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the session owns both now
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    (void)SSL_connect(ssl.get());  // wants the server's answer: the hello is out
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<ShakenHands> shake_hands_and_wait(std::uint16_t port)
{
    static const SslContextPtr context = [] {
        SslContextPtr made(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(made.get(), SSL_VERIFY_NONE, nullptr);
        return made;
    }();
    ShakenHands shaken{Connection(port), nullptr};
    // A pelmora that never answers fails the handshake instead of hanging it.
    const timeval limit{5, 0};
    ::setsockopt(shaken.tcp.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::shared_ptr<SSL> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set_fd(ssl.get(), shaken.tcp.fd);
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    shaken.session = std::move(ssl);
    return shaken;
}

Relay open_tls_relay(std::uint16_t port, FakeVncServer& vnc)
{
    Connection browser = tls_connection(port);
    browser.send(handshake_request());
    auto response = read_response(browser);
    if (!response || response->status != 101) throw std::runtime_error("no 101 for the handshake over TLS");
    auto server = vnc.accept();
    if (!server) throw std::runtime_error("the relay did not connect to the VNC server");
    return Relay{std::move(browser), std::move(*server)};
}

}  // namespace pelmora::test
