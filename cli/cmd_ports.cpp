// keyloom ports: the station's serial ports and the COMn that reaches
// each; `ports link` makes a COMn name for a device.
#include "commands.h"
#include "common.h"

#include "platform/file_system.h"
#include "platform/serial_ports.h"
#include "platform/system.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

namespace fs = std::filesystem;
using platform::PortKind;

// Tests point the listing at a made-up sysfs and /dev: DIR/sys and DIR/dev.
constexpr const char* kDeviceRootVariable = "KEYLOOM_DEVICE_ROOT";

// Without a subcommand, ports collects one listing and prints it as a table or as JSON; with link
// it makes or replaces a COMn link instead. The listing carries devices, links and their problems
// together, so a bad link or an unprotected folder is part of the output and does not fail the
// run. Linking treats such a folder problem as an error.
struct PortsOptions {
    bool json = false;
};

struct PortsLinkOptions {
    unsigned com = 0;
    std::string device;
};

platform::DeviceRoots device_roots()
{
    platform::DeviceRoots roots;
    // An empty variable counts as unset. Both folders move together, so a made-up device tree is
    // never mixed with the machine's own.
    if (const char* root = std::getenv(kDeviceRootVariable); root != nullptr && *root != '\0') {
        roots.sys = fs::path(root) / "sys";
        roots.dev = fs::path(root) / "dev";
    }
    return roots;
}

// Numbers 1 and 3 give "COM1,COM3", and no numbers give "-", so the first column is never blank on
// a device's own row.
std::string com_list(const std::vector<unsigned>& coms)
{
    std::string text;
    for (const unsigned n : coms)
        text += (text.empty() ? "COM" : ",COM") + std::to_string(n);
    return text.empty() ? "-" : text;
}

std::string_view kind_name(PortKind kind)
{
    // There is no default label, so a compiler can warn when a new kind is not handled. A kind
    // that matches no case still leaves the switch and reads as "other".
    switch (kind) {
    case PortKind::uart: return "uart";
    case PortKind::usb_serial: return "usb-serial";
    case PortKind::usb_acm: return "usb-acm";
    case PortKind::other: break;
    }
    return "other";
}

// "USB serial 0403:6001, serial A1B2C3, FTDI FT232R USB UART"
std::string what_it_is(const platform::SerialDevice& d)
{
    std::string text;
    switch (d.kind) {
    case PortKind::uart: text = "UART"; break;
    case PortKind::usb_serial: text = "USB serial"; break;
    case PortKind::usb_acm: text = "USB modem (ACM)"; break;
    case PortKind::other: break;
    }
    // The product id is shown only together with a vendor id; the pair makes sense as one.
    if (!d.vendor_id.empty())
        text += ' ' + d.vendor_id + ':' + d.product_id;
    if (!d.serial.empty())
        text += ", serial " + d.serial;
    // Manufacturer and product are joined by a space only when both are there, so a product alone
    // gets no leading space.
    std::string name = d.manufacturer;
    if (!d.product.empty())
        name += (name.empty() ? "" : " ") + d.product;
    if (!name.empty())
        text += ", " + name;
    return text;
}

// Words the two folder problems a user can cure as warnings, for a listing that goes on
// regardless; link_refusal words the same two as reasons for refusing.
std::string folder_warning(const std::error_code& problem)
{
    if (problem == platform::FileError::foreign_owner)
        return "it belongs to another user, who could redirect a COMn";
    if (problem == platform::FileError::unprotected)
        return "others may write it and so redirect a COMn; chmod go-w it";
    return problem.message();
}

