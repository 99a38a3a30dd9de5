#include "guid_source.h"

#include <windows.h>
#include <objbase.h>

#include <cstring>

namespace keyloom::platform {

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

} // namespace keyloom::platform
