// Serial burning end to end through the export, against pseudo-terminals
// reached through a private ports folder; plus the port-name resolution
// and the settings builder of the serial line layer.
#include "exports/last_message.h"
#include "keyloom.h"
#include "platform/serial_line_posix.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::PortsFolder;
using test::ScopedEnv;
using test::TempDir;

using Bytes = std::vector<std::uint8_t>;

// Counts the entries of /proc/self/fd. The iterator's own descriptor on that folder is in the
// count too, so the number means something only when compared with another call's result, as the
// refused-port test does before and after a burn.
std::size_t open_descriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// A pseudo-terminal pair; the slave is the "device" behind COM7. The test
// keeps its own slave descriptor open so the pair survives the library's
// close and the slave's termios can be read afterwards.
class PtyPort : public testing::Test {
protected:
    // The tests of the line layer spell this number out as COM7, so the two have to change
    // together. The refused cases link ports 8, 9 and 10 to keep clear of the entry that SetUp
    // makes.
    static constexpr int kPort = 7;

    void SetUp() override
    {
        char name[128] = {};
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0) << std::strerror(errno);
        slave_path_ = name;
        ports_.link_port(kPort, slave_path_);
        // Overwrites any message left by an earlier test in this process, so that the text checked
        // after a burn was set by that burn.
        SetLastMessage("");
    }

    // Also runs when SetUp stopped at a failed openpty. Both descriptors may then still be -1, for
    // which close just returns an error.
    void TearDown() override
    {
        ::close(master_);
        ::close(slave_);
    }

    void link_port(int n, const fs::path& target) { ports_.link_port(n, target); }

    // Reads exactly n bytes from the master side, or what came within the time limit.
    Bytes read_master(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The time left is worked out anew on each pass, so the limit covers the whole read and
        // not one poll. Asking for at most the missing bytes leaves any surplus in the pty, where
        // master_has_more can find it. A block of 12345 bytes takes at least four passes with the
        // 4096-byte buffer.
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{master_, POLLIN, 0};
            // The test for time left comes first because poll takes a negative timeout as "wait
            // forever".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buf[4096];
            const ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // Meant to be called once the expected bytes have been read; it then gives stray ones 100 ms
    // to show up. It relies on the test's own slave descriptor: with no slave open, poll would
    // report a hang-up, which counts as more than zero here.
    bool master_has_more() const
    {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, 100) > 0;
    }

    // Terminal settings belong to the device and not to a descriptor, so what the library sets
    // through its own descriptor can be read through this one.
    termios slave_termios() const
    {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }

    // Burns `payload` while the master side is drained, as a device would.
    int burn_and_read(const Bytes& payload, Bytes& received)
    {
        // The reader needs a thread of its own, hence launch::async: a deferred task would start
        // only at get(), after the burn, and a payload larger than the pty's buffer would then
        // stall the write. If bytes are missing, the reader gives up at its time limit and get()
        // returns what came.
        auto reader = std::async(std::launch::async, [&] { return read_master(payload.size()); });
        const int result = RSA_BurnDeviceBySerialPort(kPort, payload.data(), static_cast<int32_t>(payload.size()));
        received = reader.get();
        return result;
    }

    TempDir config_;
    // Must stay below config_: members are built in order of declaration, and this one takes its
    // path from that folder.
    PortsFolder ports_{config_.path()};
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// ---- Successful burns -------------------------------------------------------

struct PayloadCase {
    const char* title;
    Bytes payload;
};
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of the
// type. It makes a failure show the title and not a dump of the payload.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.title; }

// The pattern makes lost, repeated or swapped stretches visible. Since 7 is odd, i * 7 runs
// through all 256 byte values before it repeats, and i / 256 shifts each further run by one: byte
// 0 is 0, byte 256 is 1793 mod 256 = 1, and byte 512 is 2.
Bytes counting_block(std::size_t size)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return b;
}

class Burn : public PtyPort, public testing::WithParamInterface<PayloadCase> {};

TEST_P(Burn, ExactBytesArrive)
{
    const Bytes& payload = GetParam().payload;
    Bytes received;
    EXPECT_EQ(burn_and_read(payload, received), static_cast<int>(payload.size()));
    EXPECT_STREQ(RSA_GetLastError(), "WriteData success!");
    EXPECT_EQ(received, payload);
    EXPECT_FALSE(master_has_more());
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, Burn,
    testing::Values(
        // NUL, LF, CR and XON/XOFF go out untranslated and are not taken as flow control.
        PayloadCase{"control_bytes", {0x00, 0x0A, 0x0D, 0x11, 0x13, 0x0D, 0x0A, 0x00, 0x7F, 0xFF}},
        PayloadCase{"one_byte", {0x41}},
        PayloadCase{"block_of_several_kilobytes", counting_block(12345)}),
    [](const auto& p) { return std::string(p.param.title); });

