// The read buffer and the budget that all connections' large heads share:
// growing, shrinking around a pipelined request, giving back on destruction,
// and the budget running out.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/limits.hpp"
#include "http/read_buffer.hpp"

namespace pelmora {
namespace {

// Fills the free space of `buffer` with `c`.
void fill(ReadBuffer& buffer, char c)
{
    auto space = buffer.bytes.prepare(read_room(buffer));
    std::memset(space.data(), c, space.size());
    buffer.bytes.commit(space.size());
}

TEST(ReadBuffer, GrowsShrinksAndGivesBackItsShare)
{
    ASSERT_EQ(large_head_memory_held(), 0u);
    {
        ReadBuffer buffer;
        EXPECT_EQ(buffer.bytes.capacity(), INITIAL_READ_BUFFER);
        shrink_read_buffer(buffer);  // never grown: nothing to give back
        EXPECT_EQ(large_head_memory_held(), 0u);

        fill(buffer, 'a');
        ASSERT_EQ(grow_read_buffer(buffer), Growth::grown);
        EXPECT_EQ(buffer.bytes.capacity(), 2 * INITIAL_READ_BUFFER);
        EXPECT_EQ(large_head_memory_held(), INITIAL_READ_BUFFER);
        fill(buffer, 'b');
        ASSERT_EQ(grow_read_buffer(buffer), Growth::grown);
        EXPECT_EQ(buffer.bytes.capacity(), 4 * INITIAL_READ_BUFFER);
        EXPECT_EQ(large_head_memory_held(), 3 * INITIAL_READ_BUFFER);
        EXPECT_EQ(buffered(buffer), std::string(INITIAL_READ_BUFFER, 'a') + std::string(INITIAL_READ_BUFFER, 'b'));

        // A second connection's large head counts in the same budget.
        {
            ReadBuffer other;
            ASSERT_EQ(grow_read_buffer(other), Growth::grown);
            EXPECT_EQ(large_head_memory_held(), 4 * INITIAL_READ_BUFFER);
        }
        EXPECT_EQ(large_head_memory_held(), 3 * INITIAL_READ_BUFFER);

        // The head answered, a pipelined request larger than 8 KiB is left:
        // the buffer keeps room for it, and its bytes, and no more.
        const std::size_t tail = INITIAL_READ_BUFFER + 100;
        buffer.bytes.consume(buffer.bytes.size() - tail);
        shrink_read_buffer(buffer);
        EXPECT_GE(buffer.bytes.capacity(), tail);
        EXPECT_LT(buffer.bytes.capacity(), 2 * INITIAL_READ_BUFFER);
        EXPECT_EQ(buffered(buffer), std::string(100, 'a') + std::string(INITIAL_READ_BUFFER, 'b'));
        EXPECT_EQ(large_head_memory_held(), buffer.bytes.capacity() - INITIAL_READ_BUFFER);

        // Once that request is read too, the buffer is back to its first size.
        buffer.bytes.clear();
        shrink_read_buffer(buffer);
        EXPECT_EQ(buffer.bytes.capacity(), INITIAL_READ_BUFFER);
        EXPECT_EQ(large_head_memory_held(), 0u);

        // Grown again and destroyed while grown: the destructor gives back.
        ASSERT_EQ(grow_read_buffer(buffer), Growth::grown);
        EXPECT_EQ(large_head_memory_held(), INITIAL_READ_BUFFER);
    }
    EXPECT_EQ(large_head_memory_held(), 0u);
}

TEST(ReadBuffer, StopsAtTheLargestHeadAndAtTheBudget)
{
    ASSERT_EQ(large_head_memory_held(), 0u);
    {
        ReadBuffer one;
        Growth growth = Growth::grown;
        while (growth == Growth::grown) growth = grow_read_buffer(one);
        EXPECT_EQ(growth, Growth::at_maximum);
        EXPECT_EQ(one.bytes.capacity(), MAX_REQUEST_HEAD);
    }
    EXPECT_EQ(large_head_memory_held(), 0u);

    // Buffers at the largest head until the budget is spent (their pages are
    // reserved, never touched).
    std::vector<std::unique_ptr<ReadBuffer>> buffers;
    Growth last = Growth::grown;
    while (last != Growth::out_of_budget) {
        buffers.push_back(std::make_unique<ReadBuffer>());
        do {
            last = grow_read_buffer(*buffers.back());
        } while (last == Growth::grown);
        ASSERT_LE(large_head_memory_held(), MAX_LARGE_HEAD_MEMORY);
        ASSERT_LT(buffers.size(), MAX_LARGE_HEAD_MEMORY / INITIAL_READ_BUFFER) << "the budget never ran out";
    }
    EXPECT_GT(large_head_memory_held(), MAX_LARGE_HEAD_MEMORY - MAX_REQUEST_HEAD);
    // Refused, the last one holds only what it was granted before.
    EXPECT_LT(buffers.back()->bytes.capacity(), MAX_REQUEST_HEAD);

    // One connection gives its share back: another may grow again.
    buffers.front()->bytes.clear();
    shrink_read_buffer(*buffers.front());
    EXPECT_EQ(grow_read_buffer(*buffers.back()), Growth::grown);

    buffers.clear();
    EXPECT_EQ(large_head_memory_held(), 0u);
}

// A TLS connection's share is held from its handshake to its first head, in
// a budget of its own: the hello's growth goes back without it, the first
// shrink or the buffer's end gives it back, and a connection past the
// budget gets none.
TEST(ReadBuffer, TlsShareHeldUntilTheFirstHeadWithinItsOwnBudget)
{
    ASSERT_EQ(tls_before_request_memory_held(), 0u);
    {
        ReadBuffer hello;
        ASSERT_EQ(grow_read_buffer(hello), Growth::grown);  // a 12 KB hello
        ASSERT_TRUE(take_tls_share(hello));
        ASSERT_TRUE(take_tls_share(hello));  // once per connection
        EXPECT_EQ(tls_before_request_memory_held(), TLS_CONNECTION_SHARE);
        hello.bytes.clear();
        give_back_growth(hello);
        EXPECT_EQ(hello.bytes.capacity(), INITIAL_READ_BUFFER);
        EXPECT_EQ(large_head_memory_held(), 0u);
        EXPECT_EQ(tls_before_request_memory_held(), TLS_CONNECTION_SHARE);
        shrink_read_buffer(hello);  // the first head is in
        EXPECT_EQ(tls_before_request_memory_held(), 0u);
    }

    std::vector<std::unique_ptr<ReadBuffer>> waiting;
    for (std::size_t i = 0; i < MAX_TLS_BEFORE_REQUEST_MEMORY / TLS_CONNECTION_SHARE; ++i) {
        waiting.push_back(std::make_unique<ReadBuffer>());
        ASSERT_TRUE(take_tls_share(*waiting.back())) << i;
    }
    ReadBuffer late;
    EXPECT_FALSE(take_tls_share(late));
    EXPECT_EQ(late.tls_charged, 0u);
    EXPECT_EQ(tls_before_request_memory_held(), MAX_TLS_BEFORE_REQUEST_MEMORY);
    release_read_buffer(*waiting.front());  // closed before its first head
    EXPECT_TRUE(take_tls_share(late));
    waiting.clear();
    EXPECT_EQ(tls_before_request_memory_held(), TLS_CONNECTION_SHARE);
    shrink_read_buffer(late);
    EXPECT_EQ(tls_before_request_memory_held(), 0u);
}

}  // namespace
}  // namespace pelmora
