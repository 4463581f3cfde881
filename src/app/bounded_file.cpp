// The bounded whole-file read (bounded_file.hpp).
#include "app/bounded_file.hpp"

#include <cerrno>
#include <cstdio>

namespace pelmora {

BoundedRead read_bounded_file(const std::filesystem::path& file, std::size_t max_bytes)
{
    // A failure that left no errno behind is still one.
    auto last_errno = [] { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); };
    // errno is cleared first so that last_errno reports this fopen's failure and not an older one;
    // when fopen sets none, EIO stands in.
    errno = 0;
    std::FILE* stream = std::fopen(file.string().c_str(), "rb");
    if (stream == nullptr) return {.error = last_errno()};
    std::string bytes;
    char chunk[16384];
    for (;;) {
        errno = 0;
        std::size_t n = std::fread(chunk, 1, sizeof chunk, stream);
        bytes.append(chunk, n);
        // Checked after every chunk, so at most max_bytes plus one 16384-byte chunk is ever held;
        // a file of exactly max_bytes is accepted.
        if (bytes.size() > max_bytes) {
            std::fclose(stream);
            return {.too_large = true};
        }
        if (n < sizeof chunk) break;
    }
    // A short read means either end of file or an error, and only ferror tells them apart. errno
    // is taken before fclose can change it.
    const bool failed = std::ferror(stream) != 0;
    const std::error_code error = last_errno();
    std::fclose(stream);
    if (failed) return {.error = error};
    return {.bytes = std::move(bytes)};
}

}  // namespace pelmora
