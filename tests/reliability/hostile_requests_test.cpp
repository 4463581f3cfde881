// Requests that are legal but built to hit the edges of the HTTP layer's own
// storage. Beast keeps a field's name and value lengths in 16 bits: a field
// below that is served, a longer one is answered 431 (one header field too
// large) and the connection closed, never dropped in silence.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "probe.hpp"

namespace pelmora::test {
namespace {

TEST(HostileRequests, OverlongHeaderFieldsGetAnAnswer)
{
    TempDir dir;
    FakeVncServer vnc;
    std::uint16_t port = free_port();
    dir.write("config.toml", config_text(port, vnc.address()));
    Process pelmora = start_serving(dir.path, port);
    ASSERT_EQ(http_exchange(port, "GET /defaults.json HTTP/1.1\r\nHost: x\r\n\r\n")->status, 200);
    const std::size_t descriptors = settled_descriptors(pelmora.pid);

    // Beast keeps a field's name and value lengths in 16 bits; the lines
    // around 65,535 bytes are where that shows.
    struct {
        const char* name;
        std::string header_line;
        int status;
    } cases[] = {
        {"value of 60,000 bytes", "X-Long: " + std::string(60'000, 'v'), 200},
        {"value of 65,534 bytes", "X-Long: " + std::string(65'534, 'v'), 431},
        {"value of 200,000 bytes", "Cookie: " + std::string(200'000, 'c'), 431},
        {"name of 70,000 bytes", std::string(70'000, 'N') + ": v", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(port);
        connection.send("GET /defaults.json HTTP/1.1\r\nHost: x\r\n" + c.header_line + "\r\n\r\n");
        auto reply = read_response(connection);
        if (!reply) {
            ADD_FAILURE() << "no answer at all: the connection was dropped in silence";
            continue;
        }
        EXPECT_EQ(reply->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(reply->body, "{}\n");
        } else {
            EXPECT_TRUE(connection.closed_without_data());
        }
    }

    EXPECT_EQ(http_exchange(port, "GET /mandatory.json HTTP/1.1\r\nHost: x\r\n\r\n")->status, 200);
    EXPECT_EQ(settled_descriptors(pelmora.pid), descriptors);
    EXPECT_FALSE(pelmora.wait(0ms).has_value()) << "pelmora ended";
}

}  // namespace
}  // namespace pelmora::test
