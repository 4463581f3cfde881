// The one way the program ends on an error, at start-up or when the
// running service ends: "<message>: <description>" on standard error, exit
// status 101.
#pragma once

#include <string_view>
#include <system_error>

namespace pelmora {

inline constexpr int FATAL_EXIT_STATUS = 101;

[[noreturn]] void fatal_service_failure(std::string_view message, std::string_view description);
[[noreturn]] void fatal_service_failure(std::string_view message, const std::error_code& error);

}  // namespace pelmora
