// What AES-128-GCM costs this machine's CPU, measured by `openssl speed`:
// the yardstick of the TLS lanes' relay CPU per GiB.
#pragma once

#include <string>

#include "figures.hpp"

namespace bench {

// One second of `openssl speed -evp aes-128-gcm` on 16 KiB blocks, in CPU
// user time of one core; its output is kept in `log_dir`. Never throws: an
// openssl that cannot be run or read gives a run with `problem` set.
CipherRun aes_gcm_speed(const std::string& openssl, const std::string& log_dir);

}  // namespace bench
