// The report of a task's escaped exception (task_failure.hpp).
#include "process/task_failure.hpp"

#include <string>

#include "process/console_writer.hpp"

namespace pelmora {

void report_task_failure(std::exception_ptr failure) noexcept
{
    // Called from completion handlers and from a worker's catch: a throw here
    // (no memory for the line) would end the process, so the line is lost
    // instead.
    try {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        (void)post_console_line("internal error: " + what, platform::StandardStream::err);
    } catch (...) {
    }
}

}  // namespace pelmora
