#include "guid_source.h"

#include "random.h"

namespace keyloom::platform {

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

} // namespace keyloom::platform