void print_table(const platform::PortListing& listing)
{
    if (listing.devices.empty()) {
        std::cout << "No serial ports found.\n";
    } else {
        // The starting widths are the lengths of the headings PORT and DEVICE, so the columns
        // never get narrower than their titles. All devices are measured before the first row is
        // printed.
        std::size_t com_width = 4, device_width = 6;
        for (const auto& d : listing.devices) {
            com_width = std::max(com_width, com_list(d.coms).size());
            device_width = std::max(device_width, (d.system_name.empty() ? d.path : d.system_name).size());
        }
        const auto row = [&](const std::string& com, const std::string& device, const std::string& what) {
            std::string line = com;
            line.resize(com_width + 2, ' ');
            line += device;
            // The line is padded only if something follows, which avoids trailing spaces. With
            // widths 4 and 12, the device starts at column 6 and the description at column 20,
            // counted from 0. resize would also cut a line that is too long, so a text that was
            // not measured must come with an empty description, as the by_id row does.
            if (!what.empty()) {
                line.resize(com_width + 2 + device_width + 2, ' ');
                line += what;
            }
            std::cout << line << '\n';
        };
        row("PORT", "DEVICE", "WHAT");
        for (const auto& d : listing.devices) {
            // The system's own name for the device is preferred, and the path stands in when there
            // is none; the width loop above makes the same choice and must stay in step with this
            // one.
            row(com_list(d.coms), d.system_name.empty() ? d.path : d.system_name, what_it_is(d));
            if (!d.by_id.empty())
                row("", d.by_id, "");
        }
    }
    // Without a folder there are no links to show, so the table ends here. The message names
    // environment variables that matter only outside Windows.
    if (listing.folder.empty()) {
#ifndef _WIN32
        std::cout << "\nNo ports folder: neither XDG_CONFIG_HOME nor HOME is set.\n";
#endif
        return;
    }
    const std::string folder = platform::text_from_path(listing.folder);
    // Only a warning: the links are still listed below it.
    if (listing.folder_problem)
        std::cout << "\nWarning: the ports folder " << folder << ": " << folder_warning(listing.folder_problem) << '\n';
    if (listing.links.empty()) {
        std::cout << "\nNo COMn links in " << folder << "; make one with: keyloom ports link COMn DEVICE\n";
        return;
    }
    std::cout << "\nLinks in " << folder << ":\n";
    for (const auto& link : listing.links) {
        std::cout << "COM" << link.com;
        // An empty target marks an entry in the folder that has a COMn name but is not a link. Its
        // problem, if there is one, follows on the same line.
        if (link.target.empty())
            std::cout << " (not a link)";
        else
            std::cout << " -> " << link.target;
        if (link.problem)
            std::cout << ": " << link.problem.message();
        std::cout << '\n';
    }
}

// A default-made JSON value is null, so readers can tell a missing text from a real one without
// testing for empty strings.
nlohmann::json text_or_null(const std::string& text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

// Unlike the table, this keeps every field in every entry: absent texts become null, and a device
// without COM names has an empty array where the table shows "-". The numbers in coms and com are
// bare, without the "COM" before them.
void print_json(const platform::PortListing& listing)
{
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& d : listing.devices) {
        ports.push_back({{"device", d.path},
                         {"kind", kind_name(d.kind)},
                         {"coms", d.coms},
                         {"by_id", text_or_null(d.by_id)},
                         {"vendor_id", text_or_null(d.vendor_id)},
                         {"product_id", text_or_null(d.product_id)},
                         {"serial", text_or_null(d.serial)},
                         {"manufacturer", text_or_null(d.manufacturer)},
                         {"product", text_or_null(d.product)},
                         {"system_name", text_or_null(d.system_name)}});
    }
    nlohmann::json links = nlohmann::json::array();
    for (const auto& link : listing.links) {
        links.push_back({{"com", link.com},
                         {"target", text_or_null(link.target)},
                         {"device", text_or_null(link.device)},
                         {"problem", link.problem ? nlohmann::json(link.problem.message()) : nlohmann::json()}});
    }
    const nlohmann::json out = {
        {"ports", ports},
        {"folder", listing.folder.empty() ? nlohmann::json() : nlohmann::json(platform::text_from_path(listing.folder))},
        {"folder_problem",
         listing.folder_problem ? nlohmann::json(listing.folder_problem.message()) : nlohmann::json()},
        {"links", links},
    };
    // Names from sysfs are bytes, not always UTF-8: replaced rather than refused.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

int run_list(const PortsOptions& options)
{
    platform::PortListing listing;
    const platform::DeviceRoots roots = device_roots();
    // Only a failure of the listing as a whole ends the run. It is reported with the folder
    // actually searched, which may be the one set through the environment.
    if (const std::error_code ec = platform::list_serial_ports(listing, roots))
        return fail("cannot list the serial ports in " + platform::text_from_path(roots.dev) + ": " + ec.message());
    if (options.json)
        print_json(listing);
    else
        print_table(listing);
    return kExitSuccess;
}

// Turns the refusals that have a known cause into advice; any other error keeps the system's own
// message.
std::string link_refusal(const std::error_code& ec)
{
    if (ec == platform::FileError::not_device)
        return "not a character device (a serial port's device file)";
    if (ec == platform::FileError::foreign_link)
        return "reached through another user's link in a folder that others may write";
    if (ec == platform::FileError::foreign_owner)
        return "the ports folder belongs to another user";
    if (ec == platform::FileError::unprotected)
        return "others may write the ports folder and so redirect a COMn; chmod go-w it first";
    if (ec == std::errc::file_exists)
        return "not a link; move it away first";
    return ec.message();
}

int run_link(const PortsLinkOptions& options)
{
    const std::string com = "COM" + std::to_string(options.com);
    std::error_code ec;
    // A relative DEVICE is completed from the current directory, because a relative link target
    // would be resolved from the ports folder: ttyUSB0 given in /dev becomes /dev/ttyUSB0.
    // fs::absolute does not follow links, so a by-id name stays as it was typed.
    const fs::path device = fs::absolute(platform::path_from_text(options.device), ec);
    if (ec)
        return fail("cannot link " + com + ": " + options.device + ": " + ec.message());
    fs::path where;
    ec = platform::link_port(options.com, device, where);
    // Tested before the empty path below, so that a system without such links is not reported as
    // one that lacks a ports folder.
    if (ec == std::errc::operation_not_supported)
        return fail("on Windows the system names the COM ports; there is nothing to link");
    // where is filled in by link_port; if it is still empty after an error, no folder could be
    // determined, and there is no path to put in the message.
    if (ec && where.empty())
        return fail("cannot link " + com + ": no ports folder: neither XDG_CONFIG_HOME nor HOME is set");
    if (ec)
        return fail("cannot link " + com + ": " + platform::text_from_path(where) + ": " + link_refusal(ec));
    std::cout << com << " -> " << platform::text_from_path(device) << '\n';
    return kExitSuccess;
}

} // namespace

