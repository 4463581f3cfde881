// The threads that serve connections and relays: one event loop per thread.
// A connection is accepted straight onto one loop and stays there for life,
// so its requests, its handover and both directions of its relay run on one
// thread with no strand and no hand-off between threads. Its lifecycle is
// Asio's io_context_pool's: started, asked to stop, joined. The program
// itself never stops it (it serves until it is ended from outside); tests do.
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
// creation throws, once the workers already started have ended.
WorkerPool start_worker_pool(unsigned count);

// The loop the next connection goes to, in turn.
boost::asio::io_context& next_worker(WorkerPool& pool);

// Asks every worker's loop to stop: each thread ends once the handler it is
// running returns, leaving the tasks still queued unrun.
void stop_worker_pool(WorkerPool& pool);

// Waits for every worker's thread to end (after stop_worker_pool).
void join_worker_pool(WorkerPool& pool);

}  // namespace pelmora
