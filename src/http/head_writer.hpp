// What every answer's head is written with: its fixed buffer, and the two
// sinks the same code runs on, one that measures a head (at compile time,
// for the worst case, against the buffer) and one that fills the buffer (at
// run time). A response (response.hpp) and an upgrade (upgrade.hpp) each
// lay out their own head with these.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace pelmora {

// Room for the longest head any answer can have; response.cpp and
// upgrade.cpp check their longest against it at compile time.
inline constexpr std::size_t MAX_RESPONSE_HEAD = 1024;
using ResponseHead = std::array<char, MAX_RESPONSE_HEAD>;

struct HeadMeasure {
    std::size_t size = 0;
    constexpr void put(std::string_view text) { size += text.size(); }
};

// Unchecked: what is put is bounded by the compile-time measure.
struct HeadCopy {
    ResponseHead& out;
    std::size_t size = 0;
    void put(std::string_view text)
    {
        std::memcpy(out.data() + size, text.data(), text.size());
        size += text.size();
    }
};

template <class Sink>
constexpr void put_number(Sink& out, std::size_t value)
{
    char digits[20] = {};  // enough for any 64-bit value
    std::size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.put(std::string_view(digits + n, sizeof digits - n));
}

template <class Sink>
constexpr void put_header(Sink& out, std::string_view name, std::string_view value)
{
    out.put(name);
    out.put(": ");
    out.put(value);
    out.put("\r\n");
}

// Stands in, when a head is measured, for a value of up to 512 bytes; only
// its size counts (a larger one is no constant expression, so it stops the
// build).
inline constexpr char HEAD_FILLER[512] = {};

constexpr std::string_view head_filler(std::size_t size)
{
    return std::string_view(HEAD_FILLER, size);
}

}  // namespace pelmora
