/*
 * Drives a serial device through termios behind the Windows-shaped calls of SerialLine. Opening
 * turns a COM name into a device path, locks the device and only then keeps the descriptor, which
 * the other calls share until close. Settings text is worked into the termios bytes of a
 * LineState, which set_state writes to the device and reads back to compare. Open has to come
 * first and resets the time-outs, so set_timeouts follows it. Reading the state before building on
 * it keeps the device's values for fields the text does not name.
 */
#include "serial_line_posix.h"

#include "file_system.h"
#include "posix_support.h"
#include "serial_ports.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare these codes with std::errc values.
std::error_code errno_code(int err) noexcept { return {err, std::generic_category()}; }
std::error_code last_errno() noexcept { return errno_code(errno); }
int fd_of(const FileHandle& file) noexcept { return static_cast<int>(file.native()); }

fs::path absolute_from_env(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value != '/')
        return {}; // unset, empty or relative: the base directory rules ignore it
    return value;
}

struct Speed {
    unsigned baud;
    speed_t code;
};

// termios takes speed codes, not plain rates, so a rate missing here, such as 12345, cannot be set
// and ends as EINVAL.
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// from_chars stops at the first character that is not a digit, so the end check is what refuses
// "9600x". Signs, leading spaces and values too large for unsigned fail too. `out` may have
// changed even when the result is false.
bool parse_unsigned(std::string_view text, unsigned& out) noexcept
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

// Binary line, no flow control: what the Windows builder sets by default.
void make_raw(termios& t) noexcept
{
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    // With output processing on, the driver could send byte 0x0A as 0x0D 0x0A and so alter binary
    // data.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    // With ICANON off these two slots govern reads: wait for at least one byte, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// Changes one group of fields in `t`. Every refusal returns before `t` is touched, and a key given
// twice takes its last value.
std::error_code apply_setting(std::string_view key, std::string_view value, termios& t) noexcept
{
    const std::error_code invalid = errno_code(EINVAL);
    unsigned number = 0;
    if (key == "baud") {
        if (!parse_unsigned(value, number))
            return invalid;
        for (const Speed& s : kSpeeds) {
            if (s.baud == number) {
                ::cfsetispeed(&t, s.code);
                ::cfsetospeed(&t, s.code);
                return {};
            }
        }
        return invalid;
    }
    if (key == "parity") {
        if (value.size() != 1)
            return invalid;
        // PARENB turns the parity bit on and PARODD makes it odd. CMSPAR fixes it instead: always
        // 1 (mark) with PARODD, always 0 (space) without.
        tcflag_t bits = 0;
        switch (value[0]) {
        case 'N': case 'n': break;
        case 'E': case 'e': bits = PARENB; break;
        case 'O': case 'o': bits = PARENB | PARODD; break;
        case 'M': case 'm': bits = PARENB | PARODD | CMSPAR; break;
        case 'S': case 's': bits = PARENB | CMSPAR; break;
        default: return invalid;
        }
        // All three bits are cleared first; otherwise a change from mark to even would leave
        // PARODD and CMSPAR set.
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR)) | bits;
        if (bits != 0)
            t.c_iflag |= INPCK;
        else
            t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        return {};
    }
    if (key == "data") {
        if (!parse_unsigned(value, number) || number < 5 || number > 8)
            return invalid;
        // The range check above keeps the index within 0 to 3: data=8 picks sizes[3], which is
        // CS8.
        constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizes[number - 5];
        return {};
    }
    if (key == "stop") {
        if (value == "1")
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        else if (value == "2")
            t.c_cflag |= CSTOPB;
        else
            return invalid; // 1.5 stop bits have no termios form
        return {};
    }
    return invalid;
}

// The bits a device must have taken for the settings to count as applied.
constexpr tcflag_t kCheckedCflag = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CLOCAL | CREAD | CRTSCTS;
// INPCK and the break flags are not in this mask, so a device that differs only there still counts
// as set.
constexpr tcflag_t kCheckedIflag = INLCR | IGNCR | ICRNL | IXON | IXOFF | ISTRIP;
constexpr tcflag_t kCheckedOflag = OPOST;
constexpr tcflag_t kCheckedLflag = ECHO | ICANON | ISIG | IEXTEN;

bool took_settings(const termios& want, const termios& got) noexcept
{
    // Speeds are read through the cfget calls because their place inside termios is up to the
    // system.
    return ::cfgetospeed(&want) == ::cfgetospeed(&got) && ::cfgetispeed(&want) == ::cfgetispeed(&got) &&
           (want.c_cflag & kCheckedCflag) == (got.c_cflag & kCheckedCflag) &&
           (want.c_iflag & kCheckedIflag) == (got.c_iflag & kCheckedIflag) &&
           (want.c_oflag & kCheckedOflag) == (got.c_oflag & kCheckedOflag) &&
           (want.c_lflag & kCheckedLflag) == (got.c_lflag & kCheckedLflag);
}

} // namespace

