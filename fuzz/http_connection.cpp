// The whole HTTP/1 conversation of one connection, fed arbitrary bytes
// through an in-memory stream: it must end by itself once the peer has said
// everything, and whatever it wrote must be a run of well-formed responses.
//
// Input layout: byte 0 sets how many bytes one read returns, byte 1 how many
// the first write takes, byte 2 after how many stream operations the stream
// fails (0: never). The rest is what the peer sends, after which it closes
// its side. In it, "\xFE\xFF" N C stands for 2 to the power of N % 20
// copies of the byte C (1 to 524,288), so the fuzzer can reach the limits of
// a request head with short inputs, while most expansions stay small (one of
// hundreds of KiB makes a run take milliseconds).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/conversation_impl.hpp"
#include "text/ascii.hpp"
#include "web/routes.hpp"
#include "websocket/origin_policy.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

[[noreturn]] void broken(const char* what, std::string_view output)
{
    std::fprintf(stderr, "invariant broken: %s\n  output (%zu bytes): ", what, output.size());
    for (unsigned char c : output.substr(0, 600))
        std::fprintf(stderr, c == '\n' || (c >= 0x20 && c < 0x7F) ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Byte 0 or 1 as a count of bytes: 1 to 127, or 97 times that with the high
// bit; 0 (and 128) for no limit.
std::size_t step_size(std::uint8_t b)
{
    if ((b & 0x7F) == 0) return std::numeric_limits<std::size_t>::max();
    return (b & 0x7F) * ((b & 0x80) ? 97u : 1u);
}

// Small steps find the bugs of partial reads and writes; over long inputs and
// answers they only make a run slow (a run of 1-byte writes of a 100 KB file
// takes milliseconds). So a read takes at least a 64th of the input, and each
// write half as much again as the one before, up to no limit.
std::size_t grown(std::size_t step)
{
    return step > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max()
                                                              : step + step / 2 + 1;
}

std::string expanded(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        if (in.substr(i, 2) == "\xFE\xFF" && i + 3 < in.size()) {
            out.append(std::size_t{1} << (static_cast<unsigned char>(in[i + 2]) % 20), in[i + 3]);
            i += 4;
        } else {
            out.push_back(in[i++]);
        }
    }
    return out;
}

bool digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Walks the responses one by one. A body is either there in full or, for a
// HEAD request, left out; only an injected stream failure may cut the last
// one short. Returns whether the last response was a 101.
bool check_responses(std::string_view output, bool may_be_cut)
{
    bool last_was_101 = false;
    std::string_view rest = output;
    while (!rest.empty()) {
        std::size_t head_end = rest.find("\r\n\r\n");
        if (head_end == std::string_view::npos) {
            if (may_be_cut) return false;
            broken("a response head without its end", output);
        }
        std::string_view head = rest.substr(0, head_end + 2);
        rest.remove_prefix(head_end + 4);

        if (!(head.starts_with("HTTP/1.0 ") || head.starts_with("HTTP/1.1 ")) || head.size() < 14 ||
            !digits(head.substr(9, 3)) || head[12] != ' ') {
            broken("a response that does not start with an HTTP/1 status line", output);
        }
        unsigned status = std::stoi(std::string(head.substr(9, 3)));
        switch (status) {
        case 101:
        case 200:
        case 400:
        case 403:
        case 404:
        case 405:
        case 414:
        case 426:
        case 431: break;
        default: broken("a status the server never gives", output);
        }

        std::optional<std::size_t> length;
        bool dated = false;
        std::string_view lines = head.substr(head.find("\r\n") + 2);
        while (!lines.empty()) {
            std::string_view line = lines.substr(0, lines.find("\r\n"));
            lines.remove_prefix(line.size() + 2);
            std::size_t colon = line.find(": ");
            if (colon == std::string_view::npos || colon == 0) broken("a malformed response header line", output);
            std::string name = pelmora::ascii_lowered(line.substr(0, colon));
            std::string_view value = line.substr(colon + 2);
            if (name == "content-length") {
                if (!digits(value) || length) broken("a bad or repeated Content-Length", output);
                length = std::stoul(std::string(value));
            }
            dated |= name == "date";
        }
        if (!dated) broken("a response without Date", output);
        if (!length && status != 101) broken("a response without Content-Length", output);

        last_was_101 = status == 101;
        std::size_t body = length.value_or(0);
        if (body == 0 || rest.empty() || rest.starts_with("HTTP/1.")) continue;  // none, or a HEAD answer
        if (rest.size() < body) {
            if (may_be_cut) return false;
            broken("a response body shorter than its Content-Length", output);
        }
        rest.remove_prefix(body);
    }
    return last_was_101;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    const std::size_t fail_after = data[2];
    std::string input = expanded(std::string_view(reinterpret_cast<const char*>(data + 3), size - 3));
    const std::size_t read_size = std::max(step_size(data[0]), input.size() / 64);
    std::size_t write_size = step_size(data[1]);

    static const auto handler = std::make_shared<const pelmora::RequestHandler>(
        pelmora::build_router(pelmora::RouterRules{.origins = pelmora::make_origin_policy({})}));

    asio::io_context context;
    beast::test::fail_count failures(fail_after == 0 ? std::numeric_limits<std::size_t>::max() : fail_after);
    beast::test::stream server(context, failures);
    beast::test::stream peer(context);
    server.connect(peer);
    server.read_size(read_size);
    server.write_size(write_size);
    server.append(input);
    server.close_remote();  // the peer has said everything

    pelmora::ReadBuffer buffer;
    std::optional<pelmora::ConnectionEnd> end;
    pelmora::ConversationDeadline deadline;  // nobody watches it here
    asio::co_spawn(context,
                   pelmora::converse(server, buffer, handler, pelmora::ConnectionFacts{.peer_loopback = true},
                                     pelmora::HttpTimeLimits{}, deadline),
                   [&end](std::exception_ptr failure, pelmora::ConnectionEnd result) {
                       if (!failure) {
                           end = result;
                           return;
                       }
                       try {
                           std::rethrow_exception(failure);
                       } catch (const std::exception& error) {
                           std::fprintf(stderr, "the conversation threw: %s\n", error.what());
                       }
                       std::abort();
                   });
    for (std::size_t writes = 0; context.run_one() != 0;) {
        if (server.nwrite() == writes) continue;
        writes = server.nwrite();
        write_size = grown(write_size);
        server.write_size(write_size);
    }

    std::string output(peer.str());
    // Nothing is left to arrive, so a conversation that has not ended waits forever.
    if (!end) broken("the conversation did not end after the peer closed", output);
    // Only an injected stream failure may cut the output short, even inside its first status line.
    bool may_be_cut = fail_after != 0;
    constexpr std::string_view STATUS_START = "HTTP/1.";
    if (!output.empty() && !output.starts_with(STATUS_START) && !(may_be_cut && STATUS_START.starts_with(output))) {
        broken("output that is not an HTTP/1 response", output);
    }

    bool ended_with_101 = check_responses(output, may_be_cut);
    switch (end->kind) {
    case pelmora::ConnectionEnd::upgrade:
        if (!ended_with_101) broken("an upgrade whose last response is not a complete 101", output);
        break;
    case pelmora::ConnectionEnd::close_after:
        if (output.empty()) broken("closing after an answer that was never written", output);
        [[fallthrough]];
    case pelmora::ConnectionEnd::drop:
        if (ended_with_101 && !may_be_cut) broken("a 101 was written but the connection not handed over", output);
        break;
    }
    return 0;
}
