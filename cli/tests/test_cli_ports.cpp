// keyloom ports: the listing a user reads and scripts parse, and ports link.
#include "cli_runner.h"

#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace keyloom::cli::test {
namespace {

namespace fs = std::filesystem;
using keyloom::test::TempDir;
using keyloom::test::write_bytes;

// A made-up station: a UART, an FTDI adapter with its by-id name and USB
// descriptor, and a ports folder with COM3 on the adapter and COM9
// leading nowhere. Device nodes are plain files: names and links count.
class PortsCli : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test may delete or change parts of this
    // tree without affecting the others. Parent folders come first, because neither write_bytes
    // nor create_symlink is relied on to make them.
    void SetUp() override
    {
        const fs::path usb = tmp_ / "sys" / "devices" / "usb1" / "1-2";
        // The descriptor files below belong to 1-2, two levels above this tty folder, so the tool
        // has to climb from the tty to find them.
        fs::create_directories(usb / "1-2:1.0" / "ttyUSB0");
        write_bytes(usb / "idVendor", "0403\n");
        write_bytes(usb / "idProduct", "6001\n");
        write_bytes(usb / "serial", "A1B2C3\n");
        write_bytes(usb / "manufacturer", "FTDI\n");
        write_bytes(usb / "product", "FT232R USB UART\n");
        const fs::path tty = tmp_ / "sys" / "class" / "tty";
        fs::create_directories(tty / "ttyS0");
        fs::create_directories(tty / "ttyUSB0");
        write_bytes(tty / "ttyS0" / "type", "4\n");
        // The relative target counts from the folder holding the link: three steps up from
        // sys/class/tty/ttyUSB0 is sys, then down into devices. ttyS0 gets no such link and so has
        // no USB details.
        fs::create_directory_symlink("../../../devices/usb1/1-2/1-2:1.0/ttyUSB0", tty / "ttyUSB0" / "device");
        fs::create_directories(tmp_ / "dev" / "serial" / "by-id");
        write_bytes(tmp_ / "dev" / "ttyS0", "");
        write_bytes(tmp_ / "dev" / "ttyUSB0", "");
        fs::create_symlink("../../ttyUSB0", tmp_ / "dev" / "serial" / "by-id" / "usb-FTDI_A1B2C3-if00-port0");
        fs::create_directories(folder());
        // COM3 reaches the adapter in two hops, through the by-id link to dev/ttyUSB0, so matching
        // it to its device means resolving the whole chain.
        fs::create_symlink(tmp_ / "dev" / "serial" / "by-id" / "usb-FTDI_A1B2C3-if00-port0", folder() / "COM3");
        // create_symlink doesn't check its target, and ttyUSB7 is never created.
        fs::create_symlink(tmp_ / "dev" / "ttyUSB7", folder() / "COM9");
    }

    CliResult run(std::vector<std::string> args) const
    {
        CliRun r;
        r.args = std::move(args);
        // Both variables point into tmp_, so the expected output doesn't depend on the host's
        // ports or the user's own links.
        r.env = {"KEYLOOM_DEVICE_ROOT=" + tmp_.path().string(), "XDG_CONFIG_HOME=" + (tmp_ / "config").string()};
        return run_cli(r);
    }
    fs::path folder() const { return tmp_ / "config" / "keyloom" / "ports"; }
    std::string at(const std::string& name) const { return (tmp_ / name).string(); }

    TempDir tmp_;
};

