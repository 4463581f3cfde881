// The threads that serve connections and relays: one event loop per thread.
// A connection is accepted straight onto one loop and stays there for life,
// so its requests, its handover and both directions of its relay run on one
// thread with no strand and no hand-off between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pelmora {

struct Worker {
    boost::asio::io_context context{1};  // one thread runs it: no locking inside
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{context.get_executor()};
    std::thread thread;
};

struct WorkerPool {
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t next = 0;  // touched by the accept loop only
};

// Starts `count` workers (at least one). Throws what thread or event-loop
// creation throws.
WorkerPool start_worker_pool(unsigned count);

// The loop the next connection goes to, in turn.
boost::asio::io_context& next_worker(WorkerPool& pool);

}  // namespace pelmora
