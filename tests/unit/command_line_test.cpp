// What the command line asks for, and the noVNC version read from the
// package.json that the bundle carries.
#include <gtest/gtest.h>

#include <vector>

#include "app/command_line.hpp"
#include "novnc_tree.hpp"

namespace pelmora {
namespace {

TEST(CommandLine, Table)
{
    struct Case {
        std::vector<const char*> arguments;
        CommandLine expected;
    };
    // Only no arguments, or a single exact lower-case "--help", "-h" or "--version", is
    // recognised; a case change, a bare word, an empty string, "--" or a second argument all give
    // unknown.
    const Case cases[] = {
        {{}, CommandLine::serve},
        {{"--help"}, CommandLine::help},
        {{"-h"}, CommandLine::help},
        {{"--version"}, CommandLine::version},
        {{"-v"}, CommandLine::unknown},
        {{"--Help"}, CommandLine::unknown},
        {{"help"}, CommandLine::unknown},
        {{""}, CommandLine::unknown},
        {{"--"}, CommandLine::unknown},
        {{"--help", "--version"}, CommandLine::unknown},
        {{"--version", "extra"}, CommandLine::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
        EXPECT_EQ(read_command_line(c.arguments), c.expected) << c.arguments.size() << " arguments";
    }
}

TEST(CommandLine, PackageJsonVersion)
{
    struct Case {
        const char* json;
        const char* expected;
    };
    // Only the top-level "version" string is read: the one nested under dependencies is passed
    // over, blanks and line breaks around the colon are allowed, and a number or an unterminated
    // string gives an empty result.
    const Case cases[] = {
        {R"({"name": "@novnc/novnc", "version": "1.6.0", "dependencies": {"x": {"version": "9"}}})", "1.6.0"},
        {"{\n  \"version\"\t:\n \"1.5.0-beta\"\n}", "1.5.0-beta"},
        {R"({"name": "x"})", ""},
        {R"({"version": 1})", ""},
        {R"({"version": "1.6)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(package_json_version(c.json), c.expected);
    }
}

TEST(CommandLine, VersionNamesTheNoVncItCarries)
{
    const std::string text = version_text();
    const std::string novnc = package_json_version(test::novnc_tree_file("package.json"));
    // Stops here if the bundled package.json yields no version, so the text is never checked
    // against an empty one.
    ASSERT_FALSE(novnc.empty());
    EXPECT_EQ(text, "pelmora 0.1.0\nnoVNC " + novnc + "\n");
}

}  // namespace
}  // namespace pelmora
