/*
 * Reads the number out of a COM port name by stripping the optional device prefix, matching the
 * letters and parsing the rest strictly.
 */
#include "serial_ports.h"

#include <charconv>

namespace keyloom::platform {

unsigned com_number(std::string_view name) noexcept
{
    constexpr std::string_view device_namespace = "\\\\.\\";
    if (name.starts_with(device_namespace))
        name.remove_prefix(device_namespace.size());
    if (name.size() < 4)
        return 0;
    // Setting bit 0x20 folds ASCII capitals to small letters.
    for (std::size_t i = 0; i < 3; ++i)
        if ((name[i] | 0x20) != "com"[i])
            return 0;
    const std::string_view digits = name.substr(3);
    if (digits.front() < '1' || digits.front() > '9') // no sign, no leading zero
        return 0;
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Trailing text ("COM3:") and numbers too large for unsigned both give 0.
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return 0;
    return n;
}

} // namespace keyloom::platform
