// An exception that escapes a connection or relay task is a bug of ours: it
// ends that task only, and leaves one line on standard error so it is seen.
#pragma once

#include <exception>

namespace pelmora {

// Queues "internal error: <what>" for standard error (through the console
// writer, so a stalled console holds up nothing).
void report_task_failure(std::exception_ptr failure) noexcept;

// Completion handler for detached tasks: reports a failure, ignores success.
struct ReportTaskFailure {
    void operator()(std::exception_ptr failure) const noexcept
    {
        if (failure) report_task_failure(failure);
    }
};

}  // namespace pelmora
