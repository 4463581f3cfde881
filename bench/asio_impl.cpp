// Asio (its TLS streams too) and Beast compiled once for the tool instead of
// in every unit.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
