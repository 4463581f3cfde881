// The relays under test, each started in a folder of its own (relays.hpp).
#include "relays.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "config_file.hpp"
#include "processes.hpp"

namespace bench {

namespace {

// Ports are picked free and then bound by the child, which can lose the race
// to another program: a start that does not come up is retried on a new port.
template <class Start>
Relay start_on_a_free_port(const std::string& dir, const std::string& what, Start start)
{
    std::filesystem::create_directories(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
        Relay r;
        r.dir = dir;
        r.port = free_loopback_port();
        r.pid = start(r.port);
        if (wait_until_listening(r.port, r.pid, std::chrono::milliseconds(30000))) return r;
        stop(r.pid);
    }
    throw std::runtime_error(what + " did not start; see " + dir + "/" + what + ".out");
}

}  // namespace

Relay start_pelmora(const PelmoraLaunch& launch, const std::string& dir, std::uint16_t vnc_port)
{
    return start_on_a_free_port(dir, "pelmora", [&](std::uint16_t port) {
        write_file(dir + "/config.toml",
                   pelmora::test::config_text(port, "127.0.0.1:" + std::to_string(vnc_port)) + launch.config);
        std::vector<std::string> argv = launch.wrapper;
        argv.push_back(launch.exe);
        return spawn({argv, dir, dir + "/pelmora.out", launch.env});
    });
}

Relay start_websockify(const std::string& exe, const std::string& dir, std::uint16_t vnc_port,
                       const std::string& listen_host, const std::vector<std::string>& options)
{
    return start_on_a_free_port(dir, "websockify", [&](std::uint16_t port) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(listen_host + ":" + std::to_string(port));
        argv.push_back("127.0.0.1:" + std::to_string(vnc_port));
        return spawn({argv, dir, dir + "/websockify.out", {}});
    });
}

}  // namespace bench