TEST_F(PtyPort, LineIsSetTo9600_8N1Raw)
{
    // Makes the later OPOST check worth something: the flag has to be set beforehand for its
    // absence to show that the burn cleared it.
    ASSERT_NE(slave_termios().c_oflag & OPOST, 0u) << "a fresh pty should start cooked";
    const Bytes payload{'x'};
    Bytes received;
    ASSERT_EQ(burn_and_read(payload, received), 1);

    const termios t = slave_termios();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    // CSIZE is a field of two bits and not a flag, so the masked value is compared with CS8; a
    // test for non-zero would also pass CS6 and CS7.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
}

// The second burn has to open the port again, so it would fail if the first one had kept its
// descriptor or its hold on the port.
TEST_F(PtyPort, SuccessiveCallsBothSucceed)
{
    const Bytes first{'o', 'n', 'e'}, second{'t', 'w', 'o', '\n'};
    Bytes received;
    EXPECT_EQ(burn_and_read(first, received), 3);
    EXPECT_EQ(received, first);
    EXPECT_EQ(burn_and_read(second, received), 4);
    EXPECT_EQ(received, second);
    EXPECT_STREQ(RSA_GetLastError(), "WriteData success!");
}

TEST_F(PtyPort, ZeroLengthOpensConfiguresAndSucceeds)
{
    // A null pointer is accepted here because the length is 0; with length 3 it is refused, as the
    // bad-block cases show. The result 0 is the number of bytes written, while failures return -1.
    EXPECT_EQ(RSA_BurnDeviceBySerialPort(kPort, nullptr, 0), 0);
    EXPECT_STREQ(RSA_GetLastError(), "WriteData success!");
    const termios t = slave_termios();
    EXPECT_EQ(cfgetospeed(&t), B9600); // the port was opened and configured
    EXPECT_FALSE(master_has_more());
}

// ---- Refusals -------------------------------------------------------------------

