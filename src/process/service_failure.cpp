// The fatal report and exit (service_failure.hpp).
#include "process/service_failure.hpp"

#include <cstdlib>
#include <string>

#include "platform/platform.hpp"

namespace pelmora {

void fatal_service_failure(std::string_view message, std::string_view description)
{
    std::string report;
    report.append(message).append(": ").append(description).push_back('\n');
    (void)platform::write_standard(platform::StandardStream::err, report);
    // Worker threads may be running; skip static destructors and leave at once.
    std::_Exit(FATAL_EXIT_STATUS);
}

void fatal_service_failure(std::string_view message, const std::error_code& error)
{
    fatal_service_failure(message, platform::describe_os_error(error));
}

}  // namespace pelmora
