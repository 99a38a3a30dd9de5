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
// falling back to ttyS. The port listing reads the same mapping.
std::error_code resolve_port(unsigned n, const std::filesystem::path& dev, std::filesystem::path& out);

// resolve_port for "\\.\COMn" or "COMn" (com_number) in /dev; any other
// name is ENOENT.
std::error_code resolve_port_name(std::string_view name, std::filesystem::path& out);

// $XDG_CONFIG_HOME/keyloom/ports, or ~/.config/keyloom/ports when the
// variable is unset, empty or relative; empty when neither can be found.
std::filesystem::path ports_folder();

termios termios_of(const LineState& state) noexcept;
void store(LineState& state, const termios& attributes) noexcept;

} // namespace keyloom::platform
