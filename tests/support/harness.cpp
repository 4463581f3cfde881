#include "harness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelmora::test {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TempDir::TempDir()
{
    static std::mt19937_64 random{std::random_device{}()};
    path = fs::temp_directory_path() / ("pelmora-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(path);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

void TempDir::write(const std::string& name, std::string_view bytes) const
{
    std::ofstream out(path / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (path / name).string());
}

std::string TempDir::read(const std::string& name) const
{
    return slurp(path / name);
}

std::uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string config_text(std::uint16_t web_port, std::string_view vnc_server_addr, bool auto_open_browser,
                        std::string_view vnc_password, std::string_view language)
{
    std::string text = "web_port = " + std::to_string(web_port) + "\n";
    text += "vnc_server_addr = \"" + std::string(vnc_server_addr) + "\"\n";
    text += std::string("auto_open_browser = ") + (auto_open_browser ? "true" : "false") + "\n";
    text += "vnc_password = '" + std::string(vnc_password) + "'\n";
    text += "language = \"" + std::string(language) + "\"\n";
    return text;
}

Process::Process(Process&& other) noexcept
    : pid(other.pid), out_file(std::move(other.out_file)), err_file(std::move(other.err_file)),
      exit_status(other.exit_status), stdout_pipe(other.stdout_pipe)
{
    other.pid = -1;
    other.stdout_pipe = -1;
}

Process::~Process()
{
    kill();
    if (stdout_pipe >= 0) ::close(stdout_pipe);
}

std::string Process::read_stdout_lines(std::size_t count, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    // Byte by byte, so that nothing past the last line is taken from the pipe.
    while (count > 0) {
        pollfd p{stdout_pipe, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char c;
        if (::read(stdout_pipe, &c, 1) != 1) break;
        text.push_back(c);
        if (c == '\n') --count;
    }
    return text;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit)
{
    if (exit_status || pid < 0) return exit_status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exit_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void Process::kill()
{
    if (pid < 0 || exit_status) return;
    ::kill(pid, SIGKILL);
    wait(10s);
}

std::string Process::out() const
{
    return slurp(out_file);
}

std::string Process::err() const
{
    return slurp(err_file);
}

Process start_pelmora(const fs::path& dir, const Environment& changes, Stdout stdout_to, const fs::path& program)
{
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        auto equals = entry.find('=');
        if (equals != std::string_view::npos) variables[std::string(entry.substr(0, equals))] = entry.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) variables.erase(name);
        else variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Process process;
    static int counter = 0;
    ++counter;
    process.out_file = dir.parent_path() / (dir.filename().string() + ".out" + std::to_string(counter));
    process.err_file = dir.parent_path() / (dir.filename().string() + ".err" + std::to_string(counter));
    std::string out = process.out_file.string(), err = process.err_file.string(), where = dir.string();
    // PELMORA_UNDER_TEST runs the suites against another build (an older one,
    // to see a test fail without the change it tests).
    const char* under_test = std::getenv("PELMORA_UNDER_TEST");
    std::string executable = !program.empty()              ? program.string()
                             : under_test && *under_test ? std::string(under_test)
                                                         : std::string(PELMORA_EXECUTABLE);
    char* argv[] = {executable.data(), nullptr};

    int pipe_ends[2] = {-1, -1};
    bool piped = stdout_to == Stdout::closed_pipe || stdout_to == Stdout::unread_pipe;
    if (piped && ::pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe");
    if (stdout_to == Stdout::unread_pipe && ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096) < 0) fail("F_SETPIPE_SZ");
    if (stdout_to == Stdout::dev_full) out = "/dev/full";
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int in = ::open("/dev/null", O_RDONLY);
        int o = piped ? pipe_ends[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
    bool up = eventually(
        [&] {
            if (process.wait(0ms)) return true;
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = loopback(port);
            bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return connected;
        },
        10s);
    if (!up || process.exit_status) {
        throw std::runtime_error("pelmora did not start serving on port " + std::to_string(port) +
                                 "; stderr: " + process.err());
    }
    return process;
}

Connection::Connection(std::uint16_t port)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fail("connect to port " + std::to_string(port));
    }
}

Connection Connection::adopt(int connected_fd)
{
    Connection connection;
    connection.fd = connected_fd;
    return connection;
}

Connection::Connection(Connection&& other) noexcept : fd(other.fd), pending(std::move(other.pending))
{
    other.fd = -1;
}

Connection::~Connection()
{
    if (fd >= 0) ::close(fd);
}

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

void Connection::shutdown_send()
{
    ::shutdown(fd, SHUT_WR);
}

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

std::optional<std::string> Connection::receive_until(std::string_view delimiter, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data = std::move(pending);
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

bool Connection::closed_without_data(std::chrono::milliseconds limit)
{
    if (!pending.empty()) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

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

std::optional<HttpResponse> read_response(Connection& connection, bool head_request, std::chrono::milliseconds limit)
{
    auto head = connection.receive_until("\r\n\r\n", limit);
    if (!head) return std::nullopt;
    HttpResponse response;
    std::istringstream lines(head->substr(0, head->size() - 2));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    response.status_line = line;
    if (line.size() >= 12) response.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(name, value);
    }
    if (!head_request) {
        if (auto length = response.header("content-length")) {
            response.body = connection.receive_exact(std::stoul(*length), limit);
        }
    }
    return response;
}

std::optional<HttpResponse> http_exchange(std::uint16_t port, std::string_view request)
{
    Connection connection(port);
    connection.send(request);
    return read_response(connection, request.starts_with("HEAD "));
}

std::string client_frame(int opcode, std::string_view payload, bool fin, bool masked)
{
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    unsigned char mask_bit = masked ? 0x80 : 0;
    std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(mask_bit | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(mask_bit | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    if (!masked) return frame + std::string(payload);
    const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    std::size_t start = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return frame;
}

std::optional<Frame> read_frame(Connection& connection, std::chrono::milliseconds limit)
{
    std::string header = connection.receive_exact(2, limit);
    if (header.size() < 2) return std::nullopt;
    Frame frame;
    auto b0 = static_cast<unsigned char>(header[0]);
    auto b1 = static_cast<unsigned char>(header[1]);
    frame.fin = b0 & 0x80;
    frame.opcode = b0 & 0x0F;
    frame.masked = b1 & 0x80;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
        std::string extended = connection.receive_exact(length == 126 ? 2 : 8, limit);
        length = 0;
        for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
    }
    std::string mask = frame.masked ? connection.receive_exact(4, limit) : "";
    frame.payload = connection.receive_exact(length, limit);
    if (frame.payload.size() != length) return std::nullopt;
    for (std::size_t i = 0; frame.masked && i < length; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return frame;
}

std::string handshake_request(std::string_view extra_headers, std::string_view key)
{
    std::string request = "GET /websockify HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    request.append(key).append("\r\n").append(extra_headers).append("\r\n");
    return request;
}

FakeVncServer::FakeVncServer() : FakeVncServer(0) {}

FakeVncServer::FakeVncServer(std::uint16_t wanted_port)
{
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(wanted_port);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    ::listen(listen_fd, 64);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
}

FakeVncServer::~FakeVncServer()
{
    if (listen_fd >= 0) ::close(listen_fd);
}

std::string FakeVncServer::address() const
{
    return "127.0.0.1:" + std::to_string(port);
}

std::optional<Connection> FakeVncServer::accept(std::chrono::milliseconds limit)
{
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return std::nullopt;
    return Connection::adopt(fd);
}

Relay open_relay(std::uint16_t port, FakeVncServer& vnc)
{
    Connection browser(port);
    browser.send(handshake_request());
    auto response = read_response(browser);
    if (!response || response->status != 101) throw std::runtime_error("no 101");
    auto server = vnc.accept();
    if (!server) throw std::runtime_error("the relay did not connect to the VNC server");
    return Relay{std::move(browser), std::move(*server)};
}

}  // namespace pelmora::test
