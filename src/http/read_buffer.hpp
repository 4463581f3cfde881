// A connection's read buffer: 8 KiB to start with, grown by doubling for a
// large request head (or trailer) up to MAX_REQUEST_HEAD, within one budget
// that all connections share (MAX_LARGE_HEAD_MEMORY), and brought back to
// its first size once the request that grew it no longer needs it. A client
// that grew its buffer and then went quiet, or that reads no answers, holds
// 8 KiB, not 400.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/limits.hpp"

namespace pelmora {

struct ReadBuffer {
    boost::beast::flat_buffer bytes{MAX_REQUEST_HEAD};
    // What this buffer holds of the shared budget: its capacity beyond the
    // first 8 KiB. Given back when it shrinks, and by the destructor.
    std::size_t charged = 0;
    // It ever needed more than 8 KiB, granted or not: the end of such a
    // connection may be the time to give memory back to the system.
    bool outgrown = false;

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

// Back to 8 KiB, or to what the bytes still in it need (a pipelined
// request), giving back what it held of the budget. Costs nothing for a
// buffer that never grew.
void shrink_read_buffer(ReadBuffer& buffer);

}  // namespace pelmora
