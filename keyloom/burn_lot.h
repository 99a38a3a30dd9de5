// Burning one device of a lot: claim, then send, then record. The same
// flow for a lot in its batch folder and a lot on a database server.
#pragma once

#include "command_format.h"
#include "lot.h"
#include "status.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keyloom {

// The library's texts for a burn's outcome, as the serial export leaves them.
inline constexpr std::string_view kInitPortFail = "InitPort fail!";
inline constexpr std::string_view kWriteDataFail = "WriteData fail!";
inline constexpr std::string_view kWriteDataSuccess = "WriteData success!";

struct BurnRequest {
    int port = 0;                          // n of COMn
    const CommandFormat* format = nullptr; // what to send; required
    Station station;                       // name, user and tool; the port is filled in here
    // Tests only: called at "claimed" (committed, nothing sent), "sending"
    // (the port ready, the bytes not written) and "sent" (written, the
    // outcome not recorded).
    std::function<void(std::string_view point)> at_point;
};

struct BurnOutcome {
    std::optional<LotDevice> device; // none: the lot had no device left
    bool sent = false;               // the port took every byte
    std::string message;             // the library's text, and the reason on failure
    std::string port;                // "COMn (device)"
};

// Opens the port first, so a port that cannot be opened costs no key;
// then claims the lowest free device (committed), renders its bytes into a
// wiped buffer, writes them as the serial export does and records sent or
// failed with the SHA-256 of the bytes. A claim whose outcome cannot be
// recorded stays in doubt. Errors: port_unavailable (nothing claimed), the
// lot's errors; a failed write is a recorded outcome, not an error.
Status burn_next_device(Lot& lot, const BurnRequest& request, BurnOutcome& out);

} // namespace keyloom
