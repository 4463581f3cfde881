// Test harness: runs the built pelmora in a fresh folder and talks to it over
// raw sockets, so tests see exactly what reaches the console and the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_file.hpp"
#include "ports.hpp"
#include "temp_dir.hpp"
#include "websocket_frames.hpp"

namespace pelmora::test {

using namespace std::chrono_literals;

inline constexpr std::size_t MiB = 1024 * 1024;

// The pelmora executable started in `dir`, with its output in files.
struct Process {
    int pid = -1;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    std::optional<int> exit_status;  // once it has ended
    int stdout_pipe = -1;            // read end, with Stdout::unread_pipe

    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();  // kills it if still running

    // Waits for the process to end; its exit status, or -signal.
    std::optional<int> wait(std::chrono::milliseconds limit = 10s);
    void kill();
    // With Stdout::unread_pipe: the next `count` lines from the pipe, or
    // what came before the time ran out.
    std::string read_stdout_lines(std::size_t count, std::chrono::milliseconds limit = 10s);
    std::string out() const;
    std::string err() const;
};

// Environment for the child: the test's own environment with these changes
// (an empty value removes the variable).
using Environment = std::map<std::string, std::string>;

// Where the child's standard output goes. unread_pipe: a pipe of one page
// that the test reads only as far as it wants (Process::stdout_pipe).
enum class Stdout { file, dev_full, closed_pipe, unread_pipe };

// `executable`: a build of the program other than the usual one (for
// example one with shorter time limits); empty for the usual one.
Process start_pelmora(const std::filesystem::path& dir, const Environment& changes = {},
                      Stdout stdout_to = Stdout::file, const std::filesystem::path& executable = {});

// The pelmora executable these tests were built for.
std::filesystem::path pelmora_executable();

// A stand-in for the pelmora executable that starts it in a mount namespace
// of its own, where each file of `dir` named first in a pair is mounted over
// the system path named second (a hosts file or resolv.conf of the test's
// over the one in /etc, say). Empty where no mount namespace can be made
// (not root, or no unshare): the caller skips.
using BoundFiles = std::vector<std::pair<std::string, std::string>>;
std::optional<std::filesystem::path> with_own_system_files(const TempDir& dir, const BoundFiles& bound);

// Starts pelmora and waits until it accepts connections on `port`.
Process start_serving(const std::filesystem::path& dir, std::uint16_t port, const Environment& changes = {},
                      const std::filesystem::path& executable = {});

enum class Loopback { v4, v6 };  // 127.0.0.1 or ::1

// A blocking TCP connection to 127.0.0.1 (or ::1) with a receive timeout, for tests.
struct Connection {
    int fd = -1;
    std::string pending;  // received but not yet taken
    // What carries the bytes of a connection that is more than a socket (the
    // TLS client's thread): it ends, and is waited for, after `fd` closes.
    std::shared_ptr<void> carrier;

    Connection() = default;

    explicit Connection(std::uint16_t port, Loopback to = Loopback::v4);
    static Connection adopt(int connected_fd);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    void send(std::string_view bytes);
    void shutdown_send();
    // Up to `max` bytes, at least one, or "" at end of stream / on timeout.
    std::string receive_some(std::size_t max = 65536, std::chrono::milliseconds limit = 5s);
    // Exactly `n` bytes, or fewer if the stream ends or the time runs out.
    std::string receive_exact(std::size_t n, std::chrono::milliseconds limit = 5s);
    // Everything up to and including `delimiter`; nullopt if it never comes.
    std::optional<std::string> receive_until(std::string_view delimiter, std::chrono::milliseconds limit = 5s);
    // True when the peer has closed (end of stream or reset) within `limit`,
    // with no further byte arriving.
    bool closed_without_data(std::chrono::milliseconds limit = 5s);
};

struct HttpResponse {
    std::string status_line;
    int status = 0;
    // In order, the names exactly as they came: pelmora sends them in lower
    // case, and a name in any other case is not found by header() or count().
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// Reads one response; the body by content-length unless `head_request`.
// nullopt when the head or the whole body does not come in time.
std::optional<HttpResponse> read_response(Connection& connection, bool head_request = false,
                                          std::chrono::milliseconds limit = 5s);

// One request on a new connection, its response.
std::optional<HttpResponse> http_exchange(std::uint16_t port, std::string_view request);

// The next frame from the connection; nullopt when it does not all come in time.
std::optional<Frame> read_frame(Connection& connection, std::chrono::milliseconds limit = 5s);

// A handshake request for /websockify with the usual browser headers.
std::string handshake_request(std::string_view extra_headers = "", std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==");

// A WebSocket opened on a new connection to pelmora: its 101 has been read.
// Throws when there is no 101.
Connection open_websocket(std::uint16_t port, std::string_view handshake = handshake_request());

// A TCP listener on a loopback address standing in for the VNC server.
struct FakeVncServer {
    int listen_fd = -1;
    std::uint16_t port = 0;
    Loopback family = Loopback::v4;

    FakeVncServer();
    explicit FakeVncServer(std::uint16_t port, Loopback on = Loopback::v4);  // 0: any free port
    ~FakeVncServer();
    FakeVncServer(const FakeVncServer&) = delete;
    FakeVncServer& operator=(const FakeVncServer&) = delete;

    std::string address() const;  // "127.0.0.1:PORT" or "[::1]:PORT"
    // The next connection from pelmora, or nullopt when none comes in time.
    std::optional<Connection> accept(std::chrono::milliseconds limit = 5s);
};

// Both ends of a relay through pelmora: the browser's WebSocket after its
// 101, and the VNC server's side of the connection pelmora made.
struct Relay {
    Connection browser;
    Connection server;
};

// Opens a relay on pelmora at `port` to `vnc`; throws when either end fails.
Relay open_relay(std::uint16_t port, FakeVncServer& vnc);

// A pelmora of its own serving in a fresh folder on a free port, relaying to
// a fake VNC server of its own; `extra_config` goes after the five keys.
struct RelayingPelmora {
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    Process process;

    explicit RelayingPelmora(const Environment& changes = {}, std::string_view extra_config = {});
};

// Waits until `predicate` holds or the time runs out; the last result.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s);

}  // namespace pelmora::test

#include "harness_impl.hpp"
