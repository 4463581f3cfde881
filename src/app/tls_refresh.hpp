// The later looks at the certificate while pelmora runs: ours is made anew
// when the names it should carry or its end call for it, the user's own is
// read again when its files changed; either way the new one goes to new
// connections through the shared holder, and what happened is said on the
// console in one line. A certificate that cannot be had keeps the one in
// service: a look never ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/tls_context_holder.hpp"
#include "process/console_language.hpp"

namespace pelmora {

// What a look needs, and what it remembers from one look to the next.
struct TlsLook {
    SharedTlsContext holder;
    ConsoleLanguage language = ConsoleLanguage::english;
    // Ours when empty; else the user's own files as config.toml names them.
    std::string certificate_file;
    std::string key_file;
    std::vector<std::string> allowed_hosts;
    // Of the certificate in service.
    std::string fingerprint;
    std::string key_pem;
    std::chrono::system_clock::time_point not_after;
    // The last refusal said, so that a file left broken is told of once.
    std::string last_refusal;
};

// One look at `now`: the console lines it has to say (none, mostly).
std::vector<std::string> look_at_certificate(TlsLook& look, std::chrono::system_clock::time_point now);

// The start's line for the user's own certificate near or past its end,
// empty when it is not; also said by each look.
std::string own_certificate_expiry_line(const TlsLook& look, std::chrono::system_clock::time_point now);

// Looks every `interval`, on the executor it runs on, with the time `clock`
// tells, printing each line on standard output.
boost::asio::awaitable<void> look_at_certificate_every(TlsLook look, std::chrono::seconds interval,
                                                       std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace pelmora
