// A file read whole, byte for byte, for the tests and the bench: pelmora's
// console logs, the noVNC tree's files, /proc readings.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pelmora::test {

// Empty when the file is not there or cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace pelmora::test
