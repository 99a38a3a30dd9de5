// Runs the keyloom binary as a user would: arguments, standard input, and
// standard error on a pipe or on a pseudo-terminal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom::cli::test {

struct CliResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct CliRun {
    std::vector<std::string> args;   // without the program name
    std::string input;               // fed to standard input, then closed
    bool stderr_terminal = false;    // standard error on a pseudo-terminal
    bool stdout_terminal = false;    // standard output on a pseudo-terminal
    bool as_unprivileged = false;    // when run as root, drop to nobody first
    std::vector<std::string> env;    // extra NAME=VALUE entries
    int signal = 0;                  // sent once standard error shows `signal_after`
    std::string signal_after;
    std::string stdout_path;         // standard output to this file (e.g. /dev/full) instead of a pipe
    int timeout_seconds = 30;        // then the run is killed: status 128 + SIGKILL
};

CliResult run_cli(const CliRun& run);
CliResult run_cli(std::vector<std::string> args, std::string input = {});

// One line: "keyloom: " + text with `part` in it, and its newline.
bool is_error_line(const std::string& err, std::string_view part = {});

// The path of the binary under test.
std::filesystem::path cli_binary();

} // namespace keyloom::cli::test
