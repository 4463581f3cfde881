// What the fault and load tests need beyond the shared harness: descriptor
// limits, a connection whose sends wait for pelmora to read them, a run to
// the end with its peak memory, and the allocator's own view of the heap
// (the /proc readings are in the shared proc_status.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "proc_status.hpp"

namespace pelmora::test {

// Raises this process's soft descriptor limit to at least `wanted` (up to the
// hard limit; children started afterwards inherit it). Returns the new limit.
std::size_t raise_own_descriptor_limit(std::size_t wanted);

// Sets the (soft) descriptor limit of a running process, at most its hard limit.
void limit_descriptors(int pid, std::size_t limit);

// A pelmora that ran to its end in `dir`, with what it printed and the most
// memory it ever held (the kernel's own figure, from wait4).
struct Finished {
    std::optional<int> exit_status;  // nullopt: it did not end in time and was killed
    std::size_t max_resident_kib = 0;
    std::string out;
    std::string err;
};

// Runs pelmora in `dir` until it ends (at most `limit`). With `as_uid`, the
// child gives up root for that user before it starts, so file permissions
// apply to it.
Finished run_to_end(const std::filesystem::path& dir, std::chrono::milliseconds limit,
                    std::optional<unsigned> as_uid = std::nullopt);

// Bytes that the process's allocator has handed out and not had back, asked
// of it inside the process through gdb: glibc's malloc_stats (which prints to
// the process's standard error, here `err_file`), or AddressSanitizer's own
// count in a sanitized build. Unlike RSS it is not blurred by freed memory the
// allocator keeps. nullopt without gdb.
std::optional<std::size_t> heap_in_use(int pid, const std::filesystem::path& err_file);

// Has the process's malloc give free memory back to the system
// (malloc_trim through gdb), so that RSS shows what is still held.
bool trim_heap(int pid);
// Whether the process's allocator is jemalloc (pelmora's Linux build) rather
// than glibc's; the two above ask whichever it is.
bool uses_jemalloc(int pid);

// Whether this test binary, and so the pelmora beside it, was built with
// AddressSanitizer (its allocator keeps freed memory in quarantine, so
// resident memory says nothing about leaks there).
constexpr bool built_with_asan()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Whether it was built with ThreadSanitizer, whose shadow memory grows with
// the memory the program touches: resident memory bounds do not hold there.
constexpr bool built_with_tsan()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// A connection to 127.0.0.1:`port` whose sends return only once pelmora
// has read all but a few tens of KB of them. A plain one's send buffer,
// grown by the system, takes in hundreds of KB of a large head at once,
// before a busy pelmora has even accepted the connection: its head limit,
// which counts from the accept, starts later than the test thinks, and
// what it still has to read piles up unseen.
Connection with_small_send_buffer(std::uint16_t port);

// Sends all of `bytes` unless the peer resets the connection first (as
// pelmora does to a refused client that goes on sending); false then.
bool send_until_reset(Connection& connection, std::string_view bytes);

// A request head of about `size` bytes in 99 header lines beside Host (the
// most allowed is 100); ended by its blank line when `complete`.
std::string large_head(std::size_t size, bool complete);

inline constexpr std::size_t MAX_LARGE_HEAD_MEMORY = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_HEAD = 417'792;
// What one connection with a buffer grown to the whole head size takes of the budget.
inline constexpr std::size_t LARGEST_SHARE = MAX_HEAD - 8192;
// The budget of TLS connections without a first request, and each one's share.
inline constexpr std::size_t MAX_TLS_BEFORE_REQUEST_MEMORY = 192 * 1024 * 1024;
inline constexpr std::size_t TLS_CONNECTION_SHARE = 96 * 1024;

// A size from the environment (for run lengths and counts), or `fallback`.
std::size_t env_size(const char* name, std::size_t fallback);

}  // namespace pelmora::test
