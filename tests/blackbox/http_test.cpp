// The HTTP service from the outside: exact status lines, headers and bytes as
// a browser (or a misbehaving client) sees them on a raw socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "expected_media_types.hpp"
#include "harness.hpp"
#include "netns.hpp"
#include "novnc_tree.hpp"
#include "proc_status.hpp"
#include "slow_peer.hpp"

namespace pelmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path& TREE = NOVNC_TREE;

constexpr std::string_view NO_UPGRADE_REFUSAL = "Connection header did not include 'upgrade'";
constexpr std::string_view NOT_GET_REFUSAL = "Request method must be `GET`";
constexpr std::size_t MAX_HEAD = 417'792;
constexpr std::size_t MAX_TARGET = 65'534;
constexpr std::size_t MAX_HEADER_LINES = 100;

// What the browser gets for a path that names a file of the client.
std::string served_file(std::string_view key)
{
    if (key == "index.html") return vnc_html();
    if (key == "defaults.json") return DEFAULTS_JSON;
    if (key == "mandatory.json") return MANDATORY_JSON;
    return novnc_tree_file(fs::path(std::string(key)));
}

// "Tue, 15 Dec 2026 22:22:30 GMT", for the current moment.
void expect_http_date(const std::string& value)
{
    std::tm parsed{};
    std::istringstream in(value);
    in.imbue(std::locale::classic());
    in >> std::get_time(&parsed, "%a, %d %b %Y %H:%M:%S GMT");
    ASSERT_FALSE(in.fail()) << "date: " << value;
    std::time_t when = ::timegm(&parsed);
    std::tm back{};
    ::gmtime_r(&when, &back);
    char canonical[64];
    std::strftime(canonical, sizeof canonical, "%a, %d %b %Y %H:%M:%S GMT", &back);
    // Round-tripping catches a wrong weekday and missing zero padding.
    EXPECT_EQ(value, canonical);
    // Far off means local time or a broken calendar, not a slow machine.
    EXPECT_LT(std::abs(static_cast<long long>(when - std::time(nullptr))), 600) << "date: " << value;
}

// Every response, whatever produced it, carries one Date and one
// Content-Length that frames the body exactly.
void expect_framing(const HttpResponse& reply, bool head_request)
{
    ASSERT_EQ(reply.count("date"), 1u) << reply.status_line;
    expect_http_date(*reply.header("date"));
    ASSERT_EQ(reply.count("content-length"), 1u) << reply.status_line;
    if (!head_request) {
        EXPECT_EQ(*reply.header("content-length"), std::to_string(reply.body.size()));
    }
}

// Nothing beyond the body's description and the connection's management:
// no caching, validators, ranges, encodings or security headers.
void expect_only_headers(const HttpResponse& reply, std::set<std::string> allowed)
{
    allowed.insert({"date", "content-length", "connection"});
    for (const auto& header : reply.headers) {
        EXPECT_TRUE(allowed.contains(header.first)) << "unexpected header: " << header.first << ": " << header.second;
    }
}

std::optional<HttpResponse> ask(Connection& connection, std::string_view request)
{
    bool head_request = request.starts_with("HEAD ");
    connection.send(request);
    auto reply = read_response(connection, head_request);
    if (!reply) {
        ADD_FAILURE() << "no complete response to: " << request.substr(0, request.find('\r'));
        return std::nullopt;
    }
    expect_framing(*reply, head_request);
    return reply;
}

std::string request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                    std::string_view version = "HTTP/1.1")
{
    std::string text;
    text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    text.append("Host: localhost\r\n").append(extra_headers).append("\r\n");
    return text;
}

std::string with_body(std::string_view method, std::string_view target, std::string_view body)
{
    return request(method, target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + std::string(body);
}

std::string chunked(std::string_view body, std::size_t piece)
{
    std::ostringstream out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::string_view chunk = body.substr(at, piece);
        out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

std::string_view before_line_end(std::string_view text)
{
    return text.substr(0, std::min(text.find('\r'), std::size_t{80}));
}

// One pelmora per test suite; every test of the suite talks to it. With
// `HttpsOn`, plain http (from this machine, so served) comes through the
// first-byte check that tells it from TLS.
template <bool HttpsOn>
class HttpServerOf : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_.emplace();
        port_ = free_port();
        // The VNC address is never dialled here: no handshake is completed.
        dir_->write("config.toml", config_text(port_, "127.0.0.1:9") + (HttpsOn ? "https = true\n" : ""));
        server_.emplace(start_serving(dir_->path, port_));
    }
    static void TearDownTestSuite()
    {
        server_.reset();
        dir_.reset();
    }
    void TearDown() override
    {
        // Whatever a client sent, the service itself must survive it.
        EXPECT_TRUE(running()) << "pelmora ended; stderr: " << errors();
    }

    static std::uint16_t port() { return port_; }
    static int pid() { return server_->pid; }
    static bool running() { return server_ && !server_->wait(std::chrono::milliseconds(0)); }
    static std::string errors() { return server_ ? server_->err() : "(not started)"; }

private:
    static inline std::optional<TempDir> dir_;
    static inline std::uint16_t port_ = 0;
    static inline std::optional<Process> server_;
};

