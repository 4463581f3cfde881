// The WebSocket relays under test, each started in a folder of its own on a
// free port and pointed at one of the tool's fake VNC servers on 127.0.0.1:
// pelmora, and Debian's websockify as the comparison, each over TCP or over
// TLS. They start in the network of the calling thread (the LAN lane's server side, or the tool's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

struct Relay {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string dir;
};

struct PelmoraLaunch {
    std::string exe;
    std::vector<std::string> env;      // NAME=VALUE added to its environment
    std::vector<std::string> wrapper;  // a command to start it under (a profiler), or none
    std::string config;                // lines after the five keys of its config.toml
};

// pelmora with a config.toml of its own (no browser launch); throws when it
// does not come up after three tries.
Relay start_pelmora(const PelmoraLaunch& launch, const std::string& dir, std::uint16_t vnc_port);

// websockify with its default options and `options` (--cert FILE --key FILE):
// listen_host:PORT to 127.0.0.1:vnc_port.
Relay start_websockify(const std::string& exe, const std::string& dir, std::uint16_t vnc_port,
                       const std::string& listen_host = "127.0.0.1", const std::vector<std::string>& options = {});

}  // namespace bench
