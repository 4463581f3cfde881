// A connection's read buffer: 8 KiB to start with, grown by doubling for a
// large request head (or trailer) up to MAX_REQUEST_HEAD, within one budget
// that all connections share (MAX_LARGE_HEAD_MEMORY), and brought back to
// its first size once the request that grew it no longer needs it. A client
// that grew its buffer and then went quiet, or that reads no answers, holds
// 8 KiB, not 400. A grown buffer's blocks are whole pages from the system
// (platform::allocate_pages), given back the moment the buffer grows again,
// shrinks or goes: in the allocator's heaps, the steps 1,000 large heads grew
// by stayed resident, each held by the heap of the thread that freed it (one
// per core), some 15 MiB on 8 cores.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/limits.hpp"

namespace pelmora {

// A read buffer's blocks: its first 8 KiB from the heap, any larger one in
// pages of its own.
template <class T>
struct ReadBufferAllocator {
    using value_type = T;

    ReadBufferAllocator() = default;
    template <class U>
    ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n);
    void deallocate(T* block, std::size_t n) noexcept;

    template <class U>
    bool operator==(const ReadBufferAllocator<U>&) const noexcept
    {
        return true;
    }
};

// Throws bad_alloc when there is no memory to give.
void* allocate_read_block(std::size_t bytes);
// `bytes` as it was asked for: it tells which of the two the block came from.
void free_read_block(void* block, std::size_t bytes) noexcept;

template <class T>
T* ReadBufferAllocator<T>::allocate(std::size_t n)
{
    return static_cast<T*>(allocate_read_block(n * sizeof(T)));
}

template <class T>
void ReadBufferAllocator<T>::deallocate(T* block, std::size_t n) noexcept
{
    free_read_block(block, n * sizeof(T));
}

using ReadBytes = boost::beast::basic_flat_buffer<ReadBufferAllocator<char>>;

struct ReadBuffer {
    ReadBytes bytes{MAX_REQUEST_HEAD};
    // What this buffer holds of the shared budget: its capacity beyond the
    // first 8 KiB. Given back when it shrinks, and by the destructor.
    std::size_t charged = 0;
    // Its connection's share of the TLS budget (TLS_CONNECTION_SHARE) until
    // its first request head is in: given back with the first shrink.
    std::size_t tls_charged = 0;

    ReadBuffer();
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
};

inline std::string_view buffered(const ReadBuffer& buffer)
{
    return {static_cast<const char*>(buffer.bytes.data().data()), buffer.bytes.size()};
}

// Free space to read into without growing (0 when the buffer is full).
inline std::size_t read_room(const ReadBuffer& buffer)
{
    return buffer.bytes.capacity() - buffer.bytes.size();
}

enum class Growth { grown, at_maximum, out_of_budget };

// Doubles a full buffer, at most to MAX_REQUEST_HEAD, if the shared budget
// has room for it; the bytes in it stay.
Growth grow_read_buffer(ReadBuffer& buffer);

// What all connections' buffers hold of the shared budget now.
std::size_t large_head_memory_held();

// Takes the TLS share for `buffer`'s connection, about to shake hands;
// false when the TLS budget is spent.
bool take_tls_share(ReadBuffer& buffer);

// What all TLS connections without a first request hold of theirs now.
std::size_t tls_before_request_memory_held();

// Back to 8 KiB, or to what the bytes still in it need (a pipelined
// request), giving back what it held of the budget, and its TLS share. Costs
// nothing for a buffer that never grew.
void shrink_read_buffer(ReadBuffer& buffer);

// As shrink_read_buffer, keeping the TLS share: for a buffer that held the
// ClientHello, before the first head.
void give_back_growth(ReadBuffer& buffer);

// Frees the buffer altogether, its bytes dropped, for a connection that only
// closes from here on: a crowd refused 431 holds nothing while it lingers.
void release_read_buffer(ReadBuffer& buffer);

}  // namespace pelmora
