/*
 * Burns one device in a fixed order: open the port, claim a device, read its secret, render the
 * bytes, write them, record the outcome. A port that does not open ends the call before the claim;
 * a failed read, render or write after it is recorded as failed. `out` is filled in as the steps
 * pass, so after an early return it still shows how far the burn came.
 */
#include "burn_lot.h"

#include "platform/serial_ports.h"

#include "secure_memory.h"
#include "serial_port.h"

#include <nettle/sha2.h>

#include <filesystem>
#include <vector>

namespace keyloom {

namespace {

Sha256 digest_of(const std::vector<std::uint8_t>& bytes)
{
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, bytes.size(), bytes.data());
    Sha256 out{};
    sha256_digest(&sha, SHA256_DIGEST_SIZE, out.data());
    // The context held the last block of key bytes.
    secure_wipe(&sha, sizeof sha);
    return out;
}

std::string port_text(int com, const std::string& device)
{
    std::string text = "COM" + std::to_string(com);
    if (!device.empty())
        text += " (" + device + ")";
    return text;
}

} // namespace

Status burn_next_device(Lot& lot, const BurnRequest& request, BurnOutcome& out)
{
    // A reused outcome must not keep the device or message of an earlier burn.
    out = BurnOutcome{};
    const auto point = [&](std::string_view name) {
        if (request.at_point)
            request.at_point(name);
    };
    SerialPort port;
    Station station = request.station;
    station.com = request.port;
    if (Status opened = port.InitPort(request.port); !opened) {
        out.port = port_text(request.port, port.device());
        out.message = std::string(kInitPortFail) + " " + opened.message();
        return {Errc::port_unavailable, out.message};
    }
    station.port_path = port.device();
    // The device behind COMn by the name that survives replugging (its
    // by-id name) when it has one: the journal keeps both.
    if (const std::string named = platform::describe_port(request.port); !named.empty() && named != station.port_path)
        station.port_path += " -> " + named;
    out.port = port_text(request.port, station.port_path);

    // Success without a device means the lot is used up; callers tell it from a burn by the empty
    // `out.device`.
    if (Status claimed = lot.claim(station, out.device); !claimed || !out.device)
        return claimed;
    point("claimed");

    DeviceSecret secret;
    WipeOnExit wipe_secret(secret);
    std::vector<std::uint8_t> bytes;
    // Declared after `bytes`, so it is destroyed first, while the vector still owns its storage.
    WipeStorageOnExit wipe_bytes(bytes);
    Status ready = lot.read_secret(*out.device, secret);
    if (ready) {
        std::size_t text_length = 0;
        // The text may fill the whole array without a terminator, so the size bounds the scan.
        while (text_length < secret.public_text.size() && secret.public_text[text_length] != '\0')
            ++text_length;
        ready = request.format->render(out.device->id, secret.blob,
                                       std::string_view(secret.public_text.data(), text_length), bytes);
    }
    if (!ready) {
        // Nothing went out, but the claim stands: the operator decides.
        out.message = "nothing sent: " + ready.message();
        // The digest is that of zero bytes, since none reached the port.
        if (Status recorded = lot.record(*out.device, BurnEvent::failed, station, out.message, digest_of({})); !recorded)
            return recorded;
        return ready;
    }
    // Taken before the write, so a failed write is also recorded with the digest of what was to go
    // out.
    const Sha256 digest = digest_of(bytes);
    point("sending");
    const Status written = port.WriteData(bytes);
    out.sent = written.ok();
    out.message = written ? std::string(kWriteDataSuccess) : std::string(kWriteDataFail) + " " + written.message();
    point("sent");
    return lot.record(*out.device, out.sent ? BurnEvent::sent : BurnEvent::failed, station, out.message, digest);
}

} // namespace keyloom
