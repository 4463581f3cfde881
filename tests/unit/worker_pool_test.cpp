// The worker threads: a task that throws is reported and its worker goes on,
// and connections go to the workers in turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "process/worker_pool.hpp"

namespace pelmora {
namespace {

// Standard error goes to a pipe while it lives, so a test can read what was
// written there.
struct CapturedStderr {
    int pipe_ends[2] = {-1, -1};
    int saved = -1;

    CapturedStderr()
    {
        EXPECT_EQ(::pipe2(pipe_ends, O_NONBLOCK), 0);
        saved = ::dup(2);
        ::dup2(pipe_ends[1], 2);
    }
    ~CapturedStderr()
    {
        ::dup2(saved, 2);
        ::close(saved);
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
    }
    // Everything up to the first line feed, waiting up to `limit` for it.
    std::string first_line(std::chrono::milliseconds limit)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipe_ends[0], POLLIN, 0};
            ::poll(&p, 1, 50);
            char buffer[256];
            ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
};

// A task that throws is a bug of ours: it must be seen, and must not take
// its worker, or the connections on it, down with it.
TEST(WorkerPool, TaskThatThrowsIsReportedAndTheWorkerGoesOn)
{
    CapturedStderr captured;
    WorkerPool pool = start_worker_pool(1);
    boost::asio::io_context& worker = next_worker(pool);
    boost::asio::post(worker, [] { throw std::runtime_error("a task gave up"); });
    std::promise<void> later;
    boost::asio::post(worker, [&later] { later.set_value(); });

    EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(captured.first_line(std::chrono::seconds(5)), "internal error: a task gave up\n");
    stop_worker_pool(pool);
    join_worker_pool(pool);
}

TEST(WorkerPool, ConnectionsGoToTheWorkersInTurn)
{
    WorkerPool pool = start_worker_pool(3);
    std::vector<boost::asio::io_context*> order;
    for (int i = 0; i < 6; ++i) order.push_back(&next_worker(pool));
    EXPECT_NE(order[0], order[1]);
    EXPECT_NE(order[1], order[2]);
    EXPECT_NE(order[0], order[2]);
    EXPECT_EQ(order[0], order[3]);
    EXPECT_EQ(order[1], order[4]);
    EXPECT_EQ(order[2], order[5]);
    stop_worker_pool(pool);
    join_worker_pool(pool);
}

}  // namespace
}  // namespace pelmora
