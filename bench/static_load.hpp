// The web-service scenario: wrk as the load generator, nginx as the reference
// server, both started here on loopback ports with private configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

struct Nginx {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// nginx serving `docroot` on 127.0.0.1, configured and logging inside `dir`.
Nginx start_nginx(const std::string& nginx_exe, const std::string& dir, const std::string& docroot);
void stop_nginx(Nginx& n);

struct LoadResult {
    double requests_per_s = 0;
    long peak_rss_kib = -1;  // of the server's processes together, sampled while the load ran
    std::string problems;    // errors or non-2xx answers wrk reported; empty when clean
};

// wrk with `connections` keep-alive connections for `seconds` against
// http://127.0.0.1:port`path`, sampling the RSS of `server_pid` and its
// children. With `new_connection_each`, every request asks "Connection: close"
// and wrk connects anew for the next one.
LoadResult run_wrk(const std::string& wrk_exe, const std::string& dir, std::uint16_t port, const std::string& path,
                   int connections, int seconds, pid_t server_pid, bool new_connection_each = false);

// Content-Length of a GET, to check both servers hand out the same file; -1 on failure.
long content_length(std::uint16_t port, const std::string& path);

}  // namespace bench
