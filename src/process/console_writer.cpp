// The console writer's thread and its queue of lines (console_writer.hpp).
#include "process/console_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

namespace pelmora {

namespace {

struct QueuedLine {
    std::string text;
    platform::StandardStream stream;
};

struct ConsoleQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<QueuedLine> lines;
};

[[noreturn]] void write_lines(ConsoleQueue& queue)
{
    for (;;) {
        // A console that fails a write, or a line that finds no memory for
        // its newline, loses that line only: nothing may escape this thread,
        // and the service is not a console program any more once it serves.
        try {
            QueuedLine line;
            {
                std::unique_lock lock(queue.mutex);
                queue.ready.wait(lock, [&] { return !queue.lines.empty(); });
                line = std::move(queue.lines.front());
                queue.lines.pop_front();
            }
            line.text.push_back('\n');
            (void)platform::write_standard(line.stream, line.text);
        } catch (...) {
        }
    }
}

ConsoleQueue& console_queue()
{
    // Never destroyed: the writer may be blocked in a write when the process
    // ends, and must not find its queue gone.
    static ConsoleQueue* queue = [] {
        auto* q = new ConsoleQueue;
        std::thread(write_lines, std::ref(*q)).detach();
        return q;
    }();
    return *queue;
}

}  // namespace

bool post_console_line(std::string line, platform::StandardStream stream)
{
    ConsoleQueue& queue = console_queue();
    {
        std::lock_guard lock(queue.mutex);
        if (queue.lines.size() >= CONSOLE_QUEUE_LIMIT) return false;
        queue.lines.push_back(QueuedLine{std::move(line), stream});
    }
    queue.ready.notify_one();
    return true;
}

}  // namespace pelmora
