// The command line: pelmora's work needs no arguments (config.toml in the
// folder holds it all), but a program in /usr/bin with a manual page is
// asked for its usage and its version, and must not start serving, write a
// config.toml or open a browser when it is.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pelmora {

enum class CommandLine {
    serve,    // no arguments
    help,     // --help or -h
    version,  // --version
    unknown,  // anything else
};

// The arguments after the program's name.
CommandLine read_command_line(std::span<const char* const> arguments);

// The line that names what was not understood, for above the usage:
// "pelmora: unknown argument 'X'", or the first one too many.
std::string refused_arguments_line(std::span<const char* const> arguments);

// Usage, naming the folder, config.toml and the manual page.
std::string usage_text();

// "pelmora 0.1.0" and the version of the noVNC it carries, a line each.
std::string version_text();

// The "version" of a package.json, or "" where it names none.
std::string package_json_version(std::string_view package_json);

// Answers a command line other than `serve` on standard output (standard
// error for `unknown`); the exit status: 0, 2 for `unknown`, 1 when the
// answer could not be written.
int answer_command_line(CommandLine command);

}  // namespace pelmora
