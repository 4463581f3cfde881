// The text of request headers: a header's first value, and the first entry
// of a list that proxies append to.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "text/ascii.hpp"

namespace pelmora {

// The value of the first header line called `name` (ASCII case ignored), as
// received; nullopt when there is none. A repeated header is not joined.
inline std::optional<std::string_view> first_value(const boost::beast::http::fields& headers, std::string_view name)
{
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

inline std::optional<std::string_view> first_value(const boost::beast::http::fields& headers,
                                                   boost::beast::http::field name)
{
    auto text = boost::beast::http::to_string(name);
    return first_value(headers, std::string_view(text.data(), text.size()));
}

// The first entry of a comma-separated list, blanks around it removed.
// Proxies append to such lists (X-Forwarded-Host, X-Forwarded-Proto) as a
// request passes them; the first entry is what the browser used.
constexpr std::string_view first_list_entry(std::string_view list)
{
    return trim_blanks(list.substr(0, list.find(',')));
}

}  // namespace pelmora
