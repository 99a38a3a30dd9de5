#include "system.h"

#include "posix_support.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string.h> // explicit_bzero
#include <sys/random.h>

namespace keyloom::platform {

std::error_code system_random(std::span<std::uint8_t> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = posix::retry_interrupted([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
        if (n < 0)
            return {errno, std::generic_category()};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code new_device_guids(std::span<DeviceGuid> out) noexcept
{
    // The generator the keys come from, in one draw for all; when it fails
    // the caller fails too, as no weaker source may stand in for it.
    static_assert(sizeof(DeviceGuid) == 16);
    if (auto ec = fill_random(std::span(out.data()->data(), out.size() * sizeof(DeviceGuid))))
        return ec;
    for (DeviceGuid& guid : out) {
        // RFC 4122 version 4 (random) and variant bits, in RFC byte order.
        guid[6] = static_cast<std::uint8_t>((guid[6] & 0x0F) | 0x40);
        guid[8] = static_cast<std::uint8_t>((guid[8] & 0x3F) | 0x80);
        guid = swap_guid_fields(guid);
    }
    return {};
}

void secure_wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0)
        ::explicit_bzero(data, size);
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string text_from_path(const std::filesystem::path& path) { return path.native(); }

std::string print_to_string(const std::function<bool(std::FILE*)>& print)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = ::open_memstream(&data, &size);
    if (stream == nullptr)
        throw std::bad_alloc();
    const bool printed = print(stream);
    const bool closed = std::fclose(stream) == 0;
    std::unique_ptr<char, decltype(&std::free)> owner(data, &std::free);
    if (!printed || !closed)
        throw std::bad_alloc();
    return std::string(data, size);
}

} // namespace keyloom::platform
