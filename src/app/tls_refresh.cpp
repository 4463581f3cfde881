// The looks at the certificate while pelmora runs (tls_refresh.hpp).
#include "app/tls_refresh.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app_config.hpp"
#include "app/tls_certificate.hpp"
#include "app/tls_console_text.hpp"
#include "app/tls_context.hpp"
#include "net/use_tuple.hpp"
#include "platform/platform.hpp"

namespace pelmora {

namespace {

// A refusal is said once until it changes or the certificate is fine again.
void refuse_once(TlsLook& look, std::string line, std::vector<std::string>& lines)
{
    // The refusal is printed only when it differs from the last one, and it is always stored. The
    // same broken file seen on two looks prints one line; a different error prints again.
    if (line != look.last_refusal) lines.push_back(line);
    look.last_refusal = std::move(line);
}

// Puts `identity` in service; an error when OpenSSL takes it not.
std::string serve(TlsLook& look, const TlsIdentity& identity)
{
    // The holder and the remembered fields change only on success, so an identity OpenSSL rejects
    // leaves the one in service, and the later comparisons, untouched.
    TlsContextResult made = make_tls_server_context(identity);
    if (!made.context) return made.error;
    // Each connection loads `current` once at its handshake and keeps its own shared_ptr, so
    // connections already open keep the old context. Only new ones get this one.
    look.holder->current.store(std::make_shared<boost::asio::ssl::context>(std::move(*made.context)));
    look.fingerprint = identity.fingerprint;
    look.key_pem = identity.private_key_pem;
    look.not_after = identity.not_after;
    return {};
}

// A config carrying only the allowed hosts is built just to derive the machine's names for
// make_or_reuse_own_certificate.
void look_at_ours(TlsLook& look, std::chrono::system_clock::time_point now, std::vector<std::string>& lines)
{
    AppConfig names_from;
    names_from.allowed_hosts = look.allowed_hosts;
    OwnCertificateResult own = make_or_reuse_own_certificate({}, this_machine_names(names_from), now);
    if (!own.result.identity) {
        refuse_once(look, certificate_not_remade_console_line(look.language, own.result.error), lines);
        return;
    }
    // Same fingerprint: nothing new to serve. The refusal memory is cleared so that a later
    // failure is told again.
    if (own.result.identity->fingerprint == look.fingerprint) {
        look.last_refusal.clear();
        return;
    }
    if (auto error = serve(look, *own.result.identity); !error.empty()) {
        refuse_once(look, certificate_not_remade_console_line(look.language, error), lines);
        return;
    }
    look.last_refusal.clear();
    // A folder emptied while running gets a new authority: devices must
    // trust that one, which the line for a remade certificate would deny.
    lines.push_back(own.outcome == OwnOutcome::remade ? certificate_remade_console_line(look.language, own.reason)
                                                      : authority_added_console_line(look.language));
}

void look_at_the_users(TlsLook& look, std::chrono::system_clock::time_point now, std::vector<std::string>& lines)
{
    TlsIdentityResult loaded = load_tls_identity(look.certificate_file, look.key_file);
    if (!loaded.identity) {
        refuse_once(look, own_certificate_refused_console_line(look.language, loaded.error), lines);
    } else if (loaded.identity->fingerprint != look.fingerprint || loaded.identity->private_key_pem != look.key_pem) {
        if (auto error = serve(look, *loaded.identity); !error.empty()) {
            refuse_once(look, own_certificate_refused_console_line(look.language, error), lines);
        } else {
            look.last_refusal.clear();
            lines.push_back(own_certificate_read_again_console_line(look.language, look.certificate_file));
        }
    } else {
        look.last_refusal.clear();
    }
    // Runs after every look, refused ones included, with the not_after of the certificate in
    // service. Within the window, it repeats on every look.
    if (auto line = own_certificate_expiry_line(look, now); !line.empty()) lines.push_back(std::move(line));
}

}  // namespace

std::string own_certificate_expiry_line(const TlsLook& look, std::chrono::system_clock::time_point now)
{
    // An empty certificate_file means our own certificate, which never gets an expiry line.
    if (look.certificate_file.empty()) return {};
    return own_certificate_expiry_console_line(look.language, look.certificate_file, look.not_after, now);
}

std::vector<std::string> look_at_certificate(TlsLook& look, std::chrono::system_clock::time_point now)
{
    std::vector<std::string> lines;
    if (look.certificate_file.empty()) {
        look_at_ours(look, now, lines);
    } else {
        look_at_the_users(look, now, lines);
    }
    return lines;
}

// `look` is taken by value, so the coroutine owns the state it carries from one look to the next.
boost::asio::awaitable<void> look_at_certificate_every(TlsLook look, std::chrono::seconds interval,
                                                       std::function<std::chrono::system_clock::time_point()> clock)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // The first look comes one interval after start, not at once.
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(use_tuple);
        // A failed wait, such as a cancellation, ends the loop.
        if (ec) co_return;
        for (const auto& line : look_at_certificate(look, clock())) {
            // A console that takes no more is no reason to stop serving.
            (void)platform::write_standard(platform::StandardStream::out, line + '\n');
        }
    }
}

}  // namespace pelmora
