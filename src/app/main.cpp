// pelmora: the web client for one VNC server, served and relayed from a folder.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_config.hpp"
#include "app/browser_launch.hpp"
#include "app/command_line.hpp"
#include "app/tls_certificate.hpp"
#include "app/tls_console_text.hpp"
#include "app/tls_context.hpp"
#include "app/tls_refresh.hpp"
#include "connection/accept_loop.hpp"
#include "connection/listener.hpp"
#include "http/limits.hpp"
#include "platform/platform.hpp"
#include "process/console_language.hpp"
#include "process/quiet_memory.hpp"
#include "process/service_failure.hpp"
#include "process/task_failure.hpp"
#include "process/worker_pool.hpp"
#include "web/routes.hpp"
#include "websocket/origin_policy.hpp"

namespace asio = boost::asio;
using namespace pelmora;

namespace {

struct ConsoleText {
    std::string_view english;
    std::string_view chinese;
};

constexpr ConsoleText BANNER{"=== pelmora: Web VNC Relayer ===", "=== pelmora: 网页版 VNC 中继器 ==="};
constexpr ConsoleText WEB_SERVICE{"Web service started at:", "Web 服务启动于:"};
constexpr ConsoleText TARGET{"Target VNC address:", "目标 VNC 地址:"};
constexpr ConsoleText CONFIG_FILE{"Config file loaded:", "配置文件已生成/加载:"};

// The HTTP time limits. A test build of the program compiles this file with
// the limits cut to seconds (tests/reliability/CMakeLists.txt), so that the
// tests of the limits take seconds too; the program itself takes them from
// nowhere at run time.
#ifdef PELMORA_TEST_HEAD_SECONDS
constexpr HttpTimeLimits TIME_LIMITS{
    std::chrono::seconds(PELMORA_TEST_HEAD_SECONDS), std::chrono::seconds(PELMORA_TEST_IDLE_SECONDS),
    std::chrono::seconds(PELMORA_TEST_BODY_SECONDS), std::chrono::seconds(PELMORA_TEST_SEND_SECONDS)};
#else
constexpr HttpTimeLimits TIME_LIMITS{};
#endif

void print_line(std::string_view line)
{
    if (auto error = platform::write_standard(platform::StandardStream::out, std::string(line) + '\n')) {
        fatal_service_failure("Failed to write to standard output", error);
    }
}

// How often the certificate is looked at again while running. A test build
// of the program looks every few seconds and reads its clock's lead over
// the real one, in days, from the file PELMORA_TEST_DAYS_AHEAD_FILE names,
// adding a line to PELMORA_TEST_LOOKS_FILE at each reading
// (tests/CMakeLists.txt), so that a test can see a certificate made anew
// while relays run, and tell that later looks said nothing; the program
// itself has none of these.
#ifdef PELMORA_TEST_TLS_LOOK_SECONDS
constexpr std::chrono::seconds TLS_LOOK_INTERVAL{PELMORA_TEST_TLS_LOOK_SECONDS};
std::chrono::system_clock::time_point look_clock()
{
    int days_ahead = 0;
    if (const char* file = std::getenv("PELMORA_TEST_DAYS_AHEAD_FILE")) std::ifstream(file) >> days_ahead;
    if (const char* file = std::getenv("PELMORA_TEST_LOOKS_FILE")) std::ofstream(file, std::ios::app) << "look\n";
    return std::chrono::system_clock::now() + std::chrono::days(days_ahead);
}
#else
constexpr std::chrono::seconds TLS_LOOK_INTERVAL = std::chrono::hours(1);
std::chrono::system_clock::time_point look_clock()
{
    return std::chrono::system_clock::now();
}
#endif

struct TlsStart {
    SharedTlsContext context;
    ServerTlsIdentity obtained;
    TlsLook look;
};

// With https on: the certificate, made, reused or the user's own, and the
// context made from it. Either failing ends the program before it listens.
TlsStart start_tls(const AppConfig& config)
{
    if (!config.https) return {};
    ServerTlsIdentity obtained = obtain_server_tls_identity(config, look_clock());
    if (!obtained.result.identity) fatal_service_failure(TLS_CERTIFICATE_FAILED, obtained.result.error);
    TlsContextResult made = make_tls_server_context(*obtained.result.identity);
    if (!made.context) fatal_service_failure(TLS_CERTIFICATE_FAILED, made.error);
    SharedTlsContext held = hold_tls_context(std::move(*made.context));
    const TlsIdentity& identity = *obtained.result.identity;
    TlsLook look{.holder = held,
                 .language = console_language(config.language),
                 .certificate_file = config.tls_certificate,
                 .key_file = config.tls_private_key,
                 .allowed_hosts = config.allowed_hosts,
                 .fingerprint = identity.fingerprint,
                 .key_pem = identity.private_key_pem,
                 .not_after = identity.not_after,
                 .last_refusal = {}};
    return TlsStart{std::move(held), std::move(obtained), std::move(look)};
}

// Other devices can reach a listener on any address but a loopback one.
bool reachable_from_other_devices(const AppConfig& config)
{
    return !config.listen_address || !config.listen_address->is_loopback();
}

}  // namespace