// ---- Port names -------------------------------------------------------------

fs::path ports_folder()
{
    fs::path base = absolute_from_env("XDG_CONFIG_HOME");
    if (base.empty()) {
        const fs::path home = absolute_from_env("HOME");
        if (home.empty())
            return {};
        base = home / ".config";
    }
    return base / "keyloom" / "ports";
}

std::error_code ports_folder_problem(const fs::path& folder, bool root_is_caller)
{
    // stat follows links, so the owner and mode tested are those of the folder a link leads to.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : last_errno();
    if (st.st_uid != ::geteuid() && !(root_is_caller && st.st_uid == 0))
        return make_error_code(FileError::foreign_owner);
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return make_error_code(FileError::unprotected);
    return {};
}

std::error_code resolve_port(unsigned n, const fs::path& dev, fs::path& out)
{
    if (n == 0)
        return errno_code(ENOENT);
    const fs::path folder = ports_folder();
    if (!folder.empty()) {
        fs::path entry = folder / ("COM" + std::to_string(n));
        struct stat st;
        // lstat looks at the entry itself, so a link whose target is unplugged still counts as a
        // mapping.
        if (::lstat(entry.c_str(), &st) == 0) {
            // The folder is judged only once it holds an entry for this port; without one its
            // state does not matter. Whatever the problem, the caller sees one code.
            if (ports_folder_problem(folder, true))
                return make_error_code(FileError::unsafe_ports_folder);
            out = std::move(entry);
            return {};
        }
        // Only a missing entry or folder means "not mapped". Another failure, such as EACCES, is
        // returned, so that a mapping that cannot be read is not replaced by a ttyS port.
        if (errno != ENOENT && errno != ENOTDIR)
            return last_errno();
    }
    // COM1 is ttyS0. The subtraction cannot wrap, since n = 0 has already returned.
    out = dev / ("ttyS" + std::to_string(n - 1));
    return {};
}

std::error_code resolve_port_name(std::string_view name, fs::path& out)
{
    return resolve_port(com_number(name), "/dev", out);
}

// ---- Line state ---------------------------------------------------------------

static_assert(sizeof(termios) <= sizeof(LineState::system) && alignof(termios) <= alignof(LineState),
              "LineState keeps a termios as bytes");

// The bytes are copied, not cast, because the array holds no termios object to point at.
termios termios_of(const LineState& state) noexcept
{
    termios t{};
    std::memcpy(&t, state.system.data(), sizeof t);
    return t;
}

void store(LineState& state, const termios& attributes) noexcept
{
    std::memcpy(state.system.data(), &attributes, sizeof attributes);
}

std::error_code build_line_state(std::string_view settings, LineState& state)
{
    // All work is done on this copy and stored at the end, which is how a bad setting leaves
    // `state` unchanged.
    termios t = termios_of(state);
    make_raw(t);
    while (!settings.empty()) {
        const std::size_t end = settings.find(' ');
        const std::string_view item = settings.substr(0, end);
        // For "baud=9600 parity=N" the space is at 9, so the item is "baud=9600" and 10 characters
        // go, leaving "parity=N". The last item has no space and empties the text, which ends the
        // loop.
        settings.remove_prefix(end == std::string_view::npos ? settings.size() : end + 1);
        // Repeated, leading or trailing spaces give empty items.
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            return errno_code(EINVAL);
        if (const auto ec = apply_setting(item.substr(0, eq), item.substr(eq + 1), t))
            return ec;
    }
    store(state, t);
    return {};
}

// ---- The line -------------------------------------------------------------------

SerialLine::~SerialLine() { close(); }

