// The command line's reading and answers (command_line.hpp).
#include "app/command_line.hpp"

#include "platform/platform.hpp"
#include "web/web_client_bundle.hpp"

namespace pelmora {

CommandLine read_command_line(std::span<const char* const> arguments)
{
    // main passes argv without the program's name, so an empty span means a plain start.
    if (arguments.empty()) return CommandLine::serve;
    // Any two arguments, even "--help --version", are unknown.
    if (arguments.size() > 1) return CommandLine::unknown;
    const std::string_view only = arguments.front();
    if (only == "--help" || only == "-h") return CommandLine::help;
    if (only == "--version") return CommandLine::version;
    return CommandLine::unknown;
}

std::string refused_arguments_line(std::span<const char* const> arguments)
{
    if (arguments.empty()) return {};
    const std::string_view first = arguments.front();
    // "--help x" names 'x' as one too many, while "x --help" names 'x' as unknown; with no
    // arguments there is nothing to name, so the line is empty.
    const bool first_known = first == "--help" || first == "-h" || first == "--version";
    if (first_known && arguments.size() > 1) {
        return "pelmora: one argument at most; '" + std::string(arguments[1]) + "' is one too many\n";
    }
    return "pelmora: unknown argument '" + std::string(first) + "'\n";
}

std::string usage_text()
{
    return "Usage: pelmora [--help | --version]\n"
           "\n"
           "Serves the noVNC web client for one VNC server and relays its WebSockets\n"
           "to that server. Start it in a folder: it reads config.toml there, and\n"
           "writes one with the defaults when there is none. It takes no other\n"
           "arguments. See pelmora(1).\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "  --version      show the version of pelmora and of its noVNC, and exit\n";
}

std::string package_json_version(std::string_view package_json)
{
    // The first "version" key: noVNC's own, at the top of its package.json
    // (those of its dependencies come later, under keys of their own).
    constexpr std::string_view KEY = "\"version\"";
    std::size_t at = package_json.find(KEY);
    if (at == std::string_view::npos) return "";
    // Blanks may stand around the colon; anything else before the colon or the opening quote gives
    // "". For example, `"version" : "1.5.0"` gives 1.5.0.
    at = package_json.find_first_not_of(" \t\r\n", at + KEY.size());
    if (at == std::string_view::npos || package_json[at] != ':') return "";
    at = package_json.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || package_json[at] != '"') return "";
    // The value ends at the next quote, with no escapes read.
    const std::size_t end = package_json.find('"', at + 1);
    if (end == std::string_view::npos) return "";
    return std::string(package_json.substr(at + 1, end - at - 1));
}

std::string version_text()
{
    // If the bundle has no package.json, or the file names no version, the line says "(version
    // unknown)".
    const BundleEntry* package = find_bundle_entry("package.json");
    const std::string novnc = package ? package_json_version(package->contents) : "";
    // PELMORA_VERSION is joined to "pelmora " as adjacent string literals, so it must be a string
    // literal.
    return "pelmora " PELMORA_VERSION "\nnoVNC " + (novnc.empty() ? std::string("(version unknown)") : novnc) + "\n";
}

int answer_command_line(CommandLine command)
{
    using platform::StandardStream;
    // An answer that cannot be written is a failure the shell should see.
    switch (command) {
    // write_standard's result is truthy only on an error, which becomes status 1.
    case CommandLine::help: return platform::write_standard(StandardStream::out, usage_text()) ? 1 : 0;
    case CommandLine::version: return platform::write_standard(StandardStream::out, version_text()) ? 1 : 0;
    // serve also reaches the usage on standard error and status 2, though main answers only the
    // other kinds here.
    case CommandLine::serve:
    case CommandLine::unknown: break;
    }
    (void)platform::write_standard(StandardStream::err, usage_text());  // the status says it anyway
    return 2;
}

}  // namespace pelmora
