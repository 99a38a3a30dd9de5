// The serial channel: one SerialPort per burn, opened, configured,
// written and closed within a single call.
#pragma once

#include "platform/serial_line.h"
#include "status.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace keyloom {

// Fixed line settings of every burn: 9600 baud, 8N1, RTS raised.
inline constexpr int kBurnBaud = 9600;
inline constexpr char kBurnParity = 'N';
inline constexpr int kBurnDataBits = 8;
inline constexpr int kBurnStopBits = 1;

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort(); // closes the port if it is open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens COM`portNumber` exclusively and sets the fixed line settings.
    // port_unavailable when the port cannot be opened or any step of the
    // configuration fails; a port that opened stays open until destruction.
    Status InitPort(int portNumber);
    // Sends every byte of `data` (read only, the caller's) and waits until
    // it has left the port. write_failed otherwise, the receive side purged.
    Status WriteData(std::span<const std::uint8_t> data);

    bool is_open() const noexcept { return handle.is_open(); }
    // The device the last InitPort opened or tried (a COMn link's target on
    // Linux), for messages and the lot's journal.
    const std::string& device() const noexcept { return handle.device(); }

private:
    // Held around every use of `handle`. The export's object is local to
    // one call, so it is never contended there.
    std::mutex lock;
    platform::SerialLine handle;
};

} // namespace keyloom
