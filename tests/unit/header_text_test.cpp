// The text of request headers: the first value of a header, and the first
// entry of a list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>

#include "http/header_text.hpp"

namespace pelmora {
namespace {

namespace http = boost::beast::http;

// first_value finds a name in any case and returns the first line's value, so of the two
// X-Forwarded-Host lines it returns the first. A header that is present but empty gives an empty
// view, and an absent one gives nullopt; a field enum and a string name find the same line.
TEST(HeaderText, FirstValueOfARepeatedOrEmptyHeader)
{
    http::request_header<> request;
    request.insert("X-Forwarded-Host", "first.example");
    request.insert("x-forwarded-host", "second.example");
    request.insert("Origin", "");

    EXPECT_EQ(first_value(request, "X-FORWARDED-HOST"), std::optional<std::string_view>("first.example"));
    EXPECT_EQ(first_value(request, http::field::origin), std::optional<std::string_view>(""));
    EXPECT_EQ(first_value(request, "Origin"), std::optional<std::string_view>(""));
    EXPECT_EQ(first_value(request, http::field::host), std::nullopt);
}

TEST(HeaderText, FirstEntryOfAList)
{
    // first_list_entry keeps what comes before the first comma, with spaces and tabs cut from both
    // ends and case kept. An empty first entry gives "" even when a later one is not empty, and
    // text without a comma comes back whole.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"vnc.example.org", "vnc.example.org"},
        {" vnc.example.org:443 , inner.internal", "vnc.example.org:443"},
        {"\tHTTPS\t,http", "HTTPS"},
        {" , vnc.example.org", ""},
        {"", ""},
    };
    for (const auto& [list, first] : cases) EXPECT_EQ(first_list_entry(list), first) << list;
}

}  // namespace
}  // namespace pelmora
