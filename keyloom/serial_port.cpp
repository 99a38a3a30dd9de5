#include "serial_port.h"

#include <array>
#include <cstdio>
#include <string>

namespace keyloom {

namespace {

using Text50 = std::array<char, 50>;

Status port_failure(const char* step, const std::string& device, std::error_code ec)
{
    return {Errc::port_unavailable, device + ": " + step + ": " + ec.message()};
}

} // namespace

SerialPort::~SerialPort() { handle.close(); }

Status SerialPort::InitPort(int portNumber)
{
    Text50 settings{};
    std::snprintf(settings.data(), settings.size(), "baud=%d parity=%c data=%d stop=%d", kBurnBaud, kBurnParity,
                  kBurnDataBits, kBurnStopBits);

    Text50 device{};
    std::error_code open_error;
    std::string tried; // what the name led to, for the message
    {
        std::lock_guard guard(lock);
        // Always in the device namespace, so COM10 and above open like COM1.
        std::snprintf(device.data(), device.size(), "\\\\.\\COM%d", portNumber);
        open_error = handle.open_exclusive(device.data());
        if (open_error)
            tried = handle.device();
    }
    if (open_error)
        return port_failure("open", tried, open_error);

    std::lock_guard guard(lock);
    // No time-outs: a write waits until the system has taken every byte.
    std::error_code config_error = handle.set_timeouts(platform::CommTimeouts{});
    const char* step = "time-outs";
    if (!config_error) {
        platform::LineState state;
        step = "line state";
        config_error = handle.get_state(state);
        if (!config_error) {
            step = "settings";
            config_error = platform::build_line_state(settings.data(), state);
        }
        state.rts_control = platform::RtsControl::enable;
        if (!config_error) {
            step = "set line state";
            config_error = handle.set_state(state);
        }
    }
    // Whatever the configuration gave, nothing from before this open may
    // go out or be read as the device's answer.
    (void)handle.purge(platform::kPurgeTxAbort | platform::kPurgeRxAbort | platform::kPurgeTxClear |
                       platform::kPurgeRxClear);
    if (config_error)
        return port_failure(step, handle.device(), config_error);
    return Status::success();
}

Status SerialPort::WriteData(std::span<const std::uint8_t> data)
{
    if (!handle.is_open())
        return {Errc::write_failed, "port not open"};
    std::lock_guard guard(lock);
    if (const std::error_code ec = handle.write(data)) {
        (void)handle.purge(platform::kPurgeRxAbort | platform::kPurgeRxClear);
        return {Errc::write_failed, "write: " + ec.message()};
    }
    return Status::success();
}

} // namespace keyloom