using HttpServer = HttpServerOf<false>;
class HttpRouting : public HttpServer {};
class HttpStaticFiles : public HttpServer {};
class HttpConnection : public HttpServer {};
class HttpLimits : public HttpServer {};

// The limits of a head, the same whether https is on or off.
struct HttpsOff {
    static constexpr bool on = false;
};
struct HttpsOn {
    static constexpr bool on = true;
};
template <class Https>
class HttpHeadLimits : public HttpServerOf<Https::on> {
};
struct HttpsName {
    template <class T>
    static std::string GetName(int)
    {
        return T::on ? "HttpsOn" : "HttpsOff";
    }
};
using BothSchemeSettings = ::testing::Types<HttpsOff, HttpsOn>;
TYPED_TEST_SUITE(HttpHeadLimits, BothSchemeSettings, HttpsName);

// ---------------------------------------------------------------- routing

TEST_F(HttpRouting, ExactWebsockifyPathReachesTheWebSocketEndpoint)
{
    // A browser's address bar: no upgrade headers, so the endpoint refuses;
    // the static handler would have said 404.
    for (std::string_view target : {"/websockify", "/websockify?x=1", "/websockify?token=abc"}) {
        SCOPED_TRACE(target);
        Connection connection(port());
        auto reply = ask(connection, request("GET", target, "Accept: text/html\r\n"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply->body, NO_UPGRADE_REFUSAL);
    }
}

TEST_F(HttpRouting, LookalikePathsAreStaticFiles)
{
    Connection connection(port());
    for (std::string_view target : {"/websockify/", "/WebSockify", "/websock%69fy", "//websockify", "/websockify/x"}) {
        SCOPED_TRACE(target);
        auto reply = ask(connection, request("GET", target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
        EXPECT_EQ(reply->body, "404");
    }
}

TEST_F(HttpRouting, OtherMethodsOnWebsockifyAre405AndTheConnectionCarriesOn)
{
    const std::string requests[] = {
        with_body("POST", "/websockify", "x=1&y=2"),
        request("OPTIONS", "/websockify", "Origin: http://localhost\r\nAccess-Control-Request-Method: GET\r\n"),
        with_body("PUT", "/websockify", std::string(20000, 'p')),
        request("DELETE", "/websockify"),
        with_body("PATCH", "/websockify?x=1", "{}"),
        request("TRACE", "/websockify"),
        request("FROBNICATE", "/websockify"),
    };
    Connection connection(port());
    for (const auto& text : requests) {
        SCOPED_TRACE(before_line_end(text));
        auto reply = ask(connection, text);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status_line, "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(reply->count("allow"), 1u);
        EXPECT_EQ(reply->header("allow"), "GET,HEAD");
        EXPECT_EQ(reply->header("content-length"), "0");
        EXPECT_EQ(reply->header("content-type"), std::nullopt);
        EXPECT_EQ(reply->header("connection"), std::nullopt);
        expect_only_headers(*reply, {"allow"});

        // The next request on the same connection is read from the right place.
        auto next = ask(connection, request("GET", "/defaults.json"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(next->body, "{}\n");
    }
}

TEST_F(HttpRouting, HeadOnWebsockifyIsTheEndpointsRefusalWithoutItsBody)
{
    Connection connection(port());
    for (std::string_view target : {"/websockify", "/websockify?x=1"}) {
        SCOPED_TRACE(target);
        auto reply = ask(connection, request("HEAD", target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status_line, "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(reply->header("content-length"), std::to_string(NOT_GET_REFUSAL.size()));
        // A body left on the wire would be read as the next status line.
        auto next = ask(connection, request("GET", "/mandatory.json"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(next->body, MANDATORY_JSON);
    }
}

// ----------------------------------------------------------- static files

TEST_F(HttpStaticFiles, PathsThatNameNoFileAre404)
{
    const std::string_view targets[] = {
        "/vnc.html",  // stored as index.html only
        "/app/",         "/app",           "/app//ui.js",      "/app/./ui.js", "/app/../index.html",
        "/./index.html", "/APP/UI.JS",     "/Index.html",      "/index.html/", "/app%2Fui.js",
        "/app/ui%2Ejs",  "/index.html%00", "/nothing-here.js",
    };
    Connection connection(port());
    for (std::string_view target : targets) {
        SCOPED_TRACE(target);
        auto reply = ask(connection, request("GET", target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status_line, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(reply->body, "404");
        EXPECT_EQ(reply->header("content-type"), std::nullopt);
        expect_only_headers(*reply, {});
    }
}

TEST_F(HttpStaticFiles, FilesAreFoundWhateverTheMethodQueryOrConditionalHeaders)
{
    struct Case {
        std::string request;
        std::string_view key;
        std::string_view type;
    };
    const Case cases[] = {
        {request("GET", "/"), "index.html", "text/html"},
        {request("GET", "//"), "index.html", "text/html"},
        {request("GET", "///index.html"), "index.html", "text/html"},
        {request("GET", "/index.html?autoconnect=true&password=p%20w#x"), "index.html", "text/html"},
        {request("GET", "/?autoconnect=1"), "index.html", "text/html"},
        {request("GET", "/index.html?next=/websockify"), "index.html", "text/html"},
        {request("GET", "http://localhost:6080/app/ui.js"), "app/ui.js", "text/javascript"},
        {request("GET", "http://localhost:6080"), "index.html", "text/html"},
        {request("GET", "/app\\ui.js"), "app/ui.js", "text/javascript"},
        {request("GET", "/app/ui.js", "Range: bytes=0-9\r\n"), "app/ui.js", "text/javascript"},
        {request(
             "GET", "/app/ui.js",
             "If-None-Match: *\r\nIf-Modified-Since: Tue, 15 Dec 2099 22:22:30 GMT\r\nAccept-Encoding: gzip, br\r\n"),
         "app/ui.js", "text/javascript"},
        {with_body("POST", "/index.html", "a=b"), "index.html", "text/html"},
        {request("DELETE", "/defaults.json"), "defaults.json", "application/json"},
        {request("FROBNICATE", "/app/styles/base.css"), "app/styles/base.css", "text/css"},
        // Every valid form of Host, and an absolute-form target whose
        // authority is not the Host's (the target's counts, RFC 9112 3.2.2).
        {"GET /defaults.json HTTP/1.1\r\nHost: [::1]:6080\r\n\r\n", "defaults.json", "application/json"},
        {"GET /defaults.json HTTP/1.1\r\nHost: LOCALHOST.\r\n\r\n", "defaults.json", "application/json"},
        {"GET /defaults.json HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", "defaults.json", "application/json"},
        {"GET /defaults.json HTTP/1.1\r\nHost: my-pc_1.home.arpa\r\n\r\n", "defaults.json", "application/json"},
        {"GET /defaults.json HTTP/1.1\r\nHost:\r\n\r\n", "defaults.json", "application/json"},
        {"GET http://localhost:6080/defaults.json HTTP/1.1\r\nHost: other.example\r\n\r\n", "defaults.json",
         "application/json"},
        {"GET /defaults.json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "defaults.json", "application/json"},
    };
    Connection connection(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(before_line_end(c.request));
        auto reply = ask(connection, c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status_line.substr(9), "200 OK");
        EXPECT_EQ(reply->header("content-type"), c.type);
        EXPECT_TRUE(reply->body == served_file(c.key)) << "body of " << reply->body.size() << " bytes differs";
        if (c.type == "text/html") {
            expect_only_headers(*reply, {"content-type", "x-frame-options", "content-security-policy"});
        } else {
            expect_only_headers(*reply, {"content-type"});
        }
    }
}

// A page of another site that frames the client page gets nothing to show:
// it could lay itself over the live desktop and take the user's clicks.
// Every other file keeps exactly the headers it had.
TEST_F(HttpStaticFiles, PagesMayBeFramedOnlyByTheirOwnOrigin)
{
    struct Case {
        std::string request;
        bool page;
    };
    const Case cases[] = {
        {request("GET", "/"), true},
        {request("GET", "/index.html"), true},
        {request("GET", "/index.html?autoconnect=true&password=x"), true},
        {request("HEAD", "/index.html"), true},
        {request("GET", "/vnc_lite.html"), true},
        {request("GET", "/app/ui.js"), false},
        {request("GET", "/app/styles/base.css"), false},
        {request("GET", "/defaults.json"), false},
        {request("GET", "/vnc.html"), false},  // the 404
    };
    Connection connection(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(before_line_end(c.request));
        auto reply = ask(connection, c.request);
        ASSERT_TRUE(reply);
        if (c.page) {
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->count("x-frame-options"), 1u);
            EXPECT_EQ(reply->header("x-frame-options"), "SAMEORIGIN");
            EXPECT_EQ(reply->count("content-security-policy"), 1u);
            EXPECT_EQ(reply->header("content-security-policy"), "frame-ancestors 'self'; connect-src 'self'");
        } else {
            expect_only_headers(*reply, {"content-type"});
        }
    }
}

TEST_F(HttpStaticFiles, HeadHasTheHeadersOfGetAndNoBody)
{
    Connection connection(port());
    for (std::string_view target : {"/app/ui.js", "/", "/vnc.html", "/defaults.json"}) {
        SCOPED_TRACE(target);
        auto get = ask(connection, request("GET", target));
        auto head = ask(connection, request("HEAD", target));
        ASSERT_TRUE(get && head);
        EXPECT_EQ(head->status_line, get->status_line);
        auto without_date = [](const HttpResponse& reply) {
            auto headers = reply.headers;
            std::erase_if(headers, [](const auto& header) { return header.first == "date"; });
            return headers;
        };
        EXPECT_EQ(without_date(*head), without_date(*get));
        // Any body bytes after the HEAD head would garble this response.
        auto next = ask(connection, request("GET", "/defaults.json"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(next->body, "{}\n");
    }
}

TEST_F(HttpStaticFiles, MandatoryJsonPinsWhereThePageConnectsAndDefaultsJsonIsEmpty)
{
    // The tree's own mandatory.json pins nothing: a link could point the page
    // at any server.
    Connection connection(port());
    for (auto [target, body] :
         {std::pair{"/mandatory.json", MANDATORY_JSON}, std::pair{"/defaults.json", DEFAULTS_JSON}}) {
        SCOPED_TRACE(target);
        auto reply = ask(connection, request("GET", target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("content-type"), "application/json");
        EXPECT_EQ(reply->body, body);
    }
}

TEST_F(HttpStaticFiles, EveryFileOfTheTreeIsServedByteForByteWithItsMediaType)
{
    std::vector<std::string> files;
    std::vector<std::string> links;
    for (const auto& entry : fs::recursive_directory_iterator(TREE)) {
        std::string relative = fs::relative(entry.path(), TREE).generic_string();
        if (entry.is_symlink())
            links.push_back(relative);
        else if (entry.is_regular_file())
            files.push_back(relative);
    }
    ASSERT_GT(files.size(), 50u) << "not a noVNC tree: " << TREE;

    struct Expected {
        std::string target;
        std::string type;
        std::string body;
    };
    // The table and the tree hold the same files.
    std::vector<std::string> listed;
    for (const auto& row : TREE_MEDIA_TYPES) listed.emplace_back(row.path);
    std::sort(files.begin(), files.end());
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(files, listed) << "the tree and expected_media_types.hpp list different files";

    std::vector<Expected> expected;
    for (const auto& row : TREE_MEDIA_TYPES) {
        std::string relative(row.path);
        ASSERT_EQ(relative.find_first_of(" ?#%\\\r\n"), std::string::npos) << relative << " cannot be a plain target";
        if (relative == "vnc.html" || relative == "index.html") continue;
        if (relative == "defaults.json" || relative == "mandatory.json") continue;
        expected.push_back({"/" + relative, std::string(row.type), novnc_tree_file(relative)});
    }
    expected.push_back({"/index.html", "text/html", vnc_html()});
    expected.push_back({"/defaults.json", "application/json", "{}\n"});
    expected.push_back({"/mandatory.json", "application/json", MANDATORY_JSON});

    Connection connection(port());
    for (const auto& e : expected) {
        SCOPED_TRACE(e.target);
        auto reply = ask(connection, request("GET", e.target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("content-type"), e.type);
        EXPECT_TRUE(reply->body == e.body)
            << reply->body.size() << " bytes served, " << e.body.size() << " in the tree";
    }
    // Neither the page's own name nor a link leads anywhere.
    links.push_back("vnc.html");
    for (const auto& relative : links) {
        SCOPED_TRACE(relative);
        auto reply = ask(connection, request("GET", "/" + relative));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
    }
}

// ------------------------------------------------------------- connection

TEST_F(HttpConnection, Http2PrefaceOrVersionClosesWithoutAByte)
{
    constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string settings_frame("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one after another
    };
    const Case cases[] = {
        {"preface", {std::string(PREFACE)}},
        {"preface and first frame", {std::string(PREFACE) + settings_frame}},
        {"preface in pieces", {"PRI * HT", "TP/2.0\r\n\r\nS", "M\r\n\r\n"}},
        {"request line naming HTTP/2.0", {request("GET", "/index.html", "", "HTTP/2.0")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(port());
        for (const auto& piece : c.pieces) {
            connection.send(piece);
            // Apart, so the server's reads see the pieces one by one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(connection.closed_without_data());
    }
}

TEST_F(HttpConnection, StartThatLeavesThePrefaceIsServedAsHttp1)
{
    struct Case {
        std::vector<std::string> pieces;
        int status;
        std::string_view key;  // empty: the 404
    };
    const Case cases[] = {
        {{request("PRI", "*", "", "HTTP/1.1")}, 404, ""},
        {{request("PUT", "/index.html")}, 200, "index.html"},
        {{request("PATCH", "/index.html")}, 200, "index.html"},
        {{request("PRI", "/index.html")}, 200, "index.html"},
        // The bytes read while telling the protocols apart must not be lost.
        {{"P", "RI * HTTP/", "1.1\r\nHost: localhost\r\n\r\n"}, 404, ""},
        {{"PU", "T /app/ui.js HTTP/1.1\r\nHost: localhost\r\n\r\n"}, 200, "app/ui.js"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(before_line_end(c.pieces.front() + c.pieces.back()));
        Connection connection(port());
        for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
            connection.send(c.pieces[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        auto reply = ask(connection, c.pieces.back());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(reply->body == (c.key.empty() ? std::string("404") : served_file(c.key)));
    }
}

TEST_F(HttpConnection, PersistenceFollowsTheRequestsVersionAndConnectionHeader)
{
    struct Case {
        std::string_view version;
        std::string_view connection_header;   // sent as given
        std::optional<std::string> answered;  // connection header of the response
        bool stays_open;
    };
    const Case cases[] = {
        {"HTTP/1.1", "", std::nullopt, true},
        {"HTTP/1.1", "Connection: keep-alive\r\n", std::nullopt, true},
        {"HTTP/1.1", "Connection: close\r\n", "close", false},
        {"HTTP/1.0", "", std::nullopt, false},
        {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", true},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", "keep-alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::string(before_line_end(c.connection_header)));
        Connection connection(port());
        const std::string_view targets[] = {"/app/ui.js", "/vnc.html", "/"};
        for (std::string_view target : targets) {
            auto reply = ask(connection, request("GET", target, c.connection_header, c.version));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status_line.substr(0, 9), std::string(c.version) + " ");
            EXPECT_EQ(reply->header("connection"), c.answered);
            if (!c.stays_open) break;
        }
        if (!c.stays_open) {
            EXPECT_TRUE(connection.closed_without_data());
        }
    }
}

TEST_F(HttpConnection, PipelinedRequestsAreAnsweredInOrder)
{
    struct Step {
        std::string request;
        int status;
        std::string body;
    };
    const std::string ui = served_file("app/ui.js");
    const std::vector<Step> steps = {
        {request("GET", "/defaults.json"), 200, "{}\n"},
        {request("HEAD", "/app/ui.js"), 200, ""},
        {request("GET", "/vnc.html"), 404, "404"},
        {with_body("POST", "/websockify", "ignored"), 405, ""},
        {with_body("POST", "/mandatory.json", std::string(3000, 'b')), 200, MANDATORY_JSON},
        {request("POST", "/index.html", "Transfer-Encoding: chunked\r\n") + chunked(std::string(40000, 'c'), 4096), 200,
         served_file("index.html")},
        {request("POST", "/defaults.json", "Transfer-Encoding: chunked\r\n") +
             "5\r\nabcde\r\n0\r\nX-Trailer: dropped\r\n\r\n",
         200, "{}\n"},
        {request("GET", "/websockify"), 400, std::string(NO_UPGRADE_REFUSAL)},
        {request("GET", "/app/ui.js"), 200, ui},
    };
    std::string all;
    for (const auto& step : steps) all += step.request;
    Connection connection(port());
    connection.send(all);
    for (const auto& step : steps) {
        SCOPED_TRACE(before_line_end(step.request));
        auto reply = read_response(connection, step.request.starts_with("HEAD "));
        ASSERT_TRUE(reply);
        expect_framing(*reply, step.request.starts_with("HEAD "));
        EXPECT_EQ(reply->status, step.status);
        EXPECT_TRUE(reply->body == step.body) << reply->body.size() << " bytes";
    }
}

// Bodies are never used. One of at most 64 KiB is read and dropped and the
// connection carries on; of a larger one, nothing is read beyond what came
// with its head: it is answered at once, and the connection closed after the
// answer, rather than reading gigabytes only to drop them.
TEST_F(HttpConnection, LargeRequestBodiesAreAnsweredAtOnceThenTheConnectionCloses)
{
    constexpr std::size_t DROPPED = 64 * 1024;
    {
        SCOPED_TRACE("a body of 64 KiB, after its head");
        Connection connection(port());
        connection.send(request("POST", "/defaults.json", "Content-Length: " + std::to_string(DROPPED) + "\r\n"));
        connection.send(std::string(DROPPED, 'b'));
        auto reply = read_response(connection);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("connection"), std::nullopt);
        auto next = ask(connection, request("GET", "/mandatory.json"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, MANDATORY_JSON);
    }
    const std::string mebibyte(1 << 20, 'z');
    struct Case {
        const char* name;
        std::string sent;  // the head, and as much of the body as the client sends before it reads
    };
    const Case cases[] = {
        {"a gigabyte announced, none of it sent", request("POST", "/app/ui.js", "Content-Length: 1000000000\r\n")},
        {"one byte more than is dropped",
         request("POST", "/app/ui.js", "Content-Length: " + std::to_string(DROPPED + 1) + "\r\n")},
        {"64 MiB announced, the first MiB sent",
         request("PUT", "/app/ui.js", "Content-Length: " + std::to_string(64 << 20) + "\r\n") + mebibyte},
        {"a chunked body that goes on", request("POST", "/app/ui.js", "Transfer-Encoding: chunked\r\n") +
                                            (std::ostringstream() << std::hex << mebibyte.size() << "\r\n").str() +
                                            mebibyte},
    };
    const std::string ui = served_file("app/ui.js");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(port());
        connection.send(c.sent);
        auto reply = read_response(connection);
        ASSERT_TRUE(reply) << "no answer before the body";
        expect_framing(*reply, false);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->body == ui);
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(connection.closed_without_data());
    }
}

// The last of pipelined requests asks for the connection to be closed, and
// the client reads the answers a few KB/s while it goes on sending a few
// bytes every 100 ms (a page still busy): its window stays shut for seconds
// at a time, and what it sends is all that shows it is still there. It gets
// every byte of every answer, then the end of stream.
TEST_F(HttpConnection, CloseAfterTheAnswersDeliversEveryByteToASlowReaderStillSending)
{
    struct Case {
        const char* name;
        int requests;      // for `path`
        std::size_t rate;  // bytes a second the client reads
        bool across_veth;
        const char* path = "/core/rfb.js";  // 120 KB
        // The link's rate towards the client, across a veth link that drops
        // what overflows it: the client reads as fast as the link lets it.
        std::optional<LinkRate> link{};
        bool tls = false;
    };
    const Case cases[] = {
        {"two answers read at 16 KB/s", 2, 16'000, false},
        {"four answers read at 32 KB/s", 4, 32'000, false},
        {"across a veth link at MTU 1500: two answers read at 16 KB/s", 2, 16'000, true},
        // pelmora's system backs off its retransmissions on such a link, and
        // no acknowledgement comes for seconds while the client reads all
        // that comes.
        {"across a veth link at 32 kbit/s that drops what overflows it: one answer of 62 KB", 1, 4'000, true,
         "/app/ui.js", KBIT_32},
        {"over https, across a veth link at 32 kbit/s that drops what overflows it: one answer of 62 KB", 1, 4'000,
         true, "/app/ui.js", KBIT_32, true},
        {"across a veth link at 64 kbit/s that drops what overflows it: two answers of 62 KB", 2, 8'000, true,
         "/app/ui.js", KBIT_64},
    };
    auto run = [](const Case& c, Connection connection) {
        SCOPED_TRACE(c.name);
        const std::string expected = served_file(std::string_view(c.path).substr(1));
        std::string pipelined;
        for (int i = 1; i <= c.requests; ++i) {
            pipelined += request("GET", c.path, i == c.requests ? "Connection: close\r\n" : "");
        }
        const auto started = std::chrono::steady_clock::now();
        connection.send(pipelined);
        Chatter chatter(connection, "x");
        // Across a slow link the client reads all that has come, the link
        // setting its pace.
        SlowRead read = read_slowly(connection, c.link ? 1'000'000 : c.rate, started + 60s);
        chatter.join();

        Connection answers;  // parses what was read, nothing more
        answers.pending = read.bytes;
        for (int i = 1; i <= c.requests; ++i) {
            SCOPED_TRACE("answer " + std::to_string(i));
            auto reply = read_response(answers, false, 0ms);
            ASSERT_TRUE(reply) << "cut short: " << read.bytes.size() << " bytes came in all";
            EXPECT_EQ(reply->status, 200);
            EXPECT_TRUE(reply->body == expected) << reply->body.size() << " bytes";
        }
        EXPECT_EQ(answers.pending, "");
        // Both ends within 10 s of the time the client (or its link) takes to read.
        const auto bound = std::chrono::milliseconds(read.bytes.size() * 1000 / c.rate) + 10s;
        EXPECT_TRUE(read.ended_at && *read.ended_at - started <= bound) << "the connection did not end in time";
        EXPECT_TRUE(chatter.failed_at && *chatter.failed_at - started <= bound) << "pelmora went on taking its bytes";
    };
    // The clients, which mostly wait, side by side.
    AcrossVethLinks plain, https{.https = true};
    std::vector<std::jthread> clients;
    for (const Case& c : cases) {
        PelmoraAcrossVeth* far = c.across_veth ? across_veth_for(c.tls ? https : plain, c.name, c.link) : nullptr;
        if (c.across_veth && !far) continue;
        Connection connection = far ? far->connect() : Connection(port());
        clients.emplace_back(
            [&run, &c, connection = std::move(connection)]() mutable { run(c, std::move(connection)); });
    }
}

TEST_F(HttpConnection, SilentClientsDoNotHoldUpOthers)
{
    Connection silent(port());
    Connection half_preface(port());
    half_preface.send("PRI * HTTP/2.0\r\n");
    Connection half_request(port());
    half_request.send("GET /defaults.json HTTP/1.1\r\nHost: local");

    auto reply = http_exchange(port(), request("GET", "/mandatory.json"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);

    // Each waiting connection picks up where it was left.
    half_request.send("host\r\n\r\n");
    auto finished = read_response(half_request, false);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->body, "{}\n");
    half_preface.send("\r\nSM\r\n\r\n");
    EXPECT_TRUE(half_preface.closed_without_data());
    auto late = ask(silent, request("GET", "/defaults.json"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
}

TEST_F(HttpConnection, ClientsThatHangUpLeaveTheServiceRunning)
{
    struct Case {
        const char* name;
        std::string sent;
        bool read_answer;
        bool reset;  // abortive close instead of an orderly end of stream
    };
    const Case cases[] = {
        {"before a byte", "", false, false},
        {"inside the preface", "PRI * HTTP/2", false, false},
        {"inside the request line", "GET /index", false, false},
        {"inside the header", "GET /index.html HTTP/1.1\r\nHost: loc", false, false},
        {"inside the body", request("POST", "/index.html", "Content-Length: 1000\r\n") + "abc", false, false},
        {"after an answer", request("GET", "/defaults.json"), true, false},
        {"reset inside the header", "GET /index.html HTTP/1.1\r\nHo", false, true},
        {"reset after an answer", request("GET", "/defaults.json"), true, true},
    };
    // Stays open throughout, so that its own end cannot be what is tested.
    Connection probe(port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Connection connection(port());
            if (!c.sent.empty()) connection.send(c.sent);
            if (c.read_answer) {
                ASSERT_TRUE(read_response(connection, false));
            }
            if (c.reset) {
                linger abort{1, 0};
                ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        }
        // Time for the server to see the hang-up before the next client comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::optional<HttpResponse> reply;
        try {
            reply = ask(probe, request("GET", "/mandatory.json"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        ASSERT_TRUE(reply) << "pelmora stderr: " << errors();
        EXPECT_EQ(reply->status, 200);
    }
}

// ----------------------------------------------------------------- limits

// The server's own refusals: empty body, then the connection ends.
void expect_refusal_then_close(Connection& connection, std::string_view status_line)
{
    auto reply = read_response(connection, false);
    ASSERT_TRUE(reply) << "no response";
    expect_framing(*reply, false);
    EXPECT_EQ(reply->status_line, status_line);
    EXPECT_EQ(reply->header("content-length"), "0");
    expect_only_headers(*reply, {});
    EXPECT_TRUE(connection.closed_without_data());
}

TEST_F(HttpLimits, MalformedRequestsAre400AndClose)
{
    const std::string requests[] = {
        "GET /index.html HTTP/1.1 extra\r\nHost: localhost\r\n\r\n",
        "GET  /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /index.html HTTX/1.1\r\nHost: localhost\r\n\r\n",
        "GET /index.html HTTP/1\r\nHost: localhost\r\n\r\n",
        "GET /index.html\r\nHost: localhost\r\n\r\n",
        "G(T /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /in\x01"
        "dex.html HTTP/1.1\r\nHost: localhost\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(300, '\x5a'),  // TLS hello
        request("GET", "/index.html", "Accept text/html\r\n"),
        request("GET", "/index.html", "Bad Name: x\r\n"),
        request("GET", "/index.html", ": nameless\r\n"),
        request("GET", "/index.html", "X-Value: a\x01z\r\n"),
        request("POST", "/index.html", "Content-Length: ten\r\n"),
        request("POST", "/index.html", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab",
        // A body whose framing is unclear: taking it by Content-Length, or as
        // no body, would read what follows as a request of its own.
        request("POST", "/index.html", "Transfer-Encoding: gzip\r\n") + "GET /smuggled HTTP/1.1\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding: identity\r\n") + "GET /smuggled HTTP/1.1\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding: xchunked\r\n") + "0\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n") + "abcd",
        request("POST", "/index.html", "Transfer-Encoding:\r\n"),
        request("POST", "/index.html", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding: chunked\r\n") + "3\r\nabcX\r\n0\r\n\r\n",
        // Framing that another server or proxy may read otherwise: chunked
        // takes no parameters (RFC 9112 7), a folded line may be joined or
        // not (5.2), HTTP/1.0 knows no Transfer-Encoding (6.1), and a chunk
        // size past a signed 64-bit offset is answered at once, not waited for.
        request("POST", "/index.html", "Transfer-Encoding: chunked;q=1\r\n") + "0\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n",
        request("POST", "/index.html", "X-Note: a\r\n\tb\r\n"),
        request("POST", "/index.html", "Transfer-Encoding: chunked\r\n", "HTTP/1.0") + "0\r\n\r\n",
        request("POST", "/index.html", "Transfer-Encoding: chunked\r\n") + "ffffffffffffffff\r\n",
        // A target in none of the four forms (RFC 9112 3.2).
        request("GET", "index.html"),
        request("OPTIONS", "index.html"),
        // Two Origins are two answers to "which site", as two Hosts are.
        request("GET", "/websockify",
                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://localhost\r\n"
                "Origin: http://evil.example\r\n"),
        // Host (RFC 9112 3.2): missing in HTTP/1.1, given twice, or no valid
        // host[:port], in the header or in an absolute-form target.
        "GET /index.html HTTP/1.1\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n",
        request("GET", "/index.html", "Host: localhost\r\n"),
        "GET /index.html HTTP/1.0\r\nHost: localhost\r\nHost: evil.example\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: user@localhost\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: evil example\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: 127%2e0%2e0%2e1\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: [::1\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: [localhost]\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: localhost:80x\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: localhost/index.html\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: [fe80::1%lo]\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: [fe80::1%25lo]:6080\r\n\r\n",
        request("GET", "http://user@localhost/index.html"),
        request("GET", "http://127%2e0%2e0%2e1/index.html"),
    };
    for (const auto& text : requests) {
        SCOPED_TRACE(testing::PrintToString(before_line_end(text)));
        Connection connection(port());
        connection.send(text);
        expect_refusal_then_close(connection, "HTTP/1.1 400 Bad Request");
    }
}

// A target of `length` bytes that names the client page.
std::string page_target(std::size_t length)
{
    std::string target = "/index.html?pad=";
    target.resize(length, 'q');
    return target;
}

TYPED_TEST(HttpHeadLimits, RequestTargetLength)
{
    {
        SCOPED_TRACE("at the limit");
        Connection connection(this->port());
        auto reply = ask(connection, request("GET", page_target(MAX_TARGET)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->body == served_file("index.html"));
        auto next = ask(connection, request("GET", "/defaults.json"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
    // Over the limit, with the request line complete and with a line that
    // does not even fit the read buffer.
    for (std::size_t length : {MAX_TARGET + 1, std::size_t{300'000}, MAX_HEAD + 50'000}) {
        SCOPED_TRACE(length);
        Connection connection(this->port());
        connection.send(request("GET", page_target(length)));
        expect_refusal_then_close(connection, "HTTP/1.1 414 URI Too Long");
    }
}

std::string with_header_lines(std::size_t lines)
{
    std::string extra;
    for (std::size_t i = 1; i < lines; ++i) extra += "X-Line-" + std::to_string(i) + ": v\r\n";
    return request("GET", "/defaults.json", extra);  // Host is the remaining line
}

// A chunked request whose trailer holds `lines` field lines. Trailer fields
// are never header fields: they fall under the head's limits and are dropped.
std::string with_trailer_lines(std::size_t lines)
{
    std::string trailer;
    for (std::size_t i = 1; i <= lines; ++i) trailer += "X-Trailer-" + std::to_string(i) + ": v\r\n";
    return request("POST", "/defaults.json", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n" + trailer + "\r\n";
}

TYPED_TEST(HttpHeadLimits, HeaderLineCount)
{
    for (const std::string& at_limit : {with_header_lines(MAX_HEADER_LINES), with_trailer_lines(MAX_HEADER_LINES)}) {
        SCOPED_TRACE("at the limit: " + std::string(before_line_end(at_limit)));
        Connection connection(this->port());
        auto reply = ask(connection, at_limit);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{}\n");
        // Read to its very end: the next request starts in the right place.
        auto next = ask(connection, request("GET", "/mandatory.json"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
    for (const std::string& over : {with_header_lines(MAX_HEADER_LINES + 1), with_header_lines(1000),
                                    with_trailer_lines(MAX_HEADER_LINES + 1), with_trailer_lines(1000)}) {
        SCOPED_TRACE("over the limit: " + std::string(before_line_end(over)));
        Connection connection(this->port());
        connection.send(over);
        expect_refusal_then_close(connection, "HTTP/1.1 431 Request Header Fields Too Large");
    }
}

// A request head of exactly `size` bytes, in header lines of about 60 kB.
std::string head_of_size(std::size_t size)
{
    std::string head = "GET /mandatory.json HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0;; ++i) {
        std::string name = "X-Pad-" + std::to_string(i) + ": ";
        std::size_t room = size - head.size() - 2;  // the blank line ends the head
        if (room <= 60'100) {
            head += name + std::string(room - name.size() - 2, 'h') + "\r\n\r\n";
            return head;
        }
        head += name + std::string(60'000, 'h') + "\r\n";
    }
}

TYPED_TEST(HttpHeadLimits, RequestHeadSize)
{
    ASSERT_EQ(head_of_size(MAX_HEAD).size(), MAX_HEAD);
    for (std::size_t size : {std::size_t{9000}, std::size_t{200'000}, MAX_HEAD}) {
        SCOPED_TRACE(size);
        Connection connection(this->port());
        auto reply = ask(connection, head_of_size(size));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, MANDATORY_JSON);
    }
    for (std::size_t size : {MAX_HEAD + 1, MAX_HEAD + 4'733, MAX_HEAD + 100'000}) {
        SCOPED_TRACE(size);
        Connection connection(this->port());
        connection.send(head_of_size(size));
        expect_refusal_then_close(connection, "HTTP/1.1 431 Request Header Fields Too Large");
    }
    {
        SCOPED_TRACE("one field beyond a head at the limit");
        std::string head = head_of_size(MAX_HEAD);
        head.insert(head.size() - 2, "X-One: more\r\n");
        Connection connection(this->port());
        connection.send(head);
        expect_refusal_then_close(connection, "HTTP/1.1 431 Request Header Fields Too Large");
    }
}

// Beast keeps a field's name and value lengths in 16 bits: the lines around
// 65,535 bytes are where that shows. A field below that is served, a longer
// one is answered 431 (one header field too large) and the connection
// closed, never dropped in silence, and none of it leaves a descriptor behind.
TYPED_TEST(HttpHeadLimits, OverlongHeaderFieldsGetAnAnswer)
{
    ASSERT_EQ(http_exchange(this->port(), request("GET", "/defaults.json"))->status, 200);
    const std::size_t descriptors = settled_descriptors(this->pid());
    struct Case {
        const char* name;
        std::string header_line;
        int status;
    };
    const Case cases[] = {
        {"value of 60,000 bytes", "X-Long: " + std::string(60'000, 'v'), 200},
        {"value of 65,534 bytes", "X-Long: " + std::string(65'534, 'v'), 431},
        {"value of 200,000 bytes", "Cookie: " + std::string(200'000, 'c'), 431},
        {"name of 70,000 bytes", std::string(70'000, 'N') + ": v", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(this->port());
        connection.send(request("GET", "/defaults.json", c.header_line + "\r\n"));
        if (c.status == 200) {
            auto reply = read_response(connection, false);
            ASSERT_TRUE(reply) << "no answer at all: the connection was dropped in silence";
            expect_framing(*reply, false);
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, "{}\n");
        } else {
            expect_refusal_then_close(connection, "HTTP/1.1 431 Request Header Fields Too Large");
        }
    }
    EXPECT_EQ(http_exchange(this->port(), request("GET", "/mandatory.json"))->status, 200);
    EXPECT_EQ(settled_descriptors(this->pid()), descriptors);
}

}  // namespace
}  // namespace pelmora::test
