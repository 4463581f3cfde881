// A folder of a test's own (temp_dir.hpp).
#include "temp_dir.hpp"

#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "file_contents.hpp"

namespace pelmora::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // Seeded once and shared by every TempDir; the pid and a random number keep the names of
    // parallel test processes apart.
    static std::mt19937_64 random{std::random_device{}()};
    path = fs::temp_directory_path() / ("pelmora-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(path);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Owner rights come back first, so a test that took them away does not stop the removal;
    // errors go to `ignored` instead of throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

void TempDir::write(const std::string& name, std::string_view bytes) const
{
    std::ofstream out(path / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + (path / name).string());
}

std::string TempDir::read(const std::string& name) const
{
    return read_file(path / name);
}

}  // namespace pelmora::test
