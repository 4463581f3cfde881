// The report of a task's escaped exception (task_failure.hpp).
#include "net/task_failure.hpp"

#include <string>

#include "net/console_writer.hpp"

namespace pelmora {

void report_task_failure(std::exception_ptr failure)
{
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    (void)post_console_line("internal error: " + what, platform::StandardStream::err);
}

}  // namespace pelmora
