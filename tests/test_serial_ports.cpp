// The station's serial ports: the listing against a made-up sysfs and
// /dev, what a COMn is recorded as, and making COMn links.
#include "platform/file_system.h"
#include "platform/serial_line_posix.h"
#include "platform/serial_ports.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::PortsFolder;
using test::TempDir;
using test::write_bytes;

constexpr const char* kById = "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";

// A station as sysfs and /dev show it: ttyS0 with a UART, ttyS1 without
// one, ttyS10 a node with no driver (no sysfs entry), an FTDI adapter on ttyUSB0 with its by-id link, a modem-class
// device on ttyACM0 that sysfs does not know, a ports folder with COM5 on
// the adapter (through its by-id name), COM1 on ttyS0's number taken
// elsewhere, COM9 leading nowhere and COM4 on a real device outside the
// scan. Device nodes are plain files here: only their names and links count.
class Station : public testing::Test {
protected:
    void SetUp() override
    {
        roots_.sys = tmp_ / "sys";
        roots_.dev = tmp_ / "dev";
        const fs::path usb = roots_.sys / "devices" / "pci0000:00" / "usb1" / "1-1";
        fs::create_directories(usb / "1-1:1.0" / "ttyUSB0");
        write_bytes(usb / "idVendor", "0403\n");
        write_bytes(usb / "idProduct", "6001\n");
        write_bytes(usb / "serial", "A1B2C3\n");
        write_bytes(usb / "manufacturer", "FTDI\n");
        write_bytes(usb / "product", "FT232R USB UART\n");
        const fs::path tty = roots_.sys / "class" / "tty";
        for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0"})
            fs::create_directories(tty / name);
        write_bytes(tty / "ttyS0" / "type", "4\n");
        write_bytes(tty / "ttyS1" / "type", "0\n");
        fs::create_directory_symlink("../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", tty / "ttyUSB0" / "device");

        fs::create_directories(roots_.dev / "serial" / "by-id");
        for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ttyACM0", "ttySx", "tty0", "null"})
            write_bytes(roots_.dev / name, "");
        fs::create_symlink("../../ttyUSB0", roots_.dev / "serial" / "by-id" / kById);

        ports_.link_port(5, roots_.dev / "serial" / "by-id" / kById);
        ports_.link_port(1, roots_.dev / "ttyACM0");
        ports_.link_port(9, roots_.dev / "ttyUSB7");
        ports_.link_port(4, "/dev/null");
        write_bytes(folder() / "notes", "");
    }

    const fs::path& folder() const { return ports_.path(); }
    std::string dev(std::string_view name) const { return (roots_.dev / name).string(); }

    TempDir tmp_;
    PortsFolder ports_{tmp_ / "config"};
    platform::DeviceRoots roots_;
};

TEST_F(Station, ListsPortsWithTheirComNames)
{
    platform::PortListing listing;
    ASSERT_FALSE(platform::list_serial_ports(listing, roots_));
    EXPECT_EQ(listing.folder, folder());
    EXPECT_FALSE(listing.folder_problem);

    struct Expected {
        std::string path;
        platform::PortKind kind;
        std::vector<unsigned> coms;
        std::string by_id;
    };
    const std::vector<Expected> expected{
        // ttyS1 has no UART; ttyS0 is not COM1, which the folder gives to ttyACM0.
        {dev("ttyS0"), platform::PortKind::uart, {}, ""},
        {dev("ttyUSB0"), platform::PortKind::usb_serial, {5}, dev("serial/by-id/" + std::string(kById))},
        {dev("ttyACM0"), platform::PortKind::usb_acm, {1}, ""},
        {"/dev/null", platform::PortKind::other, {4}, ""},
    };
    ASSERT_EQ(listing.devices.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const platform::SerialDevice& d = listing.devices[i];
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(d.path, expected[i].path);
        EXPECT_EQ(d.kind, expected[i].kind);
        EXPECT_EQ(d.coms, expected[i].coms);
        EXPECT_EQ(d.by_id, expected[i].by_id);
    }
    const platform::SerialDevice& usb = listing.devices[1];
    EXPECT_EQ(usb.vendor_id, "0403");
    EXPECT_EQ(usb.product_id, "6001");
    EXPECT_EQ(usb.serial, "A1B2C3");
    EXPECT_EQ(usb.manufacturer, "FTDI");
    EXPECT_EQ(usb.product, "FT232R USB UART");
    EXPECT_EQ(listing.devices[3].vendor_id, "");

    ASSERT_EQ(listing.links.size(), 4u);
    EXPECT_EQ(listing.links[0].com, 1u);
    EXPECT_EQ(listing.links[1].com, 4u);
    EXPECT_EQ(listing.links[1].target, "/dev/null");
    EXPECT_EQ(listing.links[1].device, "/dev/null");
    EXPECT_FALSE(listing.links[1].problem);
    EXPECT_EQ(listing.links[2].com, 5u);
    EXPECT_EQ(listing.links[2].target, dev("serial/by-id/" + std::string(kById)));
    EXPECT_EQ(listing.links[2].device, fs::canonical(roots_.dev / "ttyUSB0").string());
    EXPECT_EQ(listing.links[2].problem, platform::FileError::not_device); // a plain file stands in for it here
    EXPECT_EQ(listing.links[3].com, 9u);
    EXPECT_EQ(listing.links[3].device, "");
    EXPECT_EQ(listing.links[3].problem, std::errc::no_such_file_or_directory);
}

