// The TLS context new connections are made with, behind one holder that all
// of them share: a certificate made anew or read again while pelmora runs is
// put in the holder, and every connection accepted from then on takes the
// new context, while those already running keep theirs (OpenSSL counts the
// references an SSL object holds to its SSL_CTX, so an old context lives as
// long as its last connection). Read once per TLS connection, never per byte.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ssl/context.hpp>

namespace pelmora {

struct TlsContextHolder {
    std::atomic<std::shared_ptr<boost::asio::ssl::context>> current;
};

// None when https is off.
using SharedTlsContext = std::shared_ptr<TlsContextHolder>;

inline SharedTlsContext hold_tls_context(boost::asio::ssl::context context)
{
    auto holder = std::make_shared<TlsContextHolder>();
    holder->current.store(std::make_shared<boost::asio::ssl::context>(std::move(context)));
    return holder;
}

}  // namespace pelmora
