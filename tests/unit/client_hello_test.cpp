// The ClientHello's size rule at its edges: what is taken whole, what is
// waited for, and what is refused from its headers before the rest comes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client_hello.hpp"
#include "tls_client.hpp"

namespace pelmora {
namespace {

// Builds a TLS record: content type (22, handshake, by default), the version's major byte, minor
// 1, then the payload length as two big-endian bytes; a 1804-byte payload gets length bytes 07 0C.
std::string record(std::string_view payload, unsigned char type = 22, unsigned char major = 3)
{
    std::string r{static_cast<char>(type), static_cast<char>(major), 1, static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size() & 0xff)};
    return r + std::string(payload);
}

// A handshake message of type `type` with a body of `body` bytes.
std::string message(std::size_t body, unsigned char type = 1)
{
    // The type byte, then the body length in three big-endian bytes, then the body; message(1800)
    // is 1804 bytes with length bytes 00 07 08.
    return std::string{static_cast<char>(type), static_cast<char>(body >> 16), static_cast<char>(body >> 8 & 0xff),
                       static_cast<char>(body & 0xff)} +
           std::string(body, 'h');
}

// `payload` in records of at most `size` bytes each.
std::string in_records(std::string_view payload, std::size_t size)
{
    std::string out;
    // The last record takes what is left: the 16388-byte largest message in 16384-byte records
    // gives one full record and one of 4 bytes.
    for (std::size_t at = 0; at < payload.size(); at += size) out += record(payload.substr(at, size));
    return out;
}

TEST(ClientHello, SizeRuleAtItsEdges)
{
    const std::string largest = message(MAX_CLIENT_HELLO);  // 16 KiB + 4: two records
    struct Case {
        const char* what;
        std::string bytes;
        HelloProgress expected;
    };
    // A 1800-byte body makes a 1809-byte record, so cutting at 1808 drops only its last byte; the
    // largest hello is 16398 bytes, and cutting at 16394 keeps the second record's 5-byte header
    // but none of its payload. The refused oversize cases carry only the 9 header bytes, so
    // refusal must come from the declared lengths alone. Split at 2 bytes, 3004 bytes make 1502
    // records; at 1 byte, 3504 bytes make 3504.
    const std::vector<Case> cases = {
        {"nothing yet", "", HelloProgress::incomplete},
        {"the first byte alone", "\x16", HelloProgress::incomplete},
        {"a record header, no payload yet", record(message(500)).substr(0, 5), HelloProgress::incomplete},
        {"the message header cut after two bytes", record(message(500)).substr(0, 7), HelloProgress::incomplete},
        {"a browser's 1.8 KB hello, all but its last byte", record(message(1800)).substr(0, 1808),
         HelloProgress::incomplete},
        {"a browser's 1.8 KB hello", record(message(1800)), HelloProgress::complete},
        {"bytes after the hello are the handshake's", record(message(512)) + record("x", 21), HelloProgress::complete},
        {"the largest body, in two records", in_records(largest, 16384), HelloProgress::complete},
        {"the largest body, its last record cut", in_records(largest, 16384).substr(0, 16394),
         HelloProgress::incomplete},
        {"one byte over the largest body, from its header alone", record(message(MAX_CLIENT_HELLO + 1).substr(0, 4)),
         HelloProgress::refused},
        {"a 131 KB hello, from its first nine bytes", record(message(131'000).substr(0, 4)), HelloProgress::refused},
        {"the message header split over two records",
         record(message(300).substr(0, 2)) + record(message(300).substr(2)), HelloProgress::complete},
        {"a hello in 2-byte records, within the records' bound", in_records(message(3000), 2), HelloProgress::complete},
        {"a hello in 1-byte records, past the records' bound", in_records(message(3500), 1), HelloProgress::refused},
        {"a record of 16 KiB + 1", record(std::string(16385, 'h')).substr(0, 9), HelloProgress::refused},
        {"an empty handshake record", record(""), HelloProgress::refused},
        {"not a ClientHello (a ServerHello)", record(message(100, 2)), HelloProgress::refused},
        {"an alert record first", record("\x02\x28", 21), HelloProgress::refused},
        {"application data in between", record(message(300).substr(0, 100)) + record("x", 23), HelloProgress::refused},
        {"not TLS's version byte", record(message(100), 22, 2), HelloProgress::refused},
    };
    // The case's description is printed with any failure.
    for (const Case& c : cases) EXPECT_EQ(scan_client_hello(c.bytes), c.expected) << c.what;
}

// OpenSSL's own hello is taken, and no part of it is taken for all of it.
TEST(ClientHello, OpenSslsHelloIsCompleteOnlyWhole)
{
    const std::string hello = test::client_hello();
    ASSERT_GT(hello.size(), 100u);
    EXPECT_EQ(scan_client_hello(hello), HelloProgress::complete);
    // Every proper prefix, the empty one included, must read as incomplete; the cut is printed and
    // the first failure ends the test.
    for (std::size_t cut = 0; cut < hello.size(); ++cut) {
        ASSERT_EQ(scan_client_hello(std::string_view(hello).substr(0, cut)), HelloProgress::incomplete) << cut;
    }
}

}  // namespace
}  // namespace pelmora
