#include "serial_ports.h"

#include "file_system.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace keyloom::platform {

namespace {

// What the system maps a device name to (\Device\Serial0), or "".
std::string dos_target(const std::string& name)
{
    std::vector<char> buffer(1024);
    const DWORD n = ::QueryDosDeviceA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
        return {};
    return buffer.data(); // the first of the targets is the one in use
}

// Every device name the system knows, NUL-separated; the buffer grows
// until the list fits.
std::error_code dos_names(std::vector<std::string>& out)
{
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const DWORD n = ::QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n != 0) {
            for (std::size_t at = 0; at < n && buffer[at] != '\0';) {
                const std::string name(buffer.data() + at);
                at += name.size() + 1;
                out.push_back(name);
            }
            return {};
        }
        const DWORD e = ::GetLastError();
        if (e != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (std::size_t{16} << 20))
            return last_system_error();
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::error_code list_serial_ports(PortListing& out, const DeviceRoots&)
{
    try {
        out = {};
        std::vector<std::string> names;
        if (auto ec = dos_names(names))
            return ec;
        for (const std::string& name : names) {
            const unsigned n = com_number(name);
            if (n == 0)
                continue;
            SerialDevice device;
            device.path = "COM" + std::to_string(n);
            device.system_name = dos_target(name);
            device.coms.push_back(n);
            out.devices.push_back(std::move(device));
        }
        std::sort(out.devices.begin(), out.devices.end(),
                  [](const SerialDevice& a, const SerialDevice& b) { return a.coms < b.coms; });
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::string describe_port(int com, const DeviceRoots&)
{
    if (com < 1)
        return {};
    const std::string name = "COM" + std::to_string(com);
    std::string target = dos_target(name);
    return target.empty() ? "\\\\.\\" + name : target;
}

// The system names the COM ports itself; there is no folder of links.
std::error_code link_port(unsigned, const std::filesystem::path& device, std::filesystem::path& where)
{
    where = device;
    return std::make_error_code(std::errc::operation_not_supported);
}

} // namespace keyloom::platform
