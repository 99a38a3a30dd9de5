// Paths as the library's callers write them: byte strings in the system's
// code page (the ANSI code page on Windows; bytes as they are on Linux).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace keyloom::platform {

std::filesystem::path path_from_text(std::string_view text);
// For messages: the path in the same code page; never throws for a path
// that path_from_text made.
std::string text_from_path(const std::filesystem::path& path);

} // namespace keyloom::platform
