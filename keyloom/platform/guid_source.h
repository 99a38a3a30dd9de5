// Fresh GUIDs from the system generator, laid out as a DeviceGuid.
#pragma once

#include "../types.h"

#include <system_error>

namespace keyloom::platform {

// A new random (version 4) GUID with its first three fields little-endian,
// the byte order of a GUID structure in memory.
std::error_code new_device_guid(DeviceGuid& out) noexcept;

// Converts between the RFC 4122 byte order (big-endian fields, as libuuid
// and the textual form use) and the DeviceGuid layout; the swap is its own inverse.
DeviceGuid swap_guid_fields(const DeviceGuid& guid) noexcept;

} // namespace keyloom::platform
