// What the POSIX serial line adds to serial_line.h: how Windows port names
// map to devices here, and the line state as termios. Only the POSIX
// files and their tests include it.
#pragma once

#include "serial_line.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <termios.h>

namespace keyloom::platform {

// Where COMn points: the entry COMn in ports_folder() when there is one
// (normally a symbolic link to /dev/ttyUSB0, /dev/serial/by-id/... and the
// like), otherwise `dev`/ttyS{n-1}. n = 0 is ENOENT. The entry is not
// followed here, so a dangling link fails later at open instead of
// falling back to ttyS. An entry in a folder with a ports_folder_problem
// (root's folder allowed) is FileError::unsafe_ports_folder. The port
// listing reads the same mapping.
std::error_code resolve_port(unsigned n, const std::filesystem::path& dev, std::filesystem::path& out);

// Whether the ports folder may say where keys go: foreign_owner when it
// belongs to another user (root counts as the caller when `root_is_caller`),
// unprotected when group or others may write it; empty when it is fine or
// missing. Anyone who may change its links could send a burn's keys to a
// device of his own.
std::error_code ports_folder_problem(const std::filesystem::path& folder, bool root_is_caller);

// resolve_port for "\\.\COMn" or "COMn" (com_number) in /dev; any other
// name is ENOENT.
std::error_code resolve_port_name(std::string_view name, std::filesystem::path& out);

// $XDG_CONFIG_HOME/keyloom/ports, or ~/.config/keyloom/ports when the
// variable is unset, empty or relative; empty when neither can be found.
std::filesystem::path ports_folder();

termios termios_of(const LineState& state) noexcept;
void store(LineState& state, const termios& attributes) noexcept;

} // namespace keyloom::platform
