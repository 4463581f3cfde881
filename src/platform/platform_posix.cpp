// platform.hpp on Linux and the other POSIX systems.
#include "platform/platform.hpp"

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#ifdef __linux__
#include <linux/tcp.h>  // the kernel's tcp_info, longer than glibc's copy
#else
#include <netinet/tcp.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <optional>
#include <thread>
#include <unistd.h>
#if defined(PELMORA_WITH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

extern char** environ;

namespace pelmora::platform {

namespace {

std::error_code write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The open-file limit pelmora was given, and the one it raised it to for
// itself. The programs it starts get the given one back: many still use
// select(), which breaks on descriptors from 1,024 on (systemd asks both of
// such programs).
rlimit given_file_limit{};
std::optional<rlimit> raised_file_limit;

}  // namespace

void prepare_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    // Two descriptors per relay: take all the system allows.
    if (::getrlimit(RLIMIT_NOFILE, &given_file_limit) == 0 && given_file_limit.rlim_cur < given_file_limit.rlim_max) {
        rlimit raised = given_file_limit;
        raised.rlim_cur = raised.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) raised_file_limit = raised;
    }
}

std::error_code write_standard(StandardStream stream, std::string_view text)
{
    return write_all(stream == StandardStream::out ? STDOUT_FILENO : STDERR_FILENO, text);
}

std::vector<std::string> preferred_ui_languages()
{
    // gettext's order of precedence; LANGUAGE may list several names.
    std::vector<std::string> names;
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view name = rest.substr(0, colon);
            if (!name.empty()) names.emplace_back(name);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (!names.empty()) break;
    }
    return names;
}

std::error_code open_url(std::string_view url)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = posix_spawn_file_actions_init(&actions)) return {rc, std::system_category()};
    if (int rc = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return {rc, std::system_category()};
    }
    int rc = 0;
    for (int fd : {0, 1, 2}) {
        if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Nothing else of ours goes to the browser: above all not the listening
    // socket, which a browser outliving us would keep holding the port with.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // We ignore SIGPIPE; the opener and the browser it starts must not inherit that.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::string url_arg(url);
    char program[] = "xdg-open";
    char* argv[] = {program, url_arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn has no attribute for limits, so the given one is ours for
    // the moment of the spawn. The browser is opened before the first
    // connection is accepted, while the process holds a few dozen descriptors.
    if (raised_file_limit) ::setrlimit(RLIMIT_NOFILE, &given_file_limit);
    if (rc == 0) rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    if (raised_file_limit) ::setrlimit(RLIMIT_NOFILE, &*raised_file_limit);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return {rc, std::system_category()};

    // Reap the opener whenever it ends, without holding up start-up.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

std::string describe_os_error(const std::error_code& error)
{
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::error_code enable_tcp_keep_alive(std::uintptr_t socket, int idle_seconds, int interval_seconds, int probes)
{
    int fd = static_cast<int>(socket);
    int on = 1;
    struct Option {
        int level, name, value;
    } options[] = {{SOL_SOCKET, SO_KEEPALIVE, on},
                   {IPPROTO_TCP, TCP_KEEPIDLE, idle_seconds},
                   {IPPROTO_TCP, TCP_KEEPINTVL, interval_seconds},
                   {IPPROTO_TCP, TCP_KEEPCNT, probes}};
    for (const Option& option : options) {
        if (::setsockopt(fd, option.level, option.name, &option.value, sizeof option.value) != 0) {
            return {errno, std::system_category()};
        }
    }
    return {};
}

std::error_code limit_unacknowledged_time(std::uintptr_t socket, int seconds)
{
    unsigned milliseconds = static_cast<unsigned>(seconds) * 1000;
    if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds) !=
        0) {
        return {errno, std::system_category()};
    }
    return {};
}

std::optional<SendProgress> send_progress(std::uintptr_t socket)
{
#ifdef __linux__
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    auto has = [&](std::size_t offset, std::size_t size) { return length >= offset + size; };
    if (!has(offsetof(tcp_info, tcpi_bytes_acked), sizeof info.tcpi_bytes_acked)) return std::nullopt;
    SendProgress progress;
    progress.acknowledged = info.tcpi_bytes_acked;
    progress.segment_size = info.tcpi_snd_mss;
    // Kernels before 5.4 leave the window out: it then counts as shut.
    if (has(offsetof(tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd)) progress.peer_window = info.tcpi_snd_wnd;
    // tcpi_bytes_received came with tcpi_bytes_acked (4.1); older fields are
    // always there. Before 4.18 (no tcpi_delivered) SACKs do not count.
    progress.received = info.tcpi_bytes_received;
    if (has(offsetof(tcp_info, tcpi_delivered), sizeof info.tcpi_delivered)) progress.delivered = info.tcpi_delivered;
    const bool unsent =
        has(offsetof(tcp_info, tcpi_notsent_bytes), sizeof info.tcpi_notsent_bytes) && info.tcpi_notsent_bytes != 0;
    progress.in_flight = info.tcpi_unacked != 0;
    progress.still_on_its_way = progress.in_flight || unsent;
    // Zero-window probes back off too (tcpi_backoff), but carry nothing in
    // flight: only segments in flight make a retransmission back-off.
    progress.backing_off = progress.in_flight &&
                           (info.tcpi_backoff != 0 || info.tcpi_retransmits != 0 || info.tcpi_ca_state == TCP_CA_Loss);
    progress.retransmission_timeout = std::chrono::milliseconds(info.tcpi_rto / 1000);
    return progress;
#else
    (void)socket;
    return std::nullopt;
#endif
}

std::error_code pending_socket_error(std::uintptr_t socket)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return {errno, std::system_category()};
    }
    return {error, std::system_category()};
}

void release_free_memory()
{
#if defined(PELMORA_WITH_JEMALLOC)
    // Every arena's free pages back to the system now, rather than over
    // jemalloc's decay time, which only passes while something allocates.
    static const std::string purge_all = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    (void)::mallctl(purge_all.c_str(), nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
    // glibc keeps what it freed, resident and scattered through its arenas,
    // for the life of the process unless asked; the other C libraries pelmora
    // meets hand large blocks back by themselves.
    ::malloc_trim(0);
#endif
}

void* allocate_pages(std::size_t bytes)
{
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void free_pages(void* block, std::size_t bytes)
{
    if (block != nullptr) ::munmap(block, bytes);
}

bool listener_may_reuse_address()
{
    return true;
}

std::vector<std::string> own_host_names()
{
    std::vector<std::string> names;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return names;
    names.emplace_back(name);

    // The name with its domain is what the resolver gives as canonical name
    // (from /etc/hosts or DNS); gethostname usually holds only the first label.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0' &&
            names.front() != found->ai_canonname) {
            names.emplace_back(found->ai_canonname);
        }
        ::freeaddrinfo(found);
    }
    return names;
}

std::vector<std::string> interface_addresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = nullptr;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        } else {
            continue;  // link-layer entries
        }
        if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

std::error_code write_new_private_file(const std::filesystem::path& file, std::string_view bytes)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return {errno, std::system_category()};
    std::error_code error = write_all(fd, bytes);
    if (::close(fd) != 0 && !error) error = {errno, std::system_category()};
    return error;
}

std::optional<OtherReaders> other_readers(const std::filesystem::path& file, std::string_view shown_name)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(status.st_mode & 07777));
    return OtherReaders{mode, "chmod 600 " + std::string(shown_name)};
}

}  // namespace pelmora::platform
