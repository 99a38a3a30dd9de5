#include "system.h"

#include "win32_support.h"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace keyloom::platform {

std::error_code system_random(std::span<std::uint8_t> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        // The system-preferred generator: no algorithm handle to open or leak.
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return std::make_error_code(std::errc::io_error);
        done += n;
    }
    return {};
}

std::error_code new_device_guids(std::span<DeviceGuid> out) noexcept
{
    for (DeviceGuid& device_guid : out) {
        GUID guid{};
        if (FAILED(::CoCreateGuid(&guid)))
            return std::make_error_code(std::errc::io_error);
        // The structure's bytes as they lie in memory are the DeviceGuid layout.
        static_assert(sizeof(guid) == sizeof(DeviceGuid));
        std::memcpy(device_guid.data(), &guid, sizeof(guid));
    }
    return {};
}

void secure_wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0)
        ::SecureZeroMemory(data, size);
}

// The file calls take UTF-16; the library's texts are in the ANSI code
// page, so a folder name typed in the user's code page names that folder.
std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(win32::wide_from_ansi(text)); }

std::string text_from_path(const std::filesystem::path& path) { return win32::ansi_from_wide(path.native()); }

namespace {

// The C runtime here has no memory stream, so the printer writes into a
// temporary file that lives in the cache and is gone when it is closed.
std::FILE* open_scratch_stream()
{
    std::vector<wchar_t> folder(MAX_PATH + 1);
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (n == 0 || n > folder.size())
        return nullptr;
    wchar_t name[MAX_PATH + 1];
    if (::GetTempFileNameW(folder.data(), L"klm", 0, name) == 0)
        return nullptr;
    const HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ::DeleteFileW(name);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* stream = ::_fdopen(fd, "w+b");
    if (stream == nullptr)
        ::_close(fd);
    return stream;
}

} // namespace

std::string print_to_string(const std::function<bool(std::FILE*)>& print)
{
    std::FILE* stream = open_scratch_stream();
    if (stream == nullptr)
        throw std::bad_alloc();
    std::string out;
    bool ok = print(stream) && std::fflush(stream) == 0 && std::fseek(stream, 0, SEEK_SET) == 0;
    char chunk[4096];
    while (ok) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, stream);
        out.append(chunk, n);
        if (n < sizeof chunk) {
            ok = std::ferror(stream) == 0;
            break;
        }
    }
    ok = std::fclose(stream) == 0 && ok;
    if (!ok)
        throw std::bad_alloc();
    return out;
}

} // namespace keyloom::platform
