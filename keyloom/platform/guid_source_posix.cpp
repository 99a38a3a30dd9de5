#include "guid_source.h"

#include <algorithm>
#include <uuid/uuid.h>

namespace keyloom::platform {

std::error_code new_device_guid(DeviceGuid& out) noexcept
{
    uuid_t raw;
    // Random GUIDs only: a time-based one would leak the host's MAC address.
    uuid_generate_random(raw);
    DeviceGuid rfc;
    std::copy(raw, raw + 16, rfc.begin());
    out = swap_guid_fields(rfc);
    return {};
}

} // namespace keyloom::platform
