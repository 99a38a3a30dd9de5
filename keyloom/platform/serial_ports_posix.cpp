/*
 * Builds the list of serial ports from the device folder, sysfs and the COMn links, and creates
 * such links. Listing scans the device nodes, reads the links and adds link targets the scan
 * missed; by-id names and COM numbers come last, so that devices known only from a link get them
 * too. Devices are matched by the file or character device they end at, not by the text of their
 * paths. describe_port matches the same way for a single number, while link_port checks the device
 * and the folder before it swaps a link in.
 */
#include "serial_ports.h"

#include "file_system.h"
#include "save_target.h"
#include "serial_line_posix.h"
#include "temp_name.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

struct Family {
    std::string_view prefix;
    PortKind kind;
};
// A prefix counts only when nothing but a number follows, so "ttySAC0" is not taken for a ttyS
// port.
constexpr Family kFamilies[] = {
    {"ttyS", PortKind::uart},
    {"ttyUSB", PortKind::usb_serial},
    {"ttyACM", PortKind::usb_acm},
};

// The number after `prefix` in `name` ("ttyUSB12" -> 12), or -1.
long number_after(std::string_view name, std::string_view prefix) noexcept
{
    if (!name.starts_with(prefix) || name.size() == prefix.size())
        return -1;
    const std::string_view digits = name.substr(prefix.size());
    long n = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars accepts a minus sign for a signed type, so "ttyS-1" parses and has to be refused
    // by the n < 0 test. An overflowing number is caught through ec.
    if (ec != std::errc{} || end != digits.data() + digits.size() || n < 0)
        return -1;
    return n;
}

// The first line of a small sysfs attribute, or "" when it is missing.
std::string attribute(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in)
        return line;
    char buffer[256];
    in.read(buffer, sizeof buffer);
    line.assign(buffer, static_cast<std::size_t>(in.gcount()));
    // Without a newline find() gives npos, and erase(npos) would throw; clamping to the size makes
    // it erase nothing. "0403\n" becomes "0403".
    line.erase(std::min(line.find('\n'), line.size()));
    return line;
}

// The path with every link followed, or empty when it leads nowhere.
fs::path followed(const fs::path& path)
{
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? fs::path() : real;
}

