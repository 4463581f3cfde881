// The Date header's value (RFC 9110's IMF-fixdate), formatted at most once
// a second per thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace pelmora {

// "Tue, 15 Dec 2026 22:22:30 GMT" for a count of seconds since the epoch.
std::string format_http_date(long long unix_seconds);

inline constexpr std::size_t HTTP_DATE_SIZE = 29;

// A Date value, held by value: it stays valid whatever the thread that made
// it does next.
struct HttpDate {
    std::array<char, HTTP_DATE_SIZE> text{};  // "Tue, 15 Dec 2026 22:22:30 GMT"
    std::string_view view() const { return {text.data(), text.size()}; }
};

// The current Date value, formatted at most once a second per thread.
HttpDate current_http_date();

}  // namespace pelmora
