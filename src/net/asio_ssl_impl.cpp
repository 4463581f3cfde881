// Asio's TLS streams, compiled once here (beside asio_impl.cpp, apart from it
// because the Windows build has no OpenSSL yet).
#include <boost/asio/ssl/impl/src.hpp>
