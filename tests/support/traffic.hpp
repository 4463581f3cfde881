// Byte streams for the load tests: every byte is a function of the stream's
// seed and its offset, so a receiver checks order and content as it goes
// without keeping what was sent.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora::test {

struct Pattern {
    std::uint64_t seed = 0;

    static std::uint64_t mix(std::uint64_t x)
    {
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }

    std::uint64_t word(std::uint64_t index) const { return mix(seed + index * 0x9E3779B97F4A7C15ull); }

    unsigned char at(std::uint64_t offset) const
    {
        return static_cast<unsigned char>(word(offset >> 3) >> ((offset & 7) * 8));
    }

    void fill(std::uint64_t offset, char* out, std::size_t n) const
    {
        std::size_t i = 0;
        std::uint64_t w = word(offset >> 3);
        while (i < n) {
            out[i] = static_cast<char>(w >> (((offset + i) & 7) * 8));
            ++i;
            if (((offset + i) & 7) == 0) w = word((offset + i) >> 3);
        }
    }

    std::string bytes(std::uint64_t offset, std::size_t n) const
    {
        std::string out(n, '\0');
        fill(offset, out.data(), n);
        return out;
    }

    // Where `data`, placed at `offset` of the stream, first differs from it;
    // npos when it does not.
    std::size_t first_mismatch(std::uint64_t offset, const char* data, std::size_t n) const
    {
        std::uint64_t w = word(offset >> 3);
        for (std::size_t i = 0; i < n;) {
            if (static_cast<unsigned char>(data[i]) != static_cast<unsigned char>(w >> (((offset + i) & 7) * 8))) {
                return i;
            }
            ++i;
            if (((offset + i) & 7) == 0) w = word((offset + i) >> 3);
        }
        return std::string::npos;
    }
};

}  // namespace pelmora::test