TEST_F(PortsCli, ListsDevicesWithTheirComNamesThenTheLinks)
{
    const auto r = run({"ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string usb = at("dev/ttyUSB0");
    // The shared prefix cancels out, leaving the two characters by which ttyUSB0 is longer than
    // ttyS0. The longest device path sets the column width; the longer by-id path on its own line
    // doesn't widen it.
    const std::string pad(usb.size() - at("dev/ttyS0").size(), ' ');
    const std::string blank(usb.size() - 6, ' '); // under DEVICE
    // COM1 has no link in the folder, yet ttyS0 is listed under it. COM3 still names its adapter
    // although the links section reports a problem with it, and problem links leave the exit
    // status at 0.
    EXPECT_EQ(r.out, "PORT  DEVICE" + blank + "  WHAT\n"
                     "COM1  " + at("dev/ttyS0") + pad + "  UART\n"
                     "COM3  " + usb + "  USB serial 0403:6001, serial A1B2C3, FTDI FT232R USB UART\n"
                     "      " + at("dev/serial/by-id/usb-FTDI_A1B2C3-if00-port0") + "\n"
                     "\n"
                     "Links in " + folder().string() + ":\n"
                     "COM3 -> " + at("dev/serial/by-id/usb-FTDI_A1B2C3-if00-port0") + ": not a character device\n"
                     "COM9 -> " + at("dev/ttyUSB7") + ": No such file or directory\n");
}

TEST_F(PortsCli, JsonForScripts)
{
    const auto r = run({"ports", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["ports"].size(), 2u);
    const auto& usb = json["ports"][1];
    EXPECT_EQ(usb["device"], at("dev/ttyUSB0"));
    EXPECT_EQ(usb["kind"], "usb-serial");
    EXPECT_EQ(usb["coms"], nlohmann::json::array({3}));
    EXPECT_EQ(usb["by_id"], at("dev/serial/by-id/usb-FTDI_A1B2C3-if00-port0"));
    EXPECT_EQ(usb["vendor_id"], "0403");
    EXPECT_EQ(usb["serial"], "A1B2C3");
    // The parsed document is const, and looking up an absent key in a const nlohmann object is not
    // allowed, so fields without a value must be present as null.
    EXPECT_TRUE(json["ports"][0]["vendor_id"].is_null());
    EXPECT_EQ(json["folder"], folder().string());
    EXPECT_TRUE(json["folder_problem"].is_null());
    ASSERT_EQ(json["links"].size(), 2u);
    EXPECT_EQ(json["links"][1]["com"], 9);
    EXPECT_TRUE(json["links"][1]["device"].is_null());
    EXPECT_EQ(json["links"][1]["problem"], "No such file or directory");
}

TEST_F(PortsCli, EmptyStationSaysSo)
{
    // The entries under sys stay, so this also checks that a tty without a node in dev is not
    // listed.
    fs::remove_all(tmp_ / "dev");
    fs::create_directory(tmp_ / "dev");
    fs::remove_all(folder());
    const auto r = run({"ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No serial ports found.\n\nNo COMn links in " + folder().string() +
                         "; make one with: keyloom ports link COMn DEVICE\n");
}

TEST_F(PortsCli, LinkMakesTheNameTheListingThenShows)
{
    // The lower-case name must come back as COM4. /dev/null is a real character device, so it
    // passes the check that the fixture's plain files fail.
    auto r = run({"ports", "link", "com4", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "COM4 -> /dev/null\n");
    EXPECT_EQ(fs::read_symlink(folder() / "COM4"), "/dev/null");

    r = run({"ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The newlines at both ends pin the whole line: no description and no trailing padding.
    EXPECT_NE(r.out.find("\nCOM4  /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nCOM4 -> /dev/null\n"), std::string::npos) << r.out;
}

TEST_F(PortsCli, LinkRefusals)
{
    fs::create_directory(tmp_ / "work");
    write_bytes(tmp_ / "work" / "file", "");
    // A plain file occupies the name COM2, which linking must not replace.
    write_bytes(folder() / "COM2", "");
    struct Row {
        const char* title;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 is for well-formed requests that are refused, 2 for a malformed or incomplete
    // command line.
    const Row rows[] = {
        {"not_a_device", {"ports", "link", "COM3", at("work/file")}, 1,
         "cannot link COM3: " + at("work/file") + ": not a character device"},
        {"missing_device", {"ports", "link", "COM3", at("work/none")}, 1,
         "cannot link COM3: " + at("work/none") + ": No such file or directory"},
        {"entry_not_a_link", {"ports", "link", "COM2", "/dev/null"}, 1,
         "cannot link COM2: " + (folder() / "COM2").string() + ": not a link; move it away first"},
        {"port_zero", {"ports", "link", "COM0", "/dev/null"}, 2, "expected COMn with n from 1"},
        {"not_a_port_name", {"ports", "link", "LPT1", "/dev/null"}, 2, "expected COMn with n from 1"},
        {"device_missing", {"ports", "link", "COM3"}, 2, "device is required"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const auto r = run(row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(is_error_line(r.err, row.message)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Two rows tried to relink COM3; their failure must leave the earlier link untouched.
    EXPECT_EQ(fs::read_symlink(folder() / "COM3"), tmp_ / "dev" / "serial" / "by-id" / "usb-FTDI_A1B2C3-if00-port0");

    // This comes after the rows because they share the folder and would otherwise meet this
    // refusal.
    fs::permissions(folder(), fs::perms::group_write, fs::perm_options::add);
    const auto r = run({"ports", "link", "COM5", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, folder().string() + ": others may write the ports folder")) << r.err;
    // exists follows links and /dev/null exists, so false here means no link was made.
    EXPECT_FALSE(fs::exists(folder() / "COM5"));
}

} // namespace
} // namespace keyloom::cli::test
