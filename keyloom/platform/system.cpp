/*
 * Makes a single GUID through the batch call and reverses a GUID's three leading fields.
 */
#include "system.h"

#include <algorithm>

namespace keyloom::platform {

std::error_code new_device_guid(DeviceGuid& out) noexcept { return new_device_guids(std::span(&out, 1)); }

DeviceGuid swap_guid_fields(const DeviceGuid& g) noexcept
{
    DeviceGuid out = g;
    // 00 11 22 33 becomes 33 22 11 00; bytes 8 to 15 stay.
    std::reverse(out.begin(), out.begin() + 4);
    std::reverse(out.begin() + 4, out.begin() + 6);
    std::reverse(out.begin() + 6, out.begin() + 8);
    return out;
}

} // namespace keyloom::platform
