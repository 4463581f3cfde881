/*
 * Gives the request-head and keep-alive idle time limits their values: 30 and 120 seconds unless
 * the build defines the macros.
 */
#include "http_limits.hpp"

#ifndef PELMORA_REQUEST_HEAD_SECONDS
#define PELMORA_REQUEST_HEAD_SECONDS 30
#endif
#ifndef PELMORA_KEEP_ALIVE_IDLE_SECONDS
#define PELMORA_KEEP_ALIVE_IDLE_SECONDS 120
#endif

namespace pelmora {

const std::chrono::seconds REQUEST_HEAD_TIME_LIMIT{PELMORA_REQUEST_HEAD_SECONDS};
const std::chrono::seconds KEEP_ALIVE_IDLE_LIMIT{PELMORA_KEEP_ALIVE_IDLE_SECONDS};

}  // namespace pelmora
