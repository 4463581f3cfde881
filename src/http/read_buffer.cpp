// A connection's read buffer and the budget for large heads (read_buffer.hpp).
#include "http/read_buffer.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/buffer.hpp>

#include "platform/platform.hpp"

namespace pelmora {

namespace {

// The one counter all connections share, touched only by buffers that grow
// past their first 8 KiB: a request that fits them never reaches it.
std::atomic<std::size_t> large_head_memory{0};

bool take_from_budget(std::size_t bytes)
{
    std::size_t held = large_head_memory.load(std::memory_order_relaxed);
    do {
        if (bytes > MAX_LARGE_HEAD_MEMORY - held) return false;
    } while (!large_head_memory.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void give_back_to_budget(std::size_t bytes)
{
    if (bytes != 0) large_head_memory.fetch_sub(bytes, std::memory_order_relaxed);
}

// The allocator may keep what a burst of large heads freed (their buffers,
// and the rest of their connections) for the life of the process: glibc did,
// some 90 MB after 1,000 of them. So after every 32 large heads answered,
// refused or ended, it is asked to hand its free pages back to the system.
// Ordinary requests never get here.
constexpr unsigned TRIM_EVERY = 32;
std::atomic<unsigned> large_head_connections_ended{0};

void trim_now_and_then()
{
    if ((large_head_connections_ended.fetch_add(1, std::memory_order_relaxed) + 1) % TRIM_EVERY != 0) return;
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

ReadBuffer::~ReadBuffer()
{
    give_back_to_budget(charged);
    if (outgrown) {
        bytes = boost::beast::flat_buffer();  // freed first, for the trim to find
        trim_now_and_then();
    }
}

std::size_t large_head_memory_held()
{
    return large_head_memory.load(std::memory_order_relaxed);
}

Growth grow_read_buffer(ReadBuffer& buffer)
{
    buffer.outgrown = true;
    std::size_t capacity = buffer.bytes.capacity();
    if (capacity >= MAX_REQUEST_HEAD) return Growth::at_maximum;
    std::size_t grown = std::min(MAX_REQUEST_HEAD, std::max(INITIAL_READ_BUFFER, 2 * capacity));
    std::size_t charge = charge_for(grown);
    if (charge > buffer.charged) {
        if (!take_from_budget(charge - buffer.charged)) return Growth::out_of_budget;
        buffer.charged = charge;
    }
    buffer.bytes.reserve(grown);
    return Growth::grown;
}

void shrink_read_buffer(ReadBuffer& buffer)
{
    if (buffer.bytes.capacity() <= INITIAL_READ_BUFFER) return;
    std::size_t keep = std::max(INITIAL_READ_BUFFER, buffer.bytes.size());
    if (keep < buffer.bytes.capacity()) {
        boost::beast::flat_buffer smaller(MAX_REQUEST_HEAD);
        smaller.reserve(keep);
        smaller.commit(boost::asio::buffer_copy(smaller.prepare(buffer.bytes.size()), buffer.bytes.data()));
        buffer.bytes = std::move(smaller);
    }
    std::size_t charge = charge_for(buffer.bytes.capacity());
    give_back_to_budget(buffer.charged - charge);
    buffer.charged = charge;
    trim_now_and_then();
}

}  // namespace pelmora
