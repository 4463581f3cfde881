// The console line for a Host refusal: its text in both languages, and at
// most one a minute for each name, in bounded memory.
#include <gtest/gtest.h>

#include <string>

#include "web/refused_host_notice.hpp"

namespace pelmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RefusedHostNotice, LineInTheBannersLanguage)
{
    struct Case {
        const char* name;
        std::vector<std::string> allowed_hosts;
        ConsoleLanguage language;
        const char* expected;
    };
    const Case cases[] = {
        {"english",
         {},
         ConsoleLanguage::english,
         "WebSocket refused for the host name mypc.fritz.box; to allow it, put this line in config.toml: "
         "allowed_hosts = [\"mypc.fritz.box\"]"},
        {"chinese",
         {},
         ConsoleLanguage::chinese,
         "已拒绝主机名 mypc.fritz.box 的 WebSocket 连接; 如需允许, 请在 config.toml 中写入: "
         "allowed_hosts = [\"mypc.fritz.box\"]"},
        // The names already there stay, written as TOML reads them back.
        {"beside_those_configured",
         {"vnc.example.org", "a\"b\\c\td"},
         ConsoleLanguage::english,
         "WebSocket refused for the host name mypc.fritz.box; to allow it, put this line in config.toml: "
         "allowed_hosts = [\"vnc.example.org\", \"a\\\"b\\\\c\\u0009d\", \"mypc.fritz.box\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refused_host_line("mypc.fritz.box", c.allowed_hosts, c.language), c.expected);
    }
}

TEST(RefusedHostNotice, OncePerNameAMinute)
{
    RefusedHostNotices notices;
    const Clock::time_point start = Clock::now();
    struct Step {
        const char* name;
        Clock::duration at;
        bool due;
    };
    const Step steps[] = {
        {"a.example", 0s, true},  {"a.example", 1s, false},   {"b.example", 2s, true},  {"a.example", 59s, false},
        {"a.example", 60s, true}, {"a.example", 119s, false}, {"b.example", 62s, true}, {"a.example", 120s, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " at " + std::to_string(step.at / 1s) + " s");
        EXPECT_EQ(refused_host_notice_due(notices, step.name, start + step.at), step.due);
    }
}

TEST(RefusedHostNotice, MadeUpNamesCannotGrowTheTable)
{
    RefusedHostNotices notices;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < REFUSED_HOST_NAMES_KEPT; ++i) {
        // Built by appending: g++ 12 warns (a false -Wrestrict) on "n" + std::string.
        std::string name = "n";
        name.append(std::to_string(i)).append(".example");
        ASSERT_TRUE(refused_host_notice_due(notices, name, start));
    }
    // Full of names told this minute: a new one is not told, nor kept.
    EXPECT_FALSE(refused_host_notice_due(notices, "new.example", start + 30s));
    EXPECT_EQ(notices.last_told.size(), REFUSED_HOST_NAMES_KEPT);
    // A minute on, the old ones make room.
    EXPECT_TRUE(refused_host_notice_due(notices, "new.example", start + 60s));
    EXPECT_EQ(notices.last_told.size(), 1u);
}

}  // namespace
}  // namespace pelmora
