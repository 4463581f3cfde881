// A connection's read buffer and the budget for large heads (read_buffer.hpp).
#include "http/read_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <new>

#include <boost/asio/buffer.hpp>

#include "platform/platform.hpp"

namespace pelmora {

namespace {

// The one counter all connections share, touched only by buffers that grow
// past their first 8 KiB: a request that fits them never reaches it.
std::atomic<std::size_t> large_head_memory{0};
// Touched once by a TLS connection's handshake and once by its first head.
std::atomic<std::size_t> tls_before_request_memory{0};

bool take_from(std::atomic<std::size_t>& budget, std::size_t most, std::size_t bytes)
{
    std::size_t held = budget.load(std::memory_order_relaxed);
    do {
        if (bytes > most - held) return false;
    } while (!budget.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

bool take_from_budget(std::size_t bytes)
{
    return take_from(large_head_memory, MAX_LARGE_HEAD_MEMORY, bytes);
}

void give_back_to_budget(std::size_t bytes)
{
    if (bytes != 0) large_head_memory.fetch_sub(bytes, std::memory_order_relaxed);
}

void give_back_tls_share(ReadBuffer& buffer)
{
    if (buffer.tls_charged == 0) return;
    tls_before_request_memory.fetch_sub(buffer.tls_charged, std::memory_order_relaxed);
    buffer.tls_charged = 0;
}

// A buffer's first growth frees its first 8 KiB back to the heap of the
// worker that served it, and there they stay resident: a crowd of large
// heads left one such block per connection, 8 MiB for 1,000, spread over one
// heap per core. So after every 32 first growths the allocator is asked to
// hand its free pages back. Requests that fit 8 KiB never get here.
constexpr unsigned TRIM_EVERY = 32;
std::atomic<unsigned> first_growths{0};

void trim_now_and_then()
{
    if ((first_growths.fetch_add(1, std::memory_order_relaxed) + 1) % TRIM_EVERY != 0) return;
    platform::release_free_memory();
}

std::size_t charge_for(std::size_t capacity)
{
    return capacity > INITIAL_READ_BUFFER ? capacity - INITIAL_READ_BUFFER : 0;
}

}  // namespace

ReadBuffer::ReadBuffer()
{
    bytes.reserve(INITIAL_READ_BUFFER);
}

void* allocate_read_block(std::size_t bytes)
{
    // Every connection's first 8 KiB come and go with it: from the heap.
    // Pages handed back cost every thread of the process a flush of its
    // address cache, which at one connection per request would halve the
    // rate.
    if (bytes <= INITIAL_READ_BUFFER) return ::operator new(bytes);
    void* block = platform::allocate_pages(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void free_read_block(void* block, std::size_t bytes) noexcept
{
    if (bytes <= INITIAL_READ_BUFFER) {
        ::operator delete(block);
    } else {
        platform::free_pages(block, bytes);
    }
}

ReadBuffer::~ReadBuffer()
{
    give_back_to_budget(charged);
    give_back_tls_share(*this);
}

std::size_t large_head_memory_held()
{
    return large_head_memory.load(std::memory_order_relaxed);
}

bool take_tls_share(ReadBuffer& buffer)
{
    if (buffer.tls_charged != 0) return true;
    if (!take_from(tls_before_request_memory, MAX_TLS_BEFORE_REQUEST_MEMORY, TLS_CONNECTION_SHARE)) return false;
    buffer.tls_charged = TLS_CONNECTION_SHARE;
    return true;
}

std::size_t tls_before_request_memory_held()
{
    return tls_before_request_memory.load(std::memory_order_relaxed);
}

Growth grow_read_buffer(ReadBuffer& buffer)
{
    std::size_t capacity = buffer.bytes.capacity();
    if (capacity >= MAX_REQUEST_HEAD) return Growth::at_maximum;
    std::size_t grown = std::min(MAX_REQUEST_HEAD, std::max(INITIAL_READ_BUFFER, 2 * capacity));
    std::size_t charge = charge_for(grown);
    if (charge > buffer.charged) {
        if (!take_from_budget(charge - buffer.charged)) return Growth::out_of_budget;
        buffer.charged = charge;
    }
    buffer.bytes.reserve(grown);
    if (capacity <= INITIAL_READ_BUFFER) trim_now_and_then();
    return Growth::grown;
}

void give_back_growth(ReadBuffer& buffer)
{
    if (buffer.bytes.capacity() <= INITIAL_READ_BUFFER) return;
    std::size_t keep = std::max(INITIAL_READ_BUFFER, buffer.bytes.size());
    if (keep < buffer.bytes.capacity()) {
        ReadBytes smaller(MAX_REQUEST_HEAD);
        smaller.reserve(keep);
        smaller.commit(boost::asio::buffer_copy(smaller.prepare(buffer.bytes.size()), buffer.bytes.data()));
        buffer.bytes = std::move(smaller);
    }
    std::size_t charge = charge_for(buffer.bytes.capacity());
    give_back_to_budget(buffer.charged - charge);
    buffer.charged = charge;
}

void shrink_read_buffer(ReadBuffer& buffer)
{
    give_back_tls_share(buffer);
    give_back_growth(buffer);
}

void release_read_buffer(ReadBuffer& buffer)
{
    buffer.bytes = ReadBytes(MAX_REQUEST_HEAD);
    give_back_to_budget(buffer.charged);
    buffer.charged = 0;
    give_back_tls_share(buffer);
}

}  // namespace pelmora
