// Start-up with a config.toml that cannot be used: whatever its size or
// content, pelmora ends with status 101 and the right message, and the
// memory it took on the way stays near the size of the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

#include "harness.hpp"
#include "probe.hpp"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t OVERSIZED = 100 * MiB;
constexpr unsigned NOBODY = 65534;

// Writes `size` bytes made of `head`, then `line` repeated, then `tail`.
void write_file(const fs::path& path, std::string_view head, std::string_view line, std::string_view tail,
                std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::string block;
    while (block.size() < MiB) block += line;
    std::size_t left = size - head.size() - tail.size();
    while (left > 0) {
        std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << tail;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

const std::string FOUR_KEYS = "web_port = 6080\nvnc_server_addr = \"127.0.0.1:5900\"\nauto_open_browser = false\n";

struct Unusable {
    const char* name;
    std::function<void(const fs::path& file)> make;
    const char* report_start;
    bool needs_permissions = false;  // the file exists but may not be read by the program's user
};

const Unusable CASES[] = {
    {"directory", [](const fs::path& f) { fs::create_directory(f); }, "Failed to read config: "},
    {"unreadable",
     [](const fs::path& f) {
         std::ofstream(f) << FOUR_KEYS << "vnc_password = \"\"\nlanguage = \"en\"\n";
         fs::permissions(f, fs::perms::none);
     },
     "Failed to read config: Permission denied (os error 13)", true},
    {"invalid_toml", [](const fs::path& f) { std::ofstream(f) << "web_port = = 6080\n[[\n"; }, "Config format error: "},
    // toml++ 3.3.0 reaches __builtin_unreachable when it looks for blanks and
    // meets U+FEFB or U+00E9; the program must still refuse the text plainly.
    {"code_point_toml_mishandles", [](const fs::path& f) { std::ofstream(f) << "\xEF\xBB\xBBweb_port = 1\n"; },
     "Config format error: "},
    {"code_point_toml_mishandles_after_keys",
     [](const fs::path& f) { std::ofstream(f) << FOUR_KEYS << "\xC3\xA9 = 1\n"; }, "Config format error: "},
    {"oversized_comments",
     [](const fs::path& f) { write_file(f, "", "# " + std::string(77, 'x') + "\n", "", OVERSIZED); },
     "Failed to read config: config.toml is larger than 1 MiB"},
    {"oversized_not_utf8_at_the_end",
     [](const fs::path& f) { write_file(f, "", "# " + std::string(77, 'x') + "\n", "\xFF\n", OVERSIZED); },
     "Failed to read config: config.toml is larger than 1 MiB"},
    {"oversized_syntax_error_at_the_start", [](const fs::path& f) { write_file(f, "", "= ", "", OVERSIZED); },
     "Failed to read config: config.toml is larger than 1 MiB"},
    {"oversized_password_and_no_language",
     [](const fs::path& f) { write_file(f, FOUR_KEYS + "vnc_password = \"", "p", "\"\n", OVERSIZED); },
     "Failed to read config: config.toml is larger than 1 MiB"},
};

// Peak memory allowed for reading a file of `size` bytes: what the program
// needs for an empty file and a TOML error report, plus about the file once
// (half as much again for the allocator's rounding).
std::size_t allowed_kib(std::size_t baseline_kib, std::size_t size)
{
    return baseline_kib + 2048 + static_cast<std::size_t>(1.5 * static_cast<double>(size) / 1024.0);
}

TEST(StartupWithUnusableConfig, EndsWith101AndItsMessageWithinAboutTheFilesMemory)
{
    std::optional<unsigned> user = ::geteuid() == 0 ? std::optional<unsigned>(NOBODY) : std::nullopt;

    TempDir empty_dir;
    empty_dir.write("config.toml", "");
    Finished empty = run_to_end(empty_dir.path, 30s);
    ASSERT_EQ(empty.exit_status, 101) << empty.err;
    const std::size_t baseline = empty.max_resident_kib;
    std::printf("[ figures  ] empty config.toml: exit 101, peak %zu KiB\n", baseline);

    for (const Unusable& c : CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = dir.path / "config.toml";
        c.make(file);
        std::size_t size = fs::is_regular_file(file) ? fs::file_size(file) : 0;
        auto written = fs::last_write_time(file);

        // Root reads every file; the unreadable case runs the program as nobody.
        Finished run = run_to_end(dir.path, 180s, c.needs_permissions ? user : std::nullopt);
        ASSERT_TRUE(run.exit_status.has_value()) << "still running after 180 s";
        EXPECT_EQ(*run.exit_status, 101) << run.err;
        EXPECT_TRUE(run.err.starts_with(c.report_start)) << run.err.substr(0, 300);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 300);
        EXPECT_EQ(run.out, "") << "nothing is printed before the config is loaded";
        // AddressSanitizer keeps every freed block in quarantine, so each
        // buffer a growing string left behind still counts; there the
        // figures are printed but not held to the bound.
        if (!built_with_asan() && !built_with_tsan()) {
            EXPECT_LE(run.max_resident_kib, allowed_kib(baseline, size))
                << "peak " << run.max_resident_kib << " KiB for a file of " << size / 1024 << " KiB";
        }
        std::error_code ignored;
        fs::permissions(file, fs::perms::owner_all, ignored);
        EXPECT_EQ(fs::last_write_time(file), written) << "the file is left alone";
        if (size > 0) {
            EXPECT_EQ(fs::file_size(file), size);
        }
        std::printf("[ figures  ] %s: %zu KiB file, exit %d, peak %zu KiB", c.name, size / 1024,
                    run.exit_status.value_or(-1), run.max_resident_kib);
        if (size >= MiB) {
            double over = static_cast<double>(run.max_resident_kib - std::min(run.max_resident_kib, baseline));
            std::printf(" (%.2f x the file over the empty run)", over / (static_cast<double>(size) / 1024.0));
        }
        std::printf("\n");
    }
}

}  // namespace
}  // namespace pelmora::test
