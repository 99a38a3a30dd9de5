#include "serial_ports.h"

#include "file_system.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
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

// The ports the serial drivers announce: values of SERIALCOMM, each a
// driver's device name holding "COMn". Missing when no driver has run.
void serialcomm_ports(std::vector<std::pair<std::string, std::string>>& out)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        char name[256];
        BYTE data[256];
        DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
        const LONG r = ::RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size);
        if (r == ERROR_MORE_DATA)
            continue;
        if (r != ERROR_SUCCESS)
            break;
        if (type != REG_SZ)
            continue;
        data[data_size] = '\0';
        out.emplace_back(reinterpret_cast<const char*>(data), std::string(name, name_size));
    }
    ::RegCloseKey(key);
}

} // namespace

std::error_code list_serial_ports(PortListing& out, const DeviceRoots&)
{
    try {
        out = {};
        std::vector<std::string> names;
        if (auto ec = dos_names(names))
            return ec;
        std::vector<std::pair<std::string, std::string>> ports; // COMn, driver's device
        for (const std::string& name : names)
            ports.emplace_back(name, dos_target(name));
        serialcomm_ports(ports);
        for (const auto& [name, system_name] : ports) {
            const unsigned n = com_number(name);
            const bool seen = std::any_of(out.devices.begin(), out.devices.end(),
                                          [n](const SerialDevice& d) { return d.coms.front() == n; });
            if (n == 0 || seen)
                continue;
            SerialDevice device;
            device.path = "COM" + std::to_string(n);
            device.system_name = system_name;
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
