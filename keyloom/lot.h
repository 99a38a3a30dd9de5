// A lot: the devices of one batch and the history of their burns. The
// history is appended, never edited; every state below is derived from it.
// A local lot keeps it in the batch folder (lot_sqlite), a lot served to
// stations on several machines keeps keys and history on a database server.
#pragma once

#include "status.h"
#include "types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom {

// One step in a device's history. Stored by these names.
enum class BurnEvent {
    claimed,        // a station took the device; its bytes may go out next
    sent,           // the port took every byte (the device does not answer)
    failed,         // the port refused or the write failed; a device may hold part
    settled_sent,   // the operator's decision: the device holds the key
    settled_unsent, // the operator's decision: the key goes back to the lot
    registered,     // the public key went into a registry
};
std::string_view burn_event_name(BurnEvent event) noexcept;

// Where the event happened; goes into every row.
struct Station {
    std::string name;         // default: the host name
    std::string user;         // the login name of the process's user
    std::string tool_version; // the tool or library that wrote the row
    int com = 0;              // the port's number n of COMn; 0 when no port takes part
    std::string port_path;    // what COMn resolved to (a /dev/serial/by-id name when there is one)
};

// A device of the lot: its 0-based index (the batch files' line index + 2)
// and its identifier's eight characters.
struct LotDevice {
    std::uint64_t index = 0;
    std::string id;
};

// What a burn sends for one device. Owned by the caller, wiped by it.
struct DeviceSecret {
    KeyBlob blob{};
    PublicKeyText public_text{}; // zero-terminated decimal modulus
};

using Sha256 = std::array<std::uint8_t, 32>;

// Derived from the history. A device is in doubt when its latest event is
// a claim with no outcome after it.
struct LotProblem {
    std::string kind;    // in_doubt, failed, sent_more_than_once, mismatch, ...
    LotDevice device;
    std::string port;    // "COMn (path)" of the latest send or claim
    std::string station;
    std::string message;
};

struct LotStatus {
    std::uint64_t devices = 0;
    std::uint64_t unburned = 0; // never claimed, or returned by settle --unsent
    std::uint64_t sent = 0;     // sent, or settled as sent
    std::uint64_t failed = 0;   // failed and not settled
    std::uint64_t in_doubt = 0;
    std::uint64_t settled = 0;  // devices with an operator's decision
    std::uint64_t sent_more_than_once = 0;
    std::vector<LotProblem> problems;
    // Nothing in doubt and the history agrees with the batch's devices.
    bool consistent() const noexcept;
};

// The journal of one lot. Every method that records makes its row durable
// before it returns, so that the next step may act on it.
class Lot {
public:
    virtual ~Lot() = default;

    // Claims, in one transaction, the lowest-index device that no event
    // holds (never claimed, or returned by settle_unsent), and commits the
    // claim. nullopt when none is left.
    virtual Status claim(const Station& station, std::optional<LotDevice>& out) = 0;
    // The key of a device this station has claimed.
    virtual Status read_secret(const LotDevice& device, DeviceSecret& out) = 0;
    // The outcome of a claim: sent or failed, the library's message and the
    // digest of the bytes that went to the port.
    virtual Status record(const LotDevice& device, BurnEvent outcome, const Station& station,
                          std::string_view message, const Sha256& sent_digest) = 0;
    // The operator's decision on a device (by identifier): settled_sent or
    // settled_unsent.
    virtual Status settle(std::string_view device_id, BurnEvent decision, const Station& station,
                          std::string_view note) = 0;
    virtual Status status(LotStatus& out) = 0;
    // How many devices no event holds (what claim can still give), cheaply,
    // for an operator between two devices.
    virtual Status remaining(std::uint64_t& out) = 0;
    // Sent devices that have no registered event yet, with their public texts.
    virtual Status unregistered(std::vector<std::pair<LotDevice, PublicKeyText>>& out) = 0;
    virtual Status mark_registered(const LotDevice& device, const Station& station, std::string_view registry) = 0;
};

} // namespace keyloom