void setup_ports(CLI::App& app, int& status)
{
    auto list = std::make_shared<PortsOptions>();
    auto* ports = app.add_subcommand("ports", "List the serial ports and the COMn name of each; make COMn names");
    ports->footer(
        "A burn opens a port by its number n, as COMn (keyloom burn --port n, RSA_BurnDeviceBySerialPort). Each "
        "device is shown with the COMn names that reach it, or - when none does; USB adapters with their vendor and "
        "product ids, serial number and /dev/serial/by-id name. Then the COMn links of the ports folder, each with "
        "what keeps it from opening, if anything. On Linux COMn is the link COMn in $XDG_CONFIG_HOME/keyloom/ports "
        "(~/.config/keyloom/ports) when there is one, else /dev/ttyS{n-1}; a ttyS without a UART behind it is not "
        "listed. On Windows the system's COM ports are listed, with the device each name stands for.");
    ports->add_flag("--json", list->json,
                    "Print the listing as JSON: ports (device, kind, coms, by_id, vendor_id, product_id, serial, "
                    "manufacturer, product, system_name), folder, folder_problem and links (com, target, device, problem)");
    // Zero subcommands are allowed because ports alone is the listing.
    ports->require_subcommand(0, 1);

    auto link = std::make_shared<PortsLinkOptions>();
    auto* link_cmd = ports->add_subcommand(
        "link", "Make COMn a name for DEVICE: the link COMn in the ports folder, replaced if there (Linux)");
    link_cmd->footer("Prefer a /dev/serial/by-id name for a USB adapter: it stays the same device when it is "
                     "plugged in again elsewhere, where /dev/ttyUSB0 may become another one. The ports folder is "
                     "made owner-only when missing; one that another user owns or that others may write is "
                     "refused, as is a DEVICE that is not a character device or that is reached through another "
                     "user's link in a folder others may write.");
    // com_number gives 0 for a text that is not a valid name. The check refuses such a text before
    // the value is stored, so run_link gets a number from 1 up.
    link_cmd
        ->add_option_function<std::string>(
            "com", [link](const std::string& text) { link->com = platform::com_number(text); },
            "The port's name, COMn with n from 1")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return platform::com_number(text) != 0 ? std::string() : "expected COMn with n from 1, such as COM3";
            },
            "COMn"));
    link_cmd->add_option("device", link->device, "The device file, e.g. /dev/serial/by-id/usb-...")->required();
    link_cmd->callback([link, &status] { status = guarded([&] { return run_link(*link); }); });

    // CLI11 runs the callback of ports even when link was given. Without this test, a link run
    // would also print the listing, and its exit code would be replaced by that of the listing.
    ports->callback([list, link_cmd, &status] {
        if (!link_cmd->parsed())
            status = guarded([&] { return run_list(*list); });
    });
}

} // namespace keyloom::cli
