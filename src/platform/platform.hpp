// The few things pelmora needs from the operating system beyond sockets.
// One source file per system implements this header (platform_posix.cpp,
// platform_windows.cpp); nothing else in the program asks which system it
// runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelmora::platform {

// Process-wide settings made once, first thing in main. On POSIX this ignores
// SIGPIPE, so that a closed standard output or a peer that went away shows up
// as a write error instead of killing the process, and raises the soft
// open-file limit to the hard one.
void prepare_process();

enum class StandardStream { out, err };

// Writes `text` to standard output or standard error as one write,
// unbuffered (a line and its line feed arrive together). On a console window
// the text is shown correctly whatever the code page; redirected, the UTF-8
// bytes go out unchanged.
std::error_code write_standard(StandardStream stream, std::string_view text);

// The user's preferred user-interface languages, most preferred first, as
// language names in UTF-8 ("zh-CN", "en_US.UTF-8", ...). Empty when the system
// cannot tell.
std::vector<std::string> preferred_ui_languages();

// Asks the system to open `url` in the user's default browser. Returns once
// the browser process has been started; the browser's standard streams are
// on the null device. Failures come back as values.
std::error_code open_url(std::string_view url);

// The system's own description of an operating-system error followed by
// " (os error N)", e.g. "Connection refused (os error 111)".
std::string describe_os_error(const std::error_code& error);

// Switches on TCP keep-alive probes for a connected socket: the first after
// `idle_seconds` without traffic, then one every `interval_seconds`, and the
// connection fails after `probes` unanswered ones (Windows has a fixed count
// of ten and takes no third value).
std::error_code enable_tcp_keep_alive(std::uintptr_t socket, int idle_seconds, int interval_seconds, int probes);

// Makes a connected socket fail once data it sent has gone unacknowledged
// for `seconds` (TCP_USER_TIMEOUT on Linux, which also covers a peer whose
// receive window stays shut that long; TCP_MAXRT on Windows). Keep-alive
// probes go out only while nothing is unacknowledged, so without this a peer
// that vanished while data was on its way to it is retried for the system's
// retransmission limit (about 15 minutes on Linux).
std::error_code limit_unacknowledged_time(std::uintptr_t socket, int seconds);

// How far the peer of a connected socket has taken in what was sent to it:
// the bytes it has acknowledged, and the room for more that it last
// advertised (its receive window), which moves on as its application reads;
// and the signs that the connection itself is still alive while nothing
// moves on: what the peer has sent, and whether the system is retransmitting
// what waits for acknowledgement after a timeout (a lossy or congested link,
// where no acknowledgement comes for several retransmission timeouts).
struct SendProgress {
    std::uint64_t acknowledged = 0;
    std::uint32_t peer_window = 0;   // 0 where the system does not tell
    std::uint32_t segment_size = 0;  // of a full segment towards the peer
    std::uint32_t delivered = 0;     // segments acknowledged, selectively too
    std::uint64_t received = 0;      // bytes the peer has sent, read or not
    bool in_flight = false;          // segments sent and not yet acknowledged
    bool still_on_its_way = false;   // in flight, or still to be sent
    bool backing_off = false;        // in flight and retransmitted after a timeout, unanswered so far
    // The current one, backed off: how long the system itself waits for an
    // acknowledgement before it retransmits.
    std::chrono::milliseconds retransmission_timeout{0};
};

std::optional<SendProgress> send_progress(std::uintptr_t socket);

// The error a reset or a failed keep-alive left on a connected socket
// (SO_ERROR), there even while received bytes still wait in front of it;
// none when there is none. Reading it clears it. A socket whose error cannot
// be read gives the reason it cannot.
std::error_code pending_socket_error(std::uintptr_t socket);

// Asks the memory allocator to hand the free pages it keeps back to the
// system. Costs a walk through the allocator's free lists, so it is for the
// moments after a burst of large buffers, not for every one.
void release_free_memory();

// Memory straight from the system, in whole pages, for the few large blocks
// whose pages must go back the moment they are freed: kept out of the
// allocator's heaps, a freed block leaves no hole there for the rest of the
// process (one heap per thread, so more of them the more cores). Null when
// the system has none. `free_pages` takes the size that was asked for.
void* allocate_pages(std::size_t bytes);
void free_pages(void* block, std::size_t bytes);

// Whether the listening socket may set SO_REUSEADDR: on POSIX it only lets a
// restarted server bind past connections in TIME_WAIT; on Windows it would let
// another process take the port over, so it stays off there.
bool listener_may_reuse_address();

// This machine's own names, in UTF-8: its host name and, where the system
// knows it, that name with its domain (each once). Empty when the system
// cannot tell. May ask the resolver (hosts file, DNS), so it is asked once,
// at start.
std::vector<std::string> own_host_names();

// The addresses of this machine's network interfaces that are up, loopback
// ones included, as numeric text ("192.168.1.20", "fe80::1"; an IPv6
// address without its zone), each once, in the system's order. Empty when
// the system cannot tell.
std::vector<std::string> interface_addresses();

// Writes `bytes` to a file that must not exist yet and that no other user
// may read from the moment it exists: mode 0600 on POSIX; on Windows an
// access list of its own, not the one the folder hands down, that lets the
// current user in and nobody else.
std::error_code write_new_private_file(const std::filesystem::path& file, std::string_view bytes);

// Who besides its owner may read a file, in words for a line on the console,
// and the command that lets only the owner read it (`shown_name` is the file
// as that line names it).
struct OtherReaders {
    std::string who;     // "mode 0644"; on Windows the accounts: "Everyone, BUILTIN\Users"
    std::string remedy;  // "chmod 600 key.pem"; on Windows an icacls command
};

// nullopt when no one but the owner may read the file, or when it cannot be
// looked into (reading it then fails with the reason). On POSIX: its group or
// others read bit. On Windows: an entry of its access list that lets an
// account read it other than its owner, the current user, SYSTEM and the
// Administrators (those two may read any file anyway, as root may on POSIX);
// a file with no access list at all lets everyone in.
std::optional<OtherReaders> other_readers(const std::filesystem::path& file, std::string_view shown_name);

}  // namespace pelmora::platform
