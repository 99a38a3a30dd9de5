// C boundary: serial burning.
#include "keyloom.h"

#include "../serial_port.h"
#include "last_message.h"

using namespace keyloom;

namespace {
constexpr std::string_view kInitPortFail = "InitPort fail!";
constexpr std::string_view kInitPortSuccess = "InitPort success!";
constexpr std::string_view kWriteDataFail = "WriteData fail!";
constexpr std::string_view kWriteDataSuccess = "WriteData success!";
} // namespace

// data: the caller's length bytes, only read; the port is opened and closed within the call.
extern "C" KEYLOOM_API int32_t KEYLOOM_CALL RSA_BurnDeviceBySerialPort(int32_t portNumber, const unsigned char* data,
                                                                       int32_t length)
{
    bool port_ready = false;
    try {
        // Refused before the port is opened: there is no block to write.
        if (length < 0 || (data == nullptr && length > 0)) {
            SetLastMessage(kWriteDataFail);
            return -1;
        }
        SerialPort port;
        if (!port.InitPort(portNumber)) {
            SetLastMessage(kInitPortFail);
            return -1;
        }
        SetLastMessage(kInitPortSuccess);
        port_ready = true;
        if (!port.WriteData({data, static_cast<std::size_t>(length)})) {
            SetLastMessage(kWriteDataFail);
            return -1;
        }
        SetLastMessage(kWriteDataSuccess);
        return length;
    } catch (...) {
        // The interim success text must not outlive the call.
        if (port_ready)
            SetLastMessage(kWriteDataFail);
        return -1;
    }
}