TEST_F(Station, WithoutSysfsEveryNodeCounts)
{
    roots_.sys = tmp_ / "none";
    platform::PortListing listing;
    ASSERT_FALSE(platform::list_serial_ports(listing, roots_));
    std::vector<std::string> paths;
    for (const auto& d : listing.devices)
        paths.push_back(d.path);
    EXPECT_EQ(paths, (std::vector<std::string>{dev("ttyS0"), dev("ttyS1"), dev("ttyS10"), dev("ttyUSB0"),
                                               dev("ttyACM0"), "/dev/null"}));
    EXPECT_EQ(listing.devices[2].coms, std::vector<unsigned>{11});
    EXPECT_EQ(listing.devices[3].vendor_id, "");
}

TEST_F(Station, FolderOthersMayWriteIsPointedOut)
{
    fs::permissions(folder(), fs::perms::group_write, fs::perm_options::add);
    platform::PortListing listing;
    ASSERT_FALSE(platform::list_serial_ports(listing, roots_));
    EXPECT_EQ(listing.folder_problem, platform::FileError::unprotected);
}

// Whoever may change the links could send a burn's keys to his own device.
TEST_F(Station, NoPortOpensThroughAFolderOthersMayWrite)
{
    fs::path out;
    ASSERT_FALSE(platform::resolve_port_name("COM5", out));
    fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(platform::resolve_port_name("COM5", out), platform::FileError::unsafe_ports_folder);
    platform::SerialLine line;
    EXPECT_EQ(line.open_exclusive("\\\\.\\COM5"), platform::FileError::unsafe_ports_folder);
    EXPECT_EQ(platform::describe_port(5, roots_), "");
    // A COMn without an entry never reads the folder's links.
    EXPECT_FALSE(platform::resolve_port_name("COM2", out));
    EXPECT_EQ(out, "/dev/ttyS1");
}

TEST_F(Station, MissingDeviceFolderFails)
{
    roots_.dev = tmp_ / "none";
    platform::PortListing listing;
    EXPECT_EQ(platform::list_serial_ports(listing, roots_), std::errc::no_such_file_or_directory);
}

TEST_F(Station, DescribesComForRecords)
{
    const std::string by_id = dev("serial/by-id/" + std::string(kById));
    EXPECT_EQ(platform::describe_port(5, roots_), by_id);                               // through the by-id name
    EXPECT_EQ(platform::describe_port(1, roots_), fs::canonical(dev("ttyACM0")).string()); // no by-id name
    EXPECT_EQ(platform::describe_port(11, roots_), fs::canonical(dev("ttyS10")).string()); // no link: ttyS{n-1}
    EXPECT_EQ(platform::describe_port(9, roots_), dev("ttyUSB7"));                      // leads nowhere: the link's text
    EXPECT_EQ(platform::describe_port(3, roots_), dev("ttyS2"));                        // neither link nor device
    EXPECT_EQ(platform::describe_port(0, roots_), "");
    EXPECT_EQ(platform::describe_port(-1, roots_), "");

    // A COMn link straight to the node still records the by-id name.
    fs::remove(folder() / "COM5");
    fs::create_symlink(roots_.dev / "ttyUSB0", folder() / "COM5");
    EXPECT_EQ(platform::describe_port(5, roots_), by_id);
}

