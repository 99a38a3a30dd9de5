// A lot served to stations on several machines: keys and history on a
// PostgreSQL server (the schema and roles are lot_server.sql), reached
// through libpq. Linux only; Windows stations keep local lots.
#pragma once

#include "lot.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct pg_conn;

namespace keyloom {

// How long a station waits for the server when it cannot reach it, and
// what it says meanwhile. The first connection waits the same way.
struct ServerWait {
    std::chrono::milliseconds limit{30000}; // 0: one attempt
    std::chrono::milliseconds announce_after{1000};
    // Called once per wait, when it has lasted announce_after, with what
    // the station waits for and libpq's reason (never a password).
    std::function<void(const std::string& what)> announce;
    // Polled while waiting; true ends the wait.
    std::function<bool()> stop;
};

// Refuses a connection string that carries a password: those go in the
// password file (PGPASSFILE, ~/.pgpass) or a service file (PGSERVICE),
// never on a command line where other users of the machine can read it.
Status check_conninfo(std::string_view conninfo);

// One connection to the lot server, in the session settings every caller
// needs: commits flushed to disk before they are acknowledged, and bounded
// network timeouts unless the connection string sets its own.
class PgConnection {
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(PgConnection&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects, retrying as `wait` says, and checks the server's schema.
    static Status open(const std::string& conninfo, const ServerWait& wait, PgConnection& out);

    pg_conn* get() const noexcept { return conn_; }
    // False once the server or the network dropped the connection.
    bool alive() const noexcept;
    void close() noexcept;

private:
    pg_conn* conn_ = nullptr;
};

class PgLot final : public Lot {
public:
    // Connects to the lot `name` on the server (waiting as `wait` says).
    static Status open(std::string_view conninfo, std::string_view name, ServerWait wait, std::unique_ptr<PgLot>& out);

    Status claim(const Station& station, std::optional<LotDevice>& out) override;
    Status read_secret(const LotDevice& device, DeviceSecret& out) override;
    Status record(const LotDevice& device, BurnEvent outcome, const Station& station, std::string_view message,
                  const Sha256& sent_digest) override;
    Status settle(std::string_view device_id, BurnEvent decision, const Station& station,
                  std::string_view note) override;
    Status status(LotStatus& out) override;
    Status remaining(std::uint64_t& out) override;
    Status unregistered(std::vector<std::pair<LotDevice, PublicKeyText>>& out) override;
    Status mark_registered(const LotDevice& device, const Station& station, std::string_view registry) override;

    const std::string& name() const noexcept { return name_; }

private:
    PgLot(std::string conninfo, std::string name, ServerWait wait);
    // The live connection, made again (bounded, announced) when it was lost.
    // Claims made on a lost connection are forgotten: their devices are in
    // doubt, and neither their keys nor their outcomes go through another.
    Status connection(pg_conn*& out);

    std::string conninfo_;
    std::string name_;
    ServerWait wait_;
    PgConnection conn_;
    // The open claims of this connection: index -> the claim's token.
    std::map<std::uint64_t, std::string> claims_;
};

struct PublishResult {
    std::string name;
    std::uint64_t devices = 0;
    Sha256 private_digest{}; // of privateKeys.csv as copied
    Sha256 public_digest{};
};

// Copies the verified batch in `folder` to the server as the lot `name`
// (the folder's base name when empty), in one transaction. Refuses a
// batch that verify_batches finds any problem in, a name the server holds,
// and a batch the server holds under another name.
Status publish_lot(const std::filesystem::path& folder, std::string_view conninfo, std::string name,
                   std::string_view tool_version, const ServerWait& wait, PublishResult& out);

} // namespace keyloom