int main(int argc, char** argv)
{
    // Before anything is made, written or opened: asked for its usage or
    // version, pelmora only answers.
    const std::span<const char* const> arguments{argv + std::min(argc, 1), argv + argc};
    const CommandLine command = read_command_line(arguments);
    if (command == CommandLine::unknown) {
        (void)platform::write_standard(platform::StandardStream::err, refused_arguments_line(arguments));
    }
    if (command != CommandLine::serve) return answer_command_line(command);

    platform::prepare_process();

    std::unique_ptr<asio::io_context> main_context;
    WorkerPool workers;
    try {
        main_context = std::make_unique<asio::io_context>(1);
        workers = start_worker_pool(std::thread::hardware_concurrency());
    } catch (const std::system_error& error) {
        fatal_service_failure("Failed building the Runtime", error.code());
    } catch (const std::exception& error) {
        fatal_service_failure("Failed building the Runtime", error.what());
    }

    AppConfig config = load_or_create_config();
    const ConsoleLanguage language = console_language(config.language);
    auto text = [language](const ConsoleText& t) {
        return language == ConsoleLanguage::chinese ? t.chinese : t.english;
    };

    // Before anything is printed: an unusable certificate ends the program.
    TlsStart tls = start_tls(config);

    // With web_port 0 the system chooses the port, and the banner and the
    // start address must name that one, not 0: then the listener opens
    // first. Any other port opens after the four lines, as the user has
    // learnt to read a failure there.
    std::optional<Listener> listener;
    if (config.web_port == 0) listener.emplace(open_listener(*main_context, config.listen_address, 0));
    const unsigned short port = listener ? listening_port(*listener) : config.web_port;

    print_line(text(BANNER));
    print_line(std::string(text(WEB_SERVICE)) + " " + web_service_address(port));
    print_line(std::string(text(TARGET)) + " " + config.vnc_server_addr);
    print_line(std::string(text(CONFIG_FILE)) + " " + std::string(CONFIG_FILE_NAME));
    if (tls.context && reachable_from_other_devices(config)) {
        const auto addresses = platform::interface_addresses();
        print_line(https_console_line(
            language, https_address(platform::own_host_names(), addresses, port),
            https_numeric_address(addresses, port),
            tls.obtained.own ? tls.obtained.authority_fingerprint : tls.obtained.result.identity->fingerprint,
            tls.obtained.own));
    }
    if (tls.context && tls.obtained.own) {
        if (tls.obtained.outcome == OwnOutcome::authority_added) print_line(authority_added_console_line(language));
        if (tls.obtained.outcome == OwnOutcome::remade) {
            print_line(certificate_remade_console_line(language, tls.obtained.reason));
        }
    }
    if (auto line = own_certificate_expiry_line(tls.look, look_clock()); !line.empty()) print_line(line);

    auto notices = std::make_shared<RefusedHostNotices>();
    notices->language = language;
    auto router = std::make_shared<const RequestHandler>(build_router(
        RouterRules{.origins = make_origin_policy(config.allowed_hosts),
                    .plain_http_local_only = config.https,
                    .port = port,
                    .authority_certificate =
                        tls.obtained.own ? std::make_shared<const std::string>(std::move(tls.obtained.authority_pem))
                                         : nullptr},
        std::move(notices)));
    RelayTarget parsed_target = parse_relay_target(config.vnc_server_addr);
    parsed_target.relay_chunk_size = config.relay_chunk_size;
    parsed_target.keepalive = std::chrono::seconds(static_cast<std::int64_t>(config.keepalive_seconds.value_or(0)));
    auto relay_target = std::make_shared<const RelayTarget>(std::move(parsed_target));

    if (!listener) listener.emplace(open_listener(*main_context, config.listen_address, port));

    // Only once we listen: the start address carries the password, and a
    // browser sent to a port that another program holds would hand it over.
    if (config.auto_open_browser) {
        // A browser that cannot be opened changes nothing: the address is on the console.
        (void)open_in_default_browser(build_start_url(port, config.vnc_password));
    }

    auto serve_loop_ended = [](std::exception_ptr failure) {
        std::string description = "the serve loop ended";
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            description = error.what();
        }
        fatal_service_failure("HTTP service failed", description);
    };
    for (auto* acceptor : {&listener->first, &listener->second}) {
        if (!acceptor->is_open()) continue;  // none beside the first, or no IPv6 here
        asio::co_spawn(*main_context, serve_http(*acceptor, router, relay_target, tls.context, workers, TIME_LIMITS),
                       serve_loop_ended);
    }
    asio::co_spawn(*main_context, give_back_memory_when_quiet(), ReportTaskFailure{});
    if (tls.context) {
        // On a thread of its own: a look asks the resolver for this
        // machine's name and may make a key, and the accept loop on this
        // thread must not wait for either. The holder is all it shares.
        try {
            std::thread([look = std::move(tls.look)]() mutable {
                asio::io_context looks(1);
                asio::co_spawn(looks, look_at_certificate_every(std::move(look), TLS_LOOK_INTERVAL, look_clock),
                               ReportTaskFailure{});
                looks.run();
            }).detach();
        } catch (const std::system_error& error) {
            fatal_service_failure("Failed building the Runtime", error.code());
        }
    }
    main_context->run();
    fatal_service_failure("HTTP service failed", "the serve loop ended");
}
