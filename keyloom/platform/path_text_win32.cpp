#include "path_text.h"

#include "win32_support.h"

namespace keyloom::platform {

// The file calls take UTF-16; the library's texts are in the ANSI code
// page, so a folder name typed in the user's code page names that folder.
std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(win32::wide_from_ansi(text)); }

std::string text_from_path(const std::filesystem::path& path) { return win32::ansi_from_wide(path.native()); }

} // namespace keyloom::platform
