// wrk and nginx for the web-service scenario (static_load.hpp).
#include "static_load.hpp"

#include <chrono>
#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include "common.hpp"
#include "processes.hpp"

namespace bench {

namespace http = boost::beast::http;

// Each of up to three attempts writes a fresh config on a new free loopback port and starts nginx
// with it; a start that is not listening within 10 s is stopped before the next attempt, and after
// the third the caller gets an exception pointing at the error log.
Nginx start_nginx(const std::string& nginx_exe, const std::string& dir, const std::string& docroot)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        Nginx n;
        n.port = free_loopback_port();
        // As close to a stock install as fits: sendfile, the packaged media
        // types and one worker per core; no access log, as pelmora keeps none;
        // keep-alive without the 1,000-request cap, as pelmora has none.
        std::string conf;
        // Under root, this keeps the workers as root rather than letting nginx switch them to its
        // default unprivileged user.
        if (geteuid() == 0) conf += "user root;\n";
        conf +=
            "worker_processes auto;\n"
            "daemon off;\n"
            "pid " +
            dir +
            "/nginx.pid;\n"
            "error_log " +
            dir +
            "/nginx-error.log warn;\n"
            "events { worker_connections 4096; }\n"
            "http {\n"
            "  include /etc/nginx/mime.types;\n"
            "  default_type application/octet-stream;\n"
            "  access_log off;\n"
            "  sendfile on;\n"
            "  tcp_nopush on;\n"
            "  keepalive_requests 100000000;\n"
            "  keepalive_timeout 65;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(n.port) +
            ";\n"
            "    root " +
            docroot +
            ";\n"
            "    index index.html;\n"
            "  }\n"
            "}\n";
        write_file(dir + "/nginx.conf", conf);
        // -e sends startup errors to the private log before the config is read; -p makes the
        // private directory the prefix, so nothing outside it is touched.
        n.pid = spawn({{nginx_exe, "-e", dir + "/nginx-error.log", "-p", dir, "-c", dir + "/nginx.conf"},
                       dir,
                       dir + "/nginx.out",
                       {}});
        if (wait_until_listening(n.port, n.pid, std::chrono::milliseconds(10000))) return n;
        stop_nginx(n);
    }
    throw std::runtime_error("nginx did not start; see " + dir + "/nginx-error.log");
}

void stop_nginx(Nginx& n)
{
    if (n.pid <= 0) return;
    // The list is taken before stopping, while the workers are still children of the master and
    // can be found from its pid.
    auto all = with_children(n.pid);
    stop(n.pid);
    // Workers of a master that had to be killed would otherwise linger.
    for (pid_t p : all)
        if (p != n.pid && kill(p, 0) == 0) kill(p, SIGKILL);
    // Resetting the pid makes a second call return at the guard above.
    n.pid = -1;
}

LoadResult run_wrk(const std::string& wrk_exe, const std::string& dir, std::uint16_t port, const std::string& path,
                   int connections, int seconds, pid_t server_pid, bool new_connection_each)
{
    std::string out = dir + "/wrk.out";
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::vector<std::string> argv = {
        wrk_exe, "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s", "--timeout",
        "5s",    url};
    // The header goes just before the URL so the URL stays wrk's last argument.
    if (new_connection_each) argv.insert(argv.end() - 1, {"-H", "Connection: close"});
    pid_t pid = spawn({argv, "", out, {}});
    LoadResult r;
    // 15 s of slack past the run length covers wrk's startup and report; beyond that wrk is
    // stopped and the run fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 15);
    while (exit_status_if_ended(pid) < 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop(pid);
            throw std::runtime_error("wrk did not finish in time");
        }
        long total = 0;
        // Every 100 ms the RSS of the server and all its children is summed, a negative reading
        // counting as 0; if wrk has ended before the first sample, peak_rss_kib stays -1.
        for (pid_t p : with_children(server_pid)) total += std::max(0L, rss_kib(p));
        r.peak_rss_kib = std::max(r.peak_rss_kib, total);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string text = read_file(out);
    std::smatch m;
    // Without a rate, problems holds wrk's whole output; later findings are appended, each ending
    // in "; ".
    if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        r.requests_per_s = std::stod(m[1]);
    else
        r.problems = "wrk printed no rate: " + text;
    if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))")))
        r.problems += "non-2xx answers: " + m[1].str() + "; ";
    if (std::regex_search(text, m, std::regex(R"(Socket errors:[^\n]*)"))) r.problems += m[0].str() + "; ";
    return r;
}

// Measures the body actually received rather than trusting the header, so two servers can be
// compared on the bytes they send.
long content_length(std::uint16_t port, const std::string& path)
{
    try {
        asio::io_context ctx;
        tcp::socket s(ctx);
        s.connect(loopback(port));
        // 11 means HTTP/1.1.
        http::request<http::empty_body> req(http::verb::get, path, 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        // A non-200 answer and any connect, write or read error both give -1.
        if (res.result() != http::status::ok) return -1;
        return static_cast<long>(res.body().size());
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace bench