// ---- ports link ---------------------------------------------------------------

class PortLink : public testing::Test {
protected:
    std::error_code link(unsigned com, const fs::path& device)
    {
        where_.clear();
        return platform::link_port(com, device, where_);
    }
    const fs::path& folder() const { return ports_.path(); }

    TempDir tmp_;
    PortsFolder ports_{tmp_ / "config"};
    fs::path where_;
};

TEST_F(PortLink, MakesTheFolderAndReplacesLinks)
{
    ASSERT_FALSE(link(3, "/dev/null"));
    EXPECT_EQ(where_, folder() / "COM3");
    EXPECT_EQ(fs::read_symlink(folder() / "COM3"), "/dev/null");
    EXPECT_EQ(test::file_mode(folder()) & 022, 0u);

    // Stored as given: a name that survives replugging stays that name.
    fs::create_symlink("/dev/null", tmp_ / "by-id-like");
    ASSERT_FALSE(link(3, tmp_ / "by-id-like"));
    EXPECT_EQ(fs::read_symlink(folder() / "COM3"), tmp_ / "by-id-like");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"COM3"}); // no temporary left behind
}

TEST_F(PortLink, Refusals)
{
    write_bytes(tmp_ / "file", "");
    fs::create_directories(folder());
    write_bytes(folder() / "COM2", "");
    fs::create_directory(folder() / "COM6");

    struct Row {
        const char* title;
        unsigned com;
        fs::path device;
        std::error_code expected;
        fs::path where;
    };
    const Row rows[] = {
        {"regular_file", 3, tmp_ / "file", platform::FileError::not_device, tmp_ / "file"},
        {"folder", 3, tmp_.path(), platform::FileError::not_device, tmp_.path()},
        {"missing", 3, tmp_ / "none", std::make_error_code(std::errc::no_such_file_or_directory), tmp_ / "none"},
        {"relative", 3, "null", std::make_error_code(std::errc::invalid_argument), "null"},
        {"com_zero", 0, "/dev/null", std::make_error_code(std::errc::invalid_argument), "/dev/null"},
        {"entry_is_a_file", 2, "/dev/null", std::make_error_code(std::errc::file_exists), folder() / "COM2"},
        {"entry_is_a_folder", 6, "/dev/null", std::make_error_code(std::errc::file_exists), folder() / "COM6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        EXPECT_EQ(link(row.com, row.device), row.expected);
        EXPECT_EQ(where_, row.where);
    }
    EXPECT_FALSE(fs::exists(folder() / "COM3"));
    EXPECT_TRUE(fs::is_regular_file(folder() / "COM2"));

    fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(link(3, "/dev/null"), platform::FileError::unprotected);
    EXPECT_EQ(where_, folder());
    EXPECT_FALSE(fs::exists(folder() / "COM3"));
}

// Another user's folder, or a device reached through another user's link
// in a folder anyone may write: made with chown, so root only.
TEST_F(PortLink, RefusesWhatAnotherUserControls)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    constexpr uid_t kOther = 65534;
    const fs::path shared = tmp_ / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink("/dev/null", shared / "port");
    ASSERT_EQ(::lchown((shared / "port").c_str(), kOther, kOther), 0);
    EXPECT_EQ(link(3, shared / "port"), platform::FileError::foreign_link);

    fs::create_directories(folder());
    ASSERT_EQ(::chown(folder().c_str(), kOther, kOther), 0);
    EXPECT_EQ(link(3, "/dev/null"), platform::FileError::foreign_owner);
    EXPECT_EQ(where_, folder());
    EXPECT_FALSE(fs::exists(folder() / "COM3"));
}

} // namespace
} // namespace keyloom
