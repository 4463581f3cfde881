// The workers' threads: started, stopped and joined (worker_pool.hpp).
#include "process/worker_pool.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "process/task_failure.hpp"

namespace pelmora {

namespace {

void run_worker(boost::asio::io_context& context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            // One task's failure is its own: say so and serve the rest.
            report_task_failure(std::current_exception());
        }
    }
}

}  // namespace

WorkerPool start_worker_pool(unsigned count)
{
    WorkerPool pool;
    count = std::max(1u, count);
    for (unsigned i = 0; i < count; ++i) {
        pool.workers.push_back(std::make_unique<Worker>());
        // A loop makes its reactor (on Linux an epoll, an eventfd and a
        // timerfd) at its first timer or socket. Made now, the process holds
        // every worker's descriptors from the start, not one worker's more
        // each time a connection first lands on it.
        boost::asio::steady_timer first_timer(pool.workers.back()->context);
    }
    try {
        for (auto& worker : pool.workers) {
            worker->thread = std::thread(run_worker, std::ref(worker->context));
        }
    } catch (...) {
        // A thread still joinable when its pool goes would end the process
        // in std::terminate, before the caller could say why.
        stop_worker_pool(pool);
        join_worker_pool(pool);
        throw;
    }
    return pool;
}

boost::asio::io_context& next_worker(WorkerPool& pool)
{
    Worker& worker = *pool.workers[pool.next];
    pool.next = (pool.next + 1) % pool.workers.size();
    return worker.context;
}

void stop_worker_pool(WorkerPool& pool)
{
    for (auto& worker : pool.workers) {
        worker->keep_running.reset();
        worker->context.stop();
    }
}

void join_worker_pool(WorkerPool& pool)
{
    for (auto& worker : pool.workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

}  // namespace pelmora
