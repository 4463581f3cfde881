// A small file read whole, with a bound: the configuration and the PEM
// files are a few KiB, and a file far beyond its bound is no such file, so
// it is refused before it can cost its size in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace pelmora {

struct BoundedRead {
    std::optional<std::string> bytes{};  // all of the file; none on a failure
    bool too_large = false;              // it holds more than the bound
    std::error_code error{};             // it cannot be opened or read
};

BoundedRead read_bounded_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace pelmora
