/*
 * Drives a Windows serial port through one owned handle and turns system failures into error
 * codes. A port has to be opened first: the time-out, state, purge and write calls answer
 * bad_file_descriptor while no handle is held. Line settings travel as the bytes of a DCB inside
 * LineState, so a settings text can be parsed without an open port and applied later with
 * set_state. Opening again, or destroying the object, closes the handle held before.
 */
#include "serial_line.h"

#include "win32_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace keyloom::platform {

namespace {

static_assert(sizeof(DCB) <= sizeof(LineState::system) && alignof(DCB) <= alignof(LineState),
              "LineState keeps a DCB as bytes");

// Copied out with memcpy because the state holds plain bytes; reading them through a cast pointer
// would break the aliasing rules.
DCB dcb_of(const LineState& state) noexcept
{
    DCB dcb{};
    std::memcpy(&dcb, state.system.data(), sizeof dcb);
    return dcb;
}

void store(LineState& state, const DCB& dcb) noexcept { std::memcpy(state.system.data(), &dcb, sizeof dcb); }

HANDLE handle_of(const FileHandle& file) noexcept { return win32::handle_of(file.native()); }

} // namespace

std::error_code build_line_state(std::string_view settings, LineState& state)
{
    // Parsing starts from the DCB already in the state, so fields the text does not mention keep
    // their values. A text that cannot be parsed leaves the state as it was, since store() runs
    // only on success.
    DCB dcb = dcb_of(state);
    dcb.DCBlength = sizeof dcb;
    const std::wstring wide = win32::wide_from_ansi(settings);
    if (!::BuildCommDCBW(wide.c_str(), &dcb))
        return std::make_error_code(std::errc::invalid_argument);
    store(state, dcb);
    return {};
}

SerialLine::~SerialLine() { close(); }

std::error_code SerialLine::open_exclusive(std::string_view name)
{
    close();
    device_.assign(name);
    // Share mode 0: nobody else may use the port while this line holds it.
    const HANDLE h = ::CreateFileA(device_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // A port that another program holds answers "access denied".
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
            return std::make_error_code(std::errc::device_or_resource_busy);
        return win32::error_from(e);
    }
    // Owned from here on, so that close() can release the handle if the name turns out to be a
    // disk file or a pipe.
    file_ = FileHandle(reinterpret_cast<FileHandle::Native>(h));
    if (::GetFileType(h) != FILE_TYPE_CHAR) {
        close();
        return std::make_error_code(std::errc::inappropriate_io_control_operation);
    }
    return {};
}

std::error_code SerialLine::set_timeouts(const CommTimeouts& timeouts) noexcept
{
    if (!is_open())
        return std::make_error_code(std::errc::bad_file_descriptor);
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = timeouts.read_interval;
    t.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
    t.ReadTotalTimeoutConstant = timeouts.read_total_constant;
    t.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
    t.WriteTotalTimeoutConstant = timeouts.write_total_constant;
    if (!::SetCommTimeouts(handle_of(file_), &t))
        return win32::last_error();
    // Remembered only once the system has accepted them; a refused call leaves the earlier values.
    timeouts_ = timeouts;
    return {};
}

std::error_code SerialLine::get_state(LineState& state) const noexcept
{
    if (!is_open())
        return std::make_error_code(std::errc::bad_file_descriptor);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle_of(file_), &dcb))
        return win32::last_error();
    store(state, dcb);
    // With keep, a later set_state sends the RTS mode just read, unless the caller chooses
    // another.
    state.rts_control = RtsControl::keep;
    return {};
}

std::error_code SerialLine::set_state(const LineState& state) noexcept
{
    if (!is_open())
        return std::make_error_code(std::errc::bad_file_descriptor);
    DCB dcb = dcb_of(state);
    dcb.DCBlength = sizeof dcb;
    if (state.rts_control == RtsControl::enable)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    else if (state.rts_control == RtsControl::disable)
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!::SetCommState(handle_of(file_), &dcb))
        return win32::last_error();
    return {};
}

std::error_code SerialLine::purge(unsigned flags) noexcept
{
    if (!is_open())
        return std::make_error_code(std::errc::bad_file_descriptor);
    if (!::PurgeComm(handle_of(file_), flags))
        return win32::last_error();
    return {};
}

std::error_code SerialLine::write(std::span<const std::uint8_t> data) noexcept
{
    if (!is_open())
        return std::make_error_code(std::errc::bad_file_descriptor);
    const HANDLE h = handle_of(file_);
    std::size_t done = 0;
    while (done < data.size()) {
        // WriteFile counts in 32 bits, so a large span goes out in pieces of at most 1 GiB. A
        // short write is carried on: if 4 of 10 bytes are taken, the next call starts at offset 4
        // and asks for 6.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(h, data.data() + done, want, &n, nullptr))
            return win32::last_error();
        // With write time-outs set, a write that took nothing has run out of time.
        if (n == 0)
            return std::make_error_code(std::errc::timed_out);
        done += n;
    }
    // Success means the bytes left the port, not that they sit in a driver buffer.
    if (!::FlushFileBuffers(h))
        return win32::last_error();
    return {};
}

void SerialLine::close() noexcept
{
    // The test lets open_exclusive and the destructor call this on a line that holds no handle.
    if (file_.is_open())
        ::CloseHandle(win32::handle_of(file_.release()));
}

} // namespace keyloom::platform