// A serial port's own node or an alias of it: the same file once links
// are followed, or the same character device under another name.
bool same_device(const fs::path& a, const fs::path& b)
{
    // Two links that lead nowhere both have an empty path and must not count as the same device.
    if (a.empty() || b.empty())
        return false;
    if (a == b)
        return true;
    struct stat sa {}, sb {};
    // st_rdev identifies a device only for device nodes, hence the S_ISCHR tests on both sides.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) &&
           S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// No UART answered at this ttyS: the serial core says type 0, or sysfs
// has no entry for the node (no driver behind it). Without sysfs at all
// (some containers) nothing is known against the port.
bool uart_absent(const DeviceRoots& roots, const std::string& name)
{
    const fs::path ttys = roots.sys / "class" / "tty";
    std::error_code ec;
    if (!fs::is_directory(ttys, ec))
        return false;
    if (!fs::exists(ttys / name, ec))
        return true;
    // A missing type attribute reads as "", which differs from "0", so such a port stays in the
    // list.
    return attribute(ttys / name / "type") == "0";
}

// The USB device above a tty in sysfs: the first folder up from the tty's
// device that carries idVendor, staying inside sysfs.
void read_usb(const DeviceRoots& roots, const std::string& name, SerialDevice& device)
{
    // The root is resolved too, because the tty's path below is compared with it after its own
    // links are followed.
    const fs::path sys = followed(roots.sys);
    fs::path at = followed(roots.sys / "class" / "tty" / name / "device");
    for (int level = 0; level < 8 && !at.empty() && !sys.empty(); ++level) {
        // Compares whole path components, so a folder such as /sys2 is not taken to lie inside
        // /sys. The climb ends at the sysfs root or after eight levels, leaving the USB fields
        // empty.
        const auto inside = std::mismatch(sys.begin(), sys.end(), at.begin(), at.end()).first == sys.end();
        if (!inside || at == sys)
            return;
        std::error_code ec;
        if (fs::exists(at / "idVendor", ec)) {
            device.vendor_id = attribute(at / "idVendor");
            device.product_id = attribute(at / "idProduct");
            device.serial = attribute(at / "serial");
            device.manufacturer = attribute(at / "manufacturer");
            device.product = attribute(at / "product");
            return;
        }
        at = at.parent_path();
    }
}

// A scan result with what is needed for matching and sorting; only the device part reaches the
// caller. The number stays -1 for a device known only through a COMn link.
struct Found {
    SerialDevice device;
    long number = -1;
    fs::path real; // links followed
};

void scan_devices(const DeviceRoots& roots, std::vector<Found>& found, std::error_code& ec)
{
    // This ec is the caller's: a device folder that cannot be read makes the whole listing fail,
    // unlike the link folders, whose errors stay local.
    for (fs::directory_iterator it(roots.dev, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const Family& family : kFamilies) {
            const long n = number_after(name, family.prefix);
            if (n < 0)
                continue;
            Found f;
            f.real = followed(it->path());
            // A dead link or an absent UART is dropped for good; break rather than continue, as no
            // other family can match this name.
            if (f.real.empty() || (family.kind == PortKind::uart && uart_absent(roots, name)))
                break;
            f.number = n;
            f.device.path = it->path().string();
            f.device.kind = family.kind;
            if (family.kind != PortKind::uart)
                read_usb(roots, name, f.device);
            found.push_back(std::move(f));
            break;
        }
    }
}

// Fills links and reals in step: reals[i] is the resolved path of links[i], empty when it leads
// nowhere. Callers index both with the same i.
void read_links(const fs::path& folder, std::vector<PortLink>& links, std::vector<fs::path>& reals)
{
    std::error_code ec;
    // The map puts the entries in order of COM number, whatever order the folder yields, and keeps
    // the first one met when two names read as the same number.
    std::map<unsigned, fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (const unsigned n = com_number(it->path().filename().string()); n != 0)
            entries.emplace(n, it->path());
    for (const auto& [n, entry] : entries) {
        PortLink link;
        link.com = n;
        // lstat looks at the entry itself; stat would follow the link and never report one.
        struct stat st {};
        if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            link.target = fs::read_symlink(entry, ec).string();
        // What it leads to marks the port even when opening it would be
        // refused; the problem says why.
        fs::path checked;
        link.problem = resolve_device(entry, checked);
        fs::path real = followed(entry);
        link.device = real.string();
        links.push_back(std::move(link));
        reals.push_back(std::move(real));
    }
}

// by-id name -> device, for every link in /dev/serial/by-id.
std::vector<std::pair<fs::path, fs::path>> by_id_names(const DeviceRoots& roots)
{
    std::vector<std::pair<fs::path, fs::path>> names;
    std::error_code ec;
    for (fs::directory_iterator it(roots.dev / "serial" / "by-id", ec), end; !ec && it != end; it.increment(ec))
        if (fs::path real = followed(it->path()); !real.empty())
            names.emplace_back(it->path(), std::move(real));
    // Sorted so that a device with several by-id names gets the same one each time: callers take
    // the first match.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::error_code list_serial_ports(PortListing& out, const DeviceRoots& roots)
{
    try {
        out = {};
        std::vector<Found> found;
        std::error_code ec;
        scan_devices(roots, found, ec);
        if (ec)
            return ec;

        out.folder = ports_folder();
        std::vector<fs::path> link_reals;
        if (!out.folder.empty()) {
            // A problem with the folder is only recorded; its links are still read and shown.
            out.folder_problem = ports_folder_problem(out.folder, true);
            read_links(out.folder, out.links, link_reals);
        }

        // A COMn link to something the scan does not list (a board's
        // ttyAMA0, a pseudo-terminal) still shows as a port.
        for (std::size_t i = 0; i < out.links.size(); ++i) {
            if (link_reals[i].empty())
                continue;
            // Devices added by earlier turns of this loop are searched too, so two links to one
            // pseudo-terminal add it once.
            const bool known = std::any_of(found.begin(), found.end(),
                                           [&](const Found& f) { return same_device(f.real, link_reals[i]); });
            if (!known) {
                Found f;
                f.device.path = out.links[i].device;
                f.real = link_reals[i];
                found.push_back(std::move(f));
            }
        }

        const auto by_id = by_id_names(roots);
        for (Found& f : found) {
            for (const auto& [name, real] : by_id) {
                if (same_device(real, f.real)) {
                    f.device.by_id = name.string();
                    break;
                }
            }
            for (std::size_t i = 0; i < out.links.size(); ++i)
                if (same_device(link_reals[i], f.real))
                    f.device.coms.push_back(out.links[i].com);
            // ttyS{n} is COM{n+1} unless the folder gives that name elsewhere.
            if (f.device.kind == PortKind::uart) {
                const auto com = static_cast<unsigned>(f.number + 1);
                // ttyS0 is COM1 by default. If a COM1 entry exists, the default is dropped: either
                // the entry leads here and was added above, or it claims the number for something
                // else.
                const bool taken = std::any_of(out.links.begin(), out.links.end(),
                                               [&](const PortLink& l) { return l.com == com; });
                if (!taken)
                    f.device.coms.push_back(com);
            }
            std::sort(f.device.coms.begin(), f.device.coms.end());
        }
        // The enum's order groups the kinds, and comparing numbers puts ttyUSB2 before ttyUSB10.
        // The path decides among link-only devices, which all have -1.
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            return std::tie(a.device.kind, a.number, a.device.path) < std::tie(b.device.kind, b.number, b.device.path);
        });
        for (Found& f : found)
            out.devices.push_back(std::move(f.device));
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::string describe_port(int com, const DeviceRoots& roots)
{
    if (com < 1)
        return {};
    fs::path entry;
    if (resolve_port(static_cast<unsigned>(com), roots.dev, entry))
        return {};
    const fs::path real = followed(entry);
    // Nothing at the end of the link: its stored text still tells where it pointed. If the entry
    // is not a link, its own path is returned.
    if (real.empty()) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry, ec);
        return ec ? entry.string() : target.string();
    }
    for (const auto& [name, device] : by_id_names(roots))
        if (same_device(device, real))
            return name.string();
    return real.string();
}

