// The serial line, in the shape of the system's communications calls
// (open exclusively, time-outs, read/build/write the line state, purge,
// write, close), so SerialPort keeps one order of operations on every
// system: serial_line_win32.cpp makes these calls, serial_line_posix.cpp
// does the same with termios.
#pragma once

#include "file_handle.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace keyloom::platform {

// ---- Line state ---------------------------------------------------------------

// Time-outs in milliseconds; all zero means a write waits until the system
// has taken every byte. The line offers no read, so the read fields are
// only kept for the shape of the record.
struct CommTimeouts {
    std::uint32_t read_interval = 0;
    std::uint32_t read_total_multiplier = 0;
    std::uint32_t read_total_constant = 0;
    std::uint32_t write_total_multiplier = 0; // per byte
    std::uint32_t write_total_constant = 0;
};

enum class RtsControl {
    keep,    // leave the modem lines as they are
    disable, // lower RTS
    enable,  // raise RTS while the port is open
};

struct LineState {
    // The system's record (a DCB, or termios), kept as bytes so that no
    // system header reaches the core through this one; each system's file
    // checks that its record fits.
    alignas(8) std::array<unsigned char, 64> system{};
    RtsControl rts_control = RtsControl::keep;
};

// Applies a settings text such as "baud=9600 parity=N data=8 stop=1" to
// `state`; on Windows the system's builder does it. Like that builder
// the termios form also makes the line binary and turns flow control off: raw mode, no echo, no CR/LF translation, no
// XON/XOFF or RTS/CTS, receiver on, modem status ignored (CLOCAL). Fields
// the text does not name keep their values. EINVAL for an unknown key or
// value, and `state` is then left as it was.
std::error_code build_line_state(std::string_view settings, LineState& state);

// Purge flags, bit for bit those of the Windows call.
inline constexpr unsigned kPurgeTxAbort = 0x0001;
inline constexpr unsigned kPurgeRxAbort = 0x0002;
inline constexpr unsigned kPurgeTxClear = 0x0004;
inline constexpr unsigned kPurgeRxClear = 0x0008;

// ---- The line -------------------------------------------------------------------

// One serial device, open or not. Closing (or destruction) gives the port
// up for the next user.
class SerialLine {
public:
    SerialLine() = default;
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens the port that `name` resolves to for reading and writing, for
    // this line alone (Windows: share mode 0; Linux: a non-blocking
    // flock(LOCK_EX) keeps out every cooperating program, root included,
    // and TIOCEXCL further opens by unprivileged ones). A port another
    // program holds is EBUSY and is not touched; a path that is not a
    // serial device is ENOTTY. Nothing stays open on failure.
    std::error_code open_exclusive(std::string_view name);
    bool is_open() const noexcept { return file_.is_open(); }
    // The device the last open_exclusive tried (on Linux what the name
    // resolved to), for messages; empty before the first.
    const std::string& device() const noexcept { return device_; }

    std::error_code set_timeouts(const CommTimeouts& timeouts) noexcept;
    // The current line state; rts_control comes back as keep.
    std::error_code get_state(LineState& state) const noexcept;
    // Writes the line state and sets RTS. On Linux it checks that the
    // device took the settings that matter (speed, size, parity, stop
    // bits, raw mode); a device without modem lines (a pseudo-terminal)
    // is not refused for lacking RTS.
    std::error_code set_state(const LineState& state) noexcept;
    std::error_code purge(unsigned flags) noexcept;
    // Writes every byte, going on after partial writes (and EINTR), then
    // waits until the output has drained. ETIMEDOUT when the write
    // time-outs run out first.
    std::error_code write(std::span<const std::uint8_t> data) noexcept;
    // Drops the exclusive mode and the lock and closes the port.
    void close() noexcept;

private:
    FileHandle file_;
    bool exclusive_ = false; // Linux: TIOCEXCL set by us, to be cleared at close
    CommTimeouts timeouts_;
    std::string device_;
};

} // namespace keyloom::platform