std::error_code SerialLine::open_exclusive(std::string_view name)
{
    // A port already open is given up first, even if the new open then fails.
    close();
    // Until the name resolves, device() reports it as given, so an error message has something to
    // show.
    device_.assign(name);
    fs::path path;
    if (const auto ec = resolve_port_name(name, path))
        return ec;
    device_ = path.string();
    // O_NONBLOCK: the open must not wait for a carrier; write() polls instead.
    FileHandle file(posix::open_file(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!file.is_open())
        return last_errno();
    if (!::isatty(fd_of(file)))
        return errno_code(ENOTTY);
    // The lock comes before anything that changes the device, so a port
    // held by another program is left exactly as that program set it.
    if (posix::lock_file(fd_of(file), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? errno_code(EBUSY) : last_errno();
    if (::ioctl(fd_of(file), TIOCEXCL) != 0)
        return last_errno();
    // The members change only after every step has succeeded; until then the local handle owns the
    // descriptor.
    file_ = std::move(file);
    exclusive_ = true;
    timeouts_ = {};
    return {};
}

std::error_code SerialLine::set_timeouts(const CommTimeouts& timeouts) noexcept
{
    if (!is_open())
        return errno_code(EBADF);
    timeouts_ = timeouts;
    return {};
}

std::error_code SerialLine::get_state(LineState& state) const noexcept
{
    termios t{};
    if (::tcgetattr(fd_of(file_), &t) != 0)
        return last_errno();
    store(state, t);
    state.rts_control = RtsControl::keep;
    return {};
}

std::error_code SerialLine::set_state(const LineState& state) noexcept
{
    const int fd = fd_of(file_);
    const termios wanted = termios_of(state);
    // TCSANOW applies the settings at once, without waiting for queued output to drain.
    if (::tcsetattr(fd, TCSANOW, &wanted) != 0)
        return last_errno();
    // tcsetattr succeeds when any part of the request was taken.
    termios now{};
    if (::tcgetattr(fd, &now) != 0)
        return last_errno();
    if (!took_settings(wanted, now))
        return errno_code(EINVAL);
    if (state.rts_control != RtsControl::keep) {
        // The request takes a mask of lines to raise or lower, so DTR and the others stay as they
        // are.
        int rts = TIOCM_RTS;
        const unsigned long request = state.rts_control == RtsControl::enable ? TIOCMBIS : TIOCMBIC;
        if (::ioctl(fd, request, &rts) != 0 && errno != EINVAL && errno != ENOTTY)
            return last_errno(); // EINVAL/ENOTTY: a device without modem lines
    }
    return {};
}

std::error_code SerialLine::purge(unsigned flags) noexcept
{
    // Writes are synchronous, so aborting one and clearing the queue are the same flush.
    const bool tx = (flags & (kPurgeTxAbort | kPurgeTxClear)) != 0;
    const bool rx = (flags & (kPurgeRxAbort | kPurgeRxClear)) != 0;
    if (!tx && !rx)
        return {};
    // Flags 0x0005 name only the output side and give TCOFLUSH; 0x000F names both and gives
    // TCIOFLUSH.
    if (::tcflush(fd_of(file_), tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH) != 0)
        return last_errno();
    return {};
}

std::error_code SerialLine::write(std::span<const std::uint8_t> data) noexcept
{
    using Clock = std::chrono::steady_clock;
    if (!is_open())
        return errno_code(EBADF);
    const int fd = fd_of(file_);
    // One limit covers the whole write, not each part: 1000 bytes at 2 ms per byte plus a constant
    // of 500 give 2500 ms. The product is taken in 64 bits so that it does not wrap at 32.
    const std::uint64_t limit_ms = std::uint64_t{timeouts_.write_total_multiplier} * data.size() + timeouts_.write_total_constant;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);

    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // No progress and no error would otherwise loop for ever.
        if (n == 0)
            return errno_code(EIO);
        if (errno == EINTR)
            continue;
        // The descriptor is non-blocking, so EAGAIN means the output queue is full and poll has to
        // wait for room.
        if (errno != EAGAIN)
            return last_errno();
        int wait_ms = -1; // no time-out: wait as long as the line needs
        if (limit_ms != 0) {
            // Rounding up turns a remaining 0.4 ms into a 1 ms wait; rounding down would give 0
            // and report a time-out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return errno_code(ETIMEDOUT);
            // The cap keeps the value within int. A longer limit is waited out in several rounds,
            // each working out afresh what is left.
            wait_ms = static_cast<int>(std::min<decltype(left)>(left, 60'000));
        }
        pollfd p{fd, POLLOUT, 0};
        // When poll runs out or is interrupted, the loop tries the write again before it looks at
        // the deadline.
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR)
            return last_errno();
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return errno_code(EIO);
    }
    // Success means the bytes left the port, not that they sit in a kernel buffer.
    if (posix::retry_interrupted([&] { return ::tcdrain(fd); }) != 0)
        return last_errno();
    return {};
}

// Calling it again does nothing, so the destructor may follow an explicit close.
void SerialLine::close() noexcept
{
    if (!is_open())
        return;
    // The exclusive flag lives on the tty, not on our descriptor: clear it
    // so the next opener is not refused. The lock goes with the descriptor.
    if (exclusive_)
        ::ioctl(fd_of(file_), TIOCNXCL);
    exclusive_ = false;
    ::close(file_.release()); // not FileHandle::close: the file fault seam is for saves
}

} // namespace keyloom::platform
