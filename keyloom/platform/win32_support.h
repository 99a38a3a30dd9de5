// Helpers shared by the Windows files of the platform layer only: the
// system's error codes in the form the core reports, rights for files
// that hold key material, and texts in the ANSI code page.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace keyloom::platform::win32 {

// A Windows error code as the core sees errors on every system: the
// common ones as their portable errno values (so messages read the same
// as on Linux), the rest as the system's own.
std::error_code error_from(DWORD code) noexcept;
inline std::error_code last_error() noexcept { return error_from(::GetLastError()); }

// Security attributes that grant the current user, and nobody else, full
// access; no rights are inherited from the folder. The Windows form of
// mode 0600.
class OwnerOnly {
public:
    OwnerOnly() noexcept;
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    // nullptr when the descriptor could not be built (error() says why).
    SECURITY_ATTRIBUTES* attributes() noexcept { return ok_ ? &attributes_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() noexcept { return &descriptor_; }
    std::error_code error() const noexcept { return error_; }

private:
    std::unique_ptr<unsigned char[]> user_;
    std::unique_ptr<unsigned char[]> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    std::error_code error_;
    bool ok_ = false;
};

// The handle a FileHandle keeps.
inline HANDLE handle_of(std::intptr_t native) noexcept { return reinterpret_cast<HANDLE>(native); }

// Text in the ANSI code page to UTF-16 and back; a byte that has no
// character in the code page is replaced by the system's default.
std::wstring wide_from_ansi(std::string_view text);
std::string ansi_from_wide(std::wstring_view text);

} // namespace keyloom::platform::win32
