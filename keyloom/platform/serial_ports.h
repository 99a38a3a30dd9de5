// The serial ports a station has and the COMn names that reach them.
// Linux: UARTs (/dev/ttyS*), USB adapters (/dev/ttyUSB*, /dev/ttyACM*) with
// what sysfs knows of them, and the COMn links of the ports folder that
// the serial line resolves names through. Windows: the COM ports the
// system lists, which need no links.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keyloom::platform {

// The n of "\\.\COMn" or "COMn" (either case, n >= 1, no sign or leading
// zero), or 0 for any other name. The one reading of port names.
unsigned com_number(std::string_view name) noexcept;

// Where the Linux listing looks: the system's own folders, or a copy of
// their layout that a test makes. Not used on Windows.
struct DeviceRoots {
    std::filesystem::path sys = "/sys";
    std::filesystem::path dev = "/dev";
};

enum class PortKind {
    uart,       // /dev/ttyS*, with a UART behind it
    usb_serial, // /dev/ttyUSB*: a USB-to-serial adapter
    usb_acm,    // /dev/ttyACM*: a USB modem-class device
    other,      // anything else a COMn link leads to; every port on Windows
};

struct SerialDevice {
    std::string path;        // /dev/ttyUSB0; "COM3" on Windows
    PortKind kind = PortKind::other;
    std::string by_id;       // the /dev/serial/by-id name that leads here, or empty
    // The USB device's descriptor as sysfs gives it; empty when unknown.
    std::string vendor_id;   // four hex digits
    std::string product_id;  // four hex digits
    std::string serial;
    std::string manufacturer;
    std::string product;
    std::string system_name; // Windows: what the name maps to, e.g. \Device\Serial0
    std::vector<unsigned> coms; // every COMn that opens this device, ascending
};

// One COMn entry of the ports folder.
struct PortLink {
    unsigned com = 0;
    std::string target;      // the link's text as stored; empty for an entry that is no link
    std::string device;      // the file it leads to, links followed; empty when it leads nowhere
    std::error_code problem; // why opening COMn through it fails; empty when nothing is known against it
};

struct PortListing {
    std::filesystem::path folder;   // the ports folder; empty on Windows or without a home
    std::error_code folder_problem; // the folder belongs to another user or others may write it
    std::vector<SerialDevice> devices; // UARTs, USB serial, USB ACM, others; each by number
    std::vector<PortLink> links;       // by COM number
};

// Everything above. Fails only when the device folder cannot be read; a
// missing ports folder or sysfs entry just leaves its part empty.
std::error_code list_serial_ports(PortListing& out, const DeviceRoots& roots = {});

// The device COMn leads to, for records: its /dev/serial/by-id name when
// one leads to the same device, else the device's path with every link
// followed; when the entry of the ports folder leads nowhere, the link's
// text; "" for com < 1. On Windows what the system maps COMn to (such as
// \Device\Serial0), or "\\.\COMn" when it maps it to nothing.
std::string describe_port(int com, const DeviceRoots& roots = {});

// Makes the entry COMn of the ports folder a link to `device` (an absolute
// path, stored as given so that a by-id name keeps surviving replugging),
// replacing a link that is there. The folder is made (owner-only) when
// missing. Refused: a `device` that is not a character device or is
// reached through another user's link in a folder others may write
// (FileError::foreign_link, not_device); a folder of another user or one
// that others may write (foreign_owner, unprotected); an entry COMn that
// is not a link (file_exists). `where` names the path an error concerns,
// and on success the entry made. Windows: operation_not_supported.
std::error_code link_port(unsigned com, const std::filesystem::path& device, std::filesystem::path& where);

} // namespace keyloom::platform
