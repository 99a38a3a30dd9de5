// Fresh GUIDs from the system generator, laid out as a DeviceGuid.
#pragma once

#include "../types.h"

#include <span>
#include <system_error>

namespace keyloom::platform {

// New random (version 4) GUIDs with their first three fields little-endian,
// the byte order of a GUID structure in memory. Linux draws them from the
// generator of the keys (fill_random), Windows from CoCreateGuid; a failure
// of either is returned, with `out` then undefined.
std::error_code new_device_guids(std::span<DeviceGuid> out) noexcept;
std::error_code new_device_guid(DeviceGuid& out) noexcept;

// Converts between the RFC 4122 byte order (big-endian fields, as the textual
// form uses) and the DeviceGuid layout; the swap is its own inverse.
DeviceGuid swap_guid_fields(const DeviceGuid& guid) noexcept;

} // namespace keyloom::platform