TEST_F(PtyPort, PortHeldByAnotherProcessIsLeftAlone)
{
    // Two pipes keep the processes in step: the child reports on `ready` once it has tried for the
    // lock, then waits on `go` until the parent has made its attempt. The child leaves through
    // _exit so that it does not run the test program's own exit work.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The holder: locks the port as a cooperating program does, then
        // keeps using it after the refused attempt.
        const int fd = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
        char c = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'L' : 'E';
        (void)!::write(ready[1], &c, 1);
        if (::read(go[0], &c, 1) != 1)
            ::_exit(2);
        // The terminating NUL is left out, so ten bytes go out. There is no line feed in the text
        // because the line is still cooked and would send one as CR LF.
        const char msg[] = "still mine";
        ::_exit(::write(fd, msg, sizeof msg - 1) == sizeof msg - 1 ? 0 : 3);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    const termios before = slave_termios();

    const Bytes payload{'n', 'o'};
    EXPECT_EQ(RSA_BurnDeviceBySerialPort(kPort, payload.data(), 2), -1);
    EXPECT_STREQ(RSA_GetLastError(), "InitPort fail!");

    const termios after = slave_termios();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the holder's line settings were changed";
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    const std::string expected = "still mine";
    // Also shows that the refused burn wrote nothing: its two bytes would have come first, and the
    // ten bytes read would be "nostill mi".
    EXPECT_EQ(read_master(expected.size()), Bytes(expected.begin(), expected.end()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

enum class Behind { nothing, missing_target, regular_file, dev_null };

struct RefusedCase {
    const char* title;
    int port;
    Behind behind; // what the ports folder has for this port
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.title; }

class RefusedPort : public PtyPort, public testing::WithParamInterface<RefusedCase> {};

// After each refusal the number of open descriptors must be what it was, which catches a port that
// was opened, found unsuitable and not closed. The count is taken after the links and files are
// made, right before the call.
TEST_P(RefusedPort, InitPortFailsAndLeavesNoDescriptor)
{
    const auto& c = GetParam();
    switch (c.behind) {
    case Behind::nothing: break;
    case Behind::missing_target: link_port(c.port, config_ / "gone"); break;
    case Behind::regular_file:
        test::write_bytes(config_ / "file", "plain");
        link_port(c.port, config_ / "file");
        break;
    case Behind::dev_null: link_port(c.port, "/dev/null"); break;
    }
    const std::size_t fds = open_descriptors();
    const Bytes payload{1, 2, 3};
    EXPECT_EQ(RSA_BurnDeviceBySerialPort(c.port, payload.data(), 3), -1);
    EXPECT_STREQ(RSA_GetLastError(), "InitPort fail!");
    EXPECT_EQ(open_descriptors(), fds);
    // Opening the file with truncation, or writing the payload to it before noticing that it is no
    // device, would change this text.
    if (c.behind == Behind::regular_file) {
        EXPECT_EQ(test::read_bytes(config_ / "file"), "plain");
    }
}

// The lowest int is here for the fallback name, which uses the port number less one: that
// subtraction would overflow if it came before the range check.
INSTANTIATE_TEST_SUITE_P(
    Ports, RefusedPort,
    testing::Values(RefusedCase{"port_zero", 0, Behind::nothing},
                    RefusedCase{"negative_port", -1, Behind::nothing},
                    RefusedCase{"lowest_int", INT32_MIN, Behind::nothing},
                    RefusedCase{"absent_port", 4000, Behind::nothing}, // no entry and no /dev/ttyS3999
                    RefusedCase{"dangling_link", 8, Behind::missing_target},
                    RefusedCase{"regular_file", 9, Behind::regular_file},
                    RefusedCase{"dev_null", 10, Behind::dev_null}),
    [](const auto& p) { return std::string(p.param.title); });

struct BadBlockCase {
    const char* title;
    bool null_data;
    int32_t length;
};
void PrintTo(const BadBlockCase& c, std::ostream* os) { *os << c.title; }

class BadBlock : public PtyPort, public testing::WithParamInterface<BadBlockCase> {};

// The port is present and free, so the arguments alone cause the refusal. The message is the one
// for writing and not the one for opening, yet the line settings must be untouched: the block is
// checked before the port is configured.
TEST_P(BadBlock, RefusedWithoutTouchingThePort)
{
    const auto& c = GetParam();
    const Bytes payload{1, 2, 3};
    const termios before = slave_termios();
    EXPECT_EQ(RSA_BurnDeviceBySerialPort(kPort, c.null_data ? nullptr : payload.data(), c.length), -1);
    EXPECT_STREQ(RSA_GetLastError(), "WriteData fail!");
    const termios after = slave_termios();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_FALSE(master_has_more());
}

INSTANTIATE_TEST_SUITE_P(Arguments, BadBlock,
                         testing::Values(BadBlockCase{"negative_length", false, -1},
                                         BadBlockCase{"lowest_length", false, INT32_MIN},
                                         BadBlockCase{"null_data_with_length", true, 3}),
                         [](const auto& p) { return std::string(p.param.title); });

// ---- The line layer -----------------------------------------------------------

TEST_F(PtyPort, WriteTimeOutEndsAWriteThatCannotComplete)
{
    platform::SerialLine line;
    // An error_code converts to true when it holds an error, so ASSERT_FALSE here means that the
    // call succeeded. The same reading applies to the other calls of this layer.
    ASSERT_FALSE(line.open_exclusive("\\\\.\\COM7"));
    ASSERT_FALSE(line.set_timeouts({0, 0, 0, 0, 200}));
    // Nobody reads the master side, so the pty fills up and stops taking bytes.
    const Bytes block(1 << 20, 0x55);
    EXPECT_EQ(line.write(block), std::errc::timed_out);
}

TEST_F(PtyPort, ExclusiveOpenRefusesASecondLine)
{
    // Both lines are in one process, so the exclusion has to work between two opens and not just
    // between processes. The refused object must also stay usable, since it opens the port once
    // the first line is closed.
    platform::SerialLine first, second;
    ASSERT_FALSE(first.open_exclusive("COM7"));
    EXPECT_EQ(second.open_exclusive("COM7"), std::errc::device_or_resource_busy);
    EXPECT_FALSE(second.is_open());
    first.close();
    EXPECT_FALSE(second.open_exclusive("COM7")); // closing gave the port up
}

struct NameCase {
    const char* title;
    const char* name;
    const char* expected; // relative: inside the ports folder; null: refused
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.title; }

class PortName : public testing::TestWithParam<NameCase> {};

TEST_P(PortName, Resolves)
{
    const auto& c = GetParam();
    TempDir config;
    const PortsFolder ports(config.path());
    // Neither target has to exist. The result is the path of the entry itself and not what it
    // points to, so COM3 gives the COM3 path in the ports folder and never /dev/ttyUSB0.
    ports.link_port(3, "/dev/ttyUSB0");
    ports.link_port(12, "/nowhere");

    fs::path out;
    const std::error_code ec = platform::resolve_port_name(c.name, out);
    if (c.expected == nullptr) {
        EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    const fs::path expected = c.expected;
    EXPECT_EQ(out, expected.is_absolute() ? expected : ports.path() / expected);
}

// Without an entry, COMn falls back to ttyS(n-1): COM1 gives ttyS0 and COM25 gives ttyS24. COM03
// is refused rather than read as 3, and 99999999999 does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Names, PortName,
    testing::Values(NameCase{"device_namespace", "\\\\.\\COM3", "COM3"},
                    NameCase{"bare_name", "COM3", "COM3"},
                    NameCase{"lower_case", "\\\\.\\com3", "COM3"},
                    NameCase{"dangling_entry_is_kept", "\\\\.\\COM12", "COM12"},
                    NameCase{"no_entry_falls_back", "\\\\.\\COM1", "/dev/ttyS0"},
                    NameCase{"two_digits", "\\\\.\\COM25", "/dev/ttyS24"},
                    NameCase{"port_zero", "\\\\.\\COM0", nullptr},
                    NameCase{"negative", "\\\\.\\COM-1", nullptr},
                    NameCase{"leading_zero", "\\\\.\\COM03", nullptr},
                    NameCase{"no_number", "\\\\.\\COM", nullptr},
                    NameCase{"trailing_text", "\\\\.\\COM3x", nullptr},
                    NameCase{"too_large", "\\\\.\\COM99999999999", nullptr},
                    NameCase{"other_device", "\\\\.\\LPT1", nullptr}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(PortsFolder, FollowsTheConfigurationHome)
{
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        ScopedEnv home("HOME", "/home/op");
        EXPECT_EQ(platform::ports_folder(), fs::path("/cfg/keyloom/ports"));
    }
    // None of the three is an absolute path, so the folder under HOME is used instead. The cast
    // lets the list deduce one element type, and the null entry is replaced in the failure text
    // because streaming a null string is undefined.
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/cfg"}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
        ScopedEnv home("HOME", "/home/op");
        EXPECT_EQ(platform::ports_folder(), fs::path("/home/op/.config/keyloom/ports")) << (ignored ? ignored : "unset");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_TRUE(platform::ports_folder().empty());
}

struct SettingsCase {
    const char* title;
    const char* text;
    bool accepted;
    // Refused rows put 0 here and in cflag; the test returns before it looks at either.
    speed_t speed;
    tcflag_t cflag; // CSIZE | PARENB | PARODD | CSTOPB when accepted
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.title; }

class LineSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(LineSettings, Build)
{
    const auto& c = GetParam();
    platform::LineState state;
    termios start{};
    // The starting state is the opposite of what the builder must produce: OPOST, IXON and CRTSCTS
    // are switched on again after cfmakeraw, so their absence at the end is the builder's work.
    // The speed of 38400 shows what a text without "baud" keeps, as in "parity=o data=5".
    cfmakeraw(&start);
    start.c_oflag |= OPOST;
    start.c_iflag |= IXON;
    start.c_cflag |= CRTSCTS;
    cfsetspeed(&start, B38400);
    platform::store(state, start);
    const platform::LineState before = state;

    const std::error_code ec = platform::build_line_state(c.text, state);
    if (!c.accepted) {
        EXPECT_EQ(ec, std::errc::invalid_argument);
        // A text has to be accepted whole before anything is stored. In "baud=9600 speed=9600" the
        // first setting is valid and the second key is unknown, and the speed must still be the
        // old one.
        EXPECT_EQ(before.system, state.system) << "refused text changed the state";
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    const termios t = platform::termios_of(state);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // PARODD is in the mask to tell the parities apart: odd needs PARENB and PARODD, even needs
    // PARENB alone.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), c.cflag);
    // Always binary, without flow control.
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & IXON, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LineSettings,
    testing::Values(SettingsCase{"burn_settings", "baud=9600 parity=N data=8 stop=1", true, B9600, CS8},
                    SettingsCase{"even_seven_two", "baud=115200 parity=E data=7 stop=2", true, B115200, CS7 | PARENB | CSTOPB},
                    SettingsCase{"odd_lower_case", "parity=o data=5", true, B38400, CS5 | PARENB | PARODD},
                    SettingsCase{"unknown_speed", "baud=9601", false, 0, 0},
                    SettingsCase{"bad_parity", "parity=X", false, 0, 0},
                    SettingsCase{"nine_data_bits", "data=9", false, 0, 0},
                    SettingsCase{"one_and_a_half_stop_bits", "stop=1.5", false, 0, 0},
                    SettingsCase{"unknown_key", "baud=9600 speed=9600", false, 0, 0},
                    SettingsCase{"no_value", "baud", false, 0, 0}),
    [](const auto& p) { return std::string(p.param.title); });

} // namespace
} // namespace keyloom