std::error_code link_port(unsigned com, const fs::path& device, fs::path& where)
{
    try {
        where = device;
        if (com == 0 || !device.is_absolute())
            return std::make_error_code(std::errc::invalid_argument);
        fs::path real_device;
        // Checked before the folder is touched, so a refused device leaves no new folders behind.
        // The resolved path serves only this check; the link stores the path as given.
        if (auto ec = resolve_device(device, real_device))
            return ec;

        const fs::path folder = ports_folder();
        where = folder;
        if (folder.empty())
            return std::make_error_code(std::errc::no_such_file_or_directory);
        fs::path real;
        bool exists = false;
        if (auto ec = resolve_folder(folder, real, exists))
            return ec;
        if (!exists) {
            // Made one level at a time from the deepest one there, each by the walk's rules.
            std::vector<fs::path> missing;
            // Collects the missing levels from the deepest upwards, to be made in reverse. With
            // only /a there, /a/b/c gives {/a/b/c, /a/b}, and /a/b is made first.
            for (fs::path p = real; p.has_relative_path(); p = p.parent_path()) {
                std::error_code ec;
                const bool there = fs::exists(p, ec);
                if (ec)
                    return ec;
                if (there)
                    break;
                missing.push_back(p);
            }
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                where = *it;
                // A level that someone else made in the meantime is accepted; the folder is
                // resolved again below before it is used.
                if (auto made = make_directory(*it); made && made != std::errc::file_exists)
                    return made;
            }
            where = folder;
            if (auto again = resolve_folder(folder, real, exists))
                return again;
            if (!exists)
                return std::make_error_code(std::errc::no_such_file_or_directory);
        }
        where = real;
        if (auto ec = ports_folder_problem(real, false))
            return ec;

        const fs::path entry = real / ("COM" + std::to_string(com));
        where = entry;
        struct stat st {};
        // lstat also finds a link whose target is gone, so a dead COMn link can be replaced. Only
        // ENOENT means that the name is free.
        if (::lstat(entry.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode))
                return std::make_error_code(std::errc::file_exists);
        } else if (errno != ENOENT) {
            return last_system_error();
        }
        // Made beside the entry and renamed over it: COMn is at every
        // moment the old link or the new one.
        fs::path temporary;
        if (auto ec = temporary_beside(entry, temporary))
            return ec;
        if (::symlink(device.c_str(), temporary.c_str()) != 0)
            return last_system_error();
        if (::rename(temporary.c_str(), entry.c_str()) != 0) {
            // Taken before unlink, which may overwrite errno.
            const std::error_code ec = last_system_error();
            ::unlink(temporary.c_str());
            return ec;
        }
        // An error from here comes after the rename, so the new link is already in place.
        return sync_directory(real);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
