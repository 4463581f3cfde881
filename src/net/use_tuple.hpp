// The completion token for errors as values: a coroutine awaits an operation
// and gets its error code (and results) back as a tuple instead of a throw.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace pelmora
