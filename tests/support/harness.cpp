// Running pelmora in a fresh folder and talking to it over raw sockets (harness.hpp).
#include "harness.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_contents.hpp"

// This process's own environment, read by start_pelmora as the base that its changes are laid
// over.
extern char** environ;

namespace pelmora::test {

namespace fs = std::filesystem;

namespace {

// Throws with the description and the text of errno as it stands when called, so it belongs right
// after the call that failed.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Milliseconds left until the deadline, clamped at 0: poll with a negative timeout would wait
// forever, so a deadline that has passed must make poll return at once instead.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Takes over the child and the pipe; the moved-from object gets pid -1 and pipe -1, so its
// destructor neither kills the child nor closes the pipe.
Process::Process(Process&& other) noexcept
    : pid(other.pid),
      out_file(std::move(other.out_file)),
      err_file(std::move(other.err_file)),
      exit_status(other.exit_status),
      stdout_pipe(other.stdout_pipe)
{
    other.pid = -1;
    other.stdout_pipe = -1;
}

// A Process that goes out of scope takes its child with it, killed and reaped, then closes the
// read end of an unread pipe if it holds one.
Process::~Process()
{
    kill();
    if (stdout_pipe >= 0) ::close(stdout_pipe);
}

// Stops when `count` newlines have come, the deadline passes or the pipe ends. A result without
// its last newline therefore means a timeout or the end of output. With a count of 0, it returns
// empty at once.
std::string Process::read_stdout_lines(std::size_t count, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    // Byte by byte, so that nothing past the last line is taken from the pipe.
    while (count > 0) {
        pollfd p{stdout_pipe, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char c;
        // read gives 0 at end of file, once the child and every copy of the write end are gone,
        // and -1 on error; both stop the loop.
        if (::read(stdout_pipe, &c, 1) != 1) break;
        text.push_back(c);
        if (c == '\n') --count;
    }
    return text;
}

// Polls waitpid with WNOHANG every 5 ms until the child is reaped or `limit` passes; a limit of 0
// checks once. The status is kept, because a reaped child cannot be waited for again.
std::optional<int> Process::wait(std::chrono::milliseconds limit)
{
    // A kept status answers at once; pid -1, meaning moved from or never started, answers with
    // whatever is kept, which is nullopt if nothing is.
    if (exit_status || pid < 0) return exit_status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A death by signal is stored negated, e.g. SIGKILL gives -9, so it never collides
            // with an exit code from 0 to 255.
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exit_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Sends SIGKILL, then reaps for up to 10 s so no zombie is left; it does nothing for a child that
// is absent or already reaped.
void Process::kill()
{
    if (pid < 0 || exit_status) return;
    ::kill(pid, SIGKILL);
    wait(10s);
}

// The stdout file as it is at this moment. It is empty when stdout went to a pipe or to /dev/full,
// since that file is then never opened.
std::string Process::out() const
{
    return read_file(out_file);
}

std::string Process::err() const
{
    return read_file(err_file);
}

fs::path pelmora_executable()
{
    // PELMORA_UNDER_TEST runs the suites against another build (an older one,
    // to see a test fail without the change it tests).
    const char* under_test = std::getenv("PELMORA_UNDER_TEST");
    // An empty PELMORA_UNDER_TEST counts as unset.
    return under_test && *under_test ? fs::path(under_test) : fs::path(PELMORA_EXECUTABLE);
}

// Returns as soon as the child is forked, without waiting for it to serve. Everything the child
// needs is built before fork, because between fork and exec only async-signal-safe calls may run,
// and allocating memory is not one of them.
Process start_pelmora(const fs::path& dir, const Environment& changes, Stdout stdout_to, const fs::path& program)
{
    // A map keyed by name, so a change replaces a variable instead of adding a second entry with
    // the same name; entries without '=' are dropped.
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        auto equals = entry.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(entry.substr(0, equals))] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        // An empty value removes the variable, e.g. {"HOME", ""} leaves HOME unset, so no variable
        // can be passed set to the empty string.
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers into the strings of `entries`, ended by a null pointer as execve requires;
    // `entries` stays alive past the fork.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Process process;
    // Counts starts across the whole test process. For example, the third start with dir /tmp/x
    // writes /tmp/x.out3 and /tmp/x.err3 beside the folder, so a restart in the same folder leaves
    // earlier logs untouched.
    static int counter = 0;
    ++counter;
    process.out_file = dir.parent_path() / (dir.filename().string() + ".out" + std::to_string(counter));
    process.err_file = dir.parent_path() / (dir.filename().string() + ".err" + std::to_string(counter));
    std::string out = process.out_file.string(), err = process.err_file.string(), where = dir.string();
    std::string executable = program.empty() ? pelmora_executable().string() : program.string();
    // execve searches no PATH, so argv[0] must be a path to the file itself.
    char* argv[] = {executable.data(), nullptr};

    int pipe_ends[2] = {-1, -1};
    bool piped = stdout_to == Stdout::closed_pipe || stdout_to == Stdout::unread_pipe;
    // Both ends close on exec; dup2 onto descriptor 1 clears close-on-exec for that copy only, so
    // the child keeps just its stdout.
    if (piped && ::pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe");
    // Shrinks the pipe to 4096 bytes, so a child whose output nobody reads blocks on writing soon
    // instead of after the default capacity.
    if (stdout_to == Stdout::unread_pipe && ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096) < 0) fail("F_SETPIPE_SZ");
    // Writes to /dev/full fail with ENOSPC, while out_file keeps its name and is never created.
    if (stdout_to == Stdout::dev_full) out = "/dev/full";
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int in = ::open("/dev/null", O_RDONLY);
        int o = piped ? pipe_ends[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 for a failure before exec and 127 for a failed exec, the codes a shell uses, which
        // start_serving sees as an exit status.
        if (in < 0 || o < 0 || e < 0 || ::chdir(where.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    if (stdout_to == Stdout::closed_pipe) {
        // Nobody reads: the child's first write meets a broken pipe.
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
    }
    // The parent drops its write end so that reads see end of file once the child exits; the read
    // end is closed by the destructor.
    if (stdout_to == Stdout::unread_pipe) {
        ::close(pipe_ends[1]);
        process.stdout_pipe = pipe_ends[0];
    }
    process.pid = pid;
    return process;
}

Process start_serving(const fs::path& dir, std::uint16_t port, const Environment& changes, const fs::path& program)
{
    Process process = start_pelmora(dir, changes, Stdout::file, program);
    // Checking the exit first makes a pelmora that dies at start fail fast rather than after the
    // full 10 s.
    bool up = eventually([&] { return process.wait(0ms) || accepts_connections(port); }, 10s);
    // Any exit status, 0 included, counts as failure here: a pelmora that serves must still be
    // running.
    if (!up || process.exit_status) {
        throw std::runtime_error("pelmora did not start serving on port " + std::to_string(port) +
                                 "; stderr: " + process.err());
    }
    return process;
}

// A blocking connect to loopback over IPv4 or IPv6; on failure the socket is closed and the
// constructor throws.
Connection::Connection(std::uint16_t port, Loopback to)
{
    int connected = -1;
    if (to == Loopback::v4) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (connected != 0) {
        ::close(fd);
        fail("connect to port " + std::to_string(port));
    }
}

// Owns an already connected descriptor, closed by the destructor like any other.
Connection Connection::adopt(int connected_fd)
{
    Connection connection;
    connection.fd = connected_fd;
    return connection;
}

Connection::Connection(Connection&& other) noexcept
    : fd(other.fd), pending(std::move(other.pending)), carrier(std::move(other.carrier))
{
    other.fd = -1;
}

Connection::~Connection()
{
    if (fd >= 0) ::close(fd);
}

// Loops because send may take only part of the bytes, and retries on EINTR. MSG_NOSIGNAL turns a
// closed peer into an EPIPE that throws, rather than a SIGPIPE that would end the test process.
void Connection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A half-close: the peer reads end of file, while this side can still receive.
void Connection::shutdown_send()
{
    ::shutdown(fd, SHUT_WR);
}

// Bytes left in pending by receive_until or read_frame are served first without waiting, e.g.
// pending "abcdef" with max 4 gives "abcd" and keeps "ef". Otherwise there is one poll and at most
// one recv. Timeout, end of file and error all give an empty string.
std::string Connection::receive_some(std::size_t max, std::chrono::milliseconds limit)
{
    if (!pending.empty()) {
        std::string out = pending.substr(0, max);
        pending.erase(0, out.size());
        return out;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return {};
    std::string out(max, '\0');
    ssize_t n = ::recv(fd, out.data(), max, 0);
    if (n <= 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One deadline covers every piece; the result is shorter than n when the time runs out or the peer
// closes first.
std::string Connection::receive_exact(std::size_t n, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (out.size() < n) {
        std::string piece = receive_some(n - out.size(), std::chrono::milliseconds(remaining_ms(deadline)));
        if (piece.empty()) break;
        out += piece;
    }
    return out;
}

// Returns everything up to and including the delimiter and keeps the rest in pending for the next
// read. On timeout, all that was gathered goes back into pending, so nothing is lost.
std::optional<std::string> Connection::receive_until(std::string_view delimiter, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data = std::move(pending);
    // A moved-from string is valid but unspecified, so it is emptied explicitly.
    pending.clear();
    for (;;) {
        if (auto at = data.find(delimiter); at != std::string::npos) {
            pending = data.substr(at + delimiter.size());
            data.resize(at + delimiter.size());
            return data;
        }
        std::string piece = receive_some(65536, std::chrono::milliseconds(remaining_ms(deadline)));
        if (piece.empty()) {
            pending = std::move(data);
            return std::nullopt;
        }
        data += piece;
    }
}

// True only when the peer closed or failed with nothing left to read; false on timeout, and also
// when data arrives, in which case that one byte is consumed and dropped.
bool Connection::closed_without_data(std::chrono::milliseconds limit)
{
    if (!pending.empty()) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// Matches the name exactly, case included, and returns the first match only; count tells whether a
// header came more than once.
std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

std::size_t HttpResponse::count(std::string_view name) const
{
    std::size_t c = 0;
    for (const auto& [n, v] : headers) c += n == name;
    return c;
}

// Header lines split at their first colon with leading spaces stripped from the value; a line
// without a colon becomes a name with an empty value. A body is read only for a non-HEAD response
// with content-length, and a short body gives nullopt.
std::optional<HttpResponse> read_response(Connection& connection, bool head_request, std::chrono::milliseconds limit)
{
    auto head = connection.receive_until("\r\n\r\n", limit);
    if (!head) return std::nullopt;
    HttpResponse response;
    std::string_view rest(*head);
    rest.remove_suffix(4);
    bool first = true;
    // Lines end in CRLF only: a bare LF stays inside its line and shows.
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (first) {
            response.status_line = line;
            // In "HTTP/1.1 101 Switching Protocols", characters 9 to 11 are "101"; a line shorter
            // than 12 leaves status unparsed.
            if (line.size() >= 12) std::from_chars(line.data() + 9, line.data() + 12, response.status);
            first = false;
            continue;
        }
        std::size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (!head_request) {
        // The lookup is case-sensitive, so only a lower-case content-length header brings a body.
        if (auto length = response.header("content-length")) {
            // A length that is not a number makes std::stoul throw.
            std::size_t n = std::stoul(*length);
            response.body = connection.receive_exact(n, limit);
            if (response.body.size() != n) return std::nullopt;
        }
    }
    return response;
}

std::optional<HttpResponse> http_exchange(std::uint16_t port, std::string_view request)
{
    Connection connection(port);
    connection.send(request);
    // A request starting with "HEAD " waits for no body, even when content-length is present.
    return read_response(connection, request.starts_with("HEAD "));
}

// Same pattern as receive_until: decode_frame is tried on the bytes gathered so far, the bytes it
// used are taken, and leftovers or a partial frame go back to pending.
std::optional<Frame> read_frame(Connection& connection, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes = std::move(connection.pending);
    connection.pending.clear();
    for (;;) {
        if (auto decoded = decode_frame(bytes)) {
            connection.pending = bytes.substr(decoded->size);
            return std::move(decoded->frame);
        }
        // What the frame still lacks, at least: the rest comes with it when it is there.
        std::string piece = connection.receive_some(65536, std::chrono::milliseconds(remaining_ms(deadline)));
        if (piece.empty()) {
            connection.pending = std::move(bytes);
            return std::nullopt;
        }
        bytes += piece;
    }
}

// Each extra header must end in CRLF, e.g. "Origin: x\r\n"; the last "\r\n" appended only closes
// the head.
std::string handshake_request(std::string_view extra_headers, std::string_view key)
{
    std::string request =
        "GET /websockify HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
        "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    request.append(key).append("\r\n").append(extra_headers).append("\r\n");
    return request;
}

FakeVncServer::FakeVncServer() : FakeVncServer(0) {}

// Port 0 lets the kernel choose, read back with getsockname. SO_REUSEADDR lets a wanted port be
// bound again while old connections linger in TIME_WAIT.
FakeVncServer::FakeVncServer(std::uint16_t wanted_port, Loopback on) : family(on)
{
    int one = 1;
    if (on == Loopback::v4) {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = loopback(wanted_port);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
        socklen_t length = sizeof address;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    } else {
        listen_fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(wanted_port);
        address.sin6_addr = in6addr_loopback;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind to [::1]");
        socklen_t length = sizeof address;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin6_port);
    }
    ::listen(listen_fd, 64);
}

FakeVncServer::~FakeVncServer()
{
    if (listen_fd >= 0) ::close(listen_fd);
}

std::string FakeVncServer::address() const
{
    return (family == Loopback::v4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

// nullopt on timeout or a failed accept; a connection on success.
std::optional<Connection> FakeVncServer::accept(std::chrono::milliseconds limit)
{
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return std::nullopt;
    return Connection::adopt(fd);
}

// The 101 response has no content-length, so only its head is read, and any bytes after it stay in
// the returned connection's pending.
Connection open_websocket(std::uint16_t port, std::string_view handshake)
{
    Connection browser(port);
    browser.send(handshake);
    auto response = read_response(browser);
    if (!response || response->status != 101) throw std::runtime_error("no 101 for the handshake");
    return browser;
}

// nullopt unless running as root with unshare --mount working. The outer script runs the inner one
// in a new mount namespace; the inner one bind-mounts each file of `dir` over its system path,
// exits 125 if a mount fails, then execs pelmora. The returned path serves as the program for
// start_pelmora.
std::optional<fs::path> with_own_system_files(const TempDir& dir, const BoundFiles& bound)
{
    if (::geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0) return std::nullopt;
    // unshare makes the new namespace's mounts private: the system's own
    // files stay as they are for everyone else.
    std::string inner = "#!/bin/sh\n";
    for (const auto& [file, over] : bound) {
        inner += "mount --bind '" + (dir.path / file).string() + "' '" + over + "' || exit 125\n";
    }
    inner += "exec '" + pelmora_executable().string() + "'\n";
    dir.write("in-own-files-inner", inner);
    dir.write("in-own-files", "#!/bin/sh\nexec unshare --mount '" + (dir.path / "in-own-files-inner").string() + "'\n");
    for (const char* script : {"in-own-files-inner", "in-own-files"}) {
        fs::permissions(dir.path / script, fs::perms::owner_all);
    }
    return dir.path / "in-own-files";
}

// The handshake is what makes pelmora connect onward, so the accept must come after it; the
// accepted socket is the relay's server side.
Relay open_relay(std::uint16_t port, FakeVncServer& vnc)
{
    Connection browser = open_websocket(port);
    auto server = vnc.accept();
    if (!server) throw std::runtime_error("the relay did not connect to the VNC server");
    return Relay{std::move(browser), std::move(*server)};
}

// The lambda writes config.toml before the child starts, which requires dir, port and vnc to be
// declared before process, since members are initialised in declaration order; extra_config
// follows the standard keys.
RelayingPelmora::RelayingPelmora(const Environment& changes, std::string_view extra_config)
    : process([&] {
          dir.write("config.toml", config_text(port, vnc.address()) + std::string(extra_config));
          return start_serving(dir.path, port, changes);
      }())
{
}

}  // namespace pelmora::test
