// A lot on a PostgreSQL server. Every call that changes the history is one
// short transaction of one of the schema's functions (lot_server.sql), and
// returns only once the server has committed it: the next step may act on it.
#include "lot_pg.h"

#include "pg_support.h"
#include "secure_memory.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace keyloom {

namespace pg {

// Folds libpq's multi-line error text into one line for a Status message. A newline becomes "; "
// and a tab a space, each dropped at the start or after a space, and carriage returns vanish. So
// "a\n\tb\n" grows to "a; b; " and the trim at the end leaves "a; b".
std::string one_line(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            if (!out.empty() && out.back() != ' ')
                out += "; ";
        } else if (c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else if (c != '\r') {
            out += c;
        }
    }
    // libpq ends its messages with a newline, which the loop has turned into a dangling "; ".
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
        out.pop_back();
    return out;
}

// Turns a failed call into a Status. A null or broken connection is tested first, because then the
// result may be missing and its fields say nothing about the real cause. Either pointer may be
// null.
Status failure(pg_conn* conn, const PGresult* result, std::string_view what)
{
    std::string text(what);
    if (!conn || PQstatus(conn) == CONNECTION_BAD) {
        return {Errc::io_error, text + ": the connection to the lot server was lost (" +
                                    one_line(conn ? PQerrorMessage(conn) : "no connection") + ")"};
    }
    // A result without error fields, such as one that succeeded with an unexpected status, gives
    // null here. The text then comes from the connection, and the empty state falls through to
    // io_error.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const std::string reason = one_line(primary ? primary : PQerrorMessage(conn));
    const std::string_view code = state ? state : "";
    // The schema's refusals carry these states; anything else is the server's trouble.
    Errc errc = Errc::io_error;
    // SQLSTATEs are compared as whole five-character strings. P0002 is PostgreSQL's no_data_found
    // and 23505 its unique_violation, so a duplicate comes back as invalid_argument.
    if (code == "P0002")
        errc = Errc::not_found;
    else if (code == "42501" || code == "23505" || code == "22023" || code == "22000")
        errc = Errc::invalid_argument;
    return {errc, text + ": " + reason};
}

// Runs one statement with its values sent apart from the SQL, so that names and messages need no
// quoting. Parameters go as text and the server infers their types; result_format 0 asks for text
// columns, 1 for binary ones.
Status exec(pg_conn* conn, const char* sql, const std::vector<std::string>& params, ExecStatusType expected,
            Result& out, std::string_view what, int result_format)
{
    // These pointers lead into params, which outlives the blocking call below. As C strings they
    // end at the first zero byte, so binary values must be encoded first, as bytea_text does.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params)
        values.push_back(p.c_str());
    out.reset(PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           result_format));
    // The call returns after the server's ready-for-query: a statement
    // outside BEGIN has been committed by then, or the result says why not.
    if (!out || PQresultStatus(out.get()) != expected || PQstatus(conn) != CONNECTION_OK)
        return failure(conn, out.get(), what);
    return {};
}

// For statements that return no rows and take no parameters: BEGIN, COMMIT, SET. A statement that
// gives rows would count as a failure here.
Status exec_command(pg_conn* conn, const char* sql, std::string_view what)
{
    Result result(PQexec(conn, sql));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK || PQstatus(conn) != CONNECTION_OK)
        return failure(conn, result.get(), what);
    return {};
}

// PostgreSQL's hex form of a bytea, for use as a text parameter. The bytes 0x0f 0xa5 become
// \x0fa5: the high four bits pick the first digit, the low four the second. No bytes at all give a
// bare \x, an empty bytea.
std::string bytea_text(std::span<const std::uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\\x";
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

} // namespace pg

namespace {

// Compared for equality in connect_once, so a newer schema is refused just as an older one is.
// Change it together with the SQL these calls rely on.
constexpr int kSchemaVersion = 1;

// Reads a count or index from a text-format column. There is no error report: an SQL NULL arrives
// as an empty string and yields 0, as does text that starts with no number.
std::uint64_t to_u64(const char* text)
{
    return std::strtoull(text, nullptr, 10);
}

// As the local journal writes a problem's port.
std::string port_text(int com, std::string_view path)
{
    // COM 3 with the path /dev/ttyUSB0 gives "COM3 (/dev/ttyUSB0)"; 0 with an empty path gives "no
    // port".
    std::string out = com > 0 ? "COM" + std::to_string(com) : std::string("no port");
    if (!path.empty())
        out += " (" + std::string(path) + ")";
    return out;
}

// One attempt at a connection in the session settings every caller needs.
Status connect_once(const std::string& conninfo, pg_conn*& out, bool& retry)
{
    // Stays false on each failure that waiting cannot cure, such as a wrong schema version.
    // PgConnection::open goes round again only when it is true.
    retry = false;
    // Defaults first: what the connection string or the environment sets wins.
    std::vector<const char*> keys;
    std::vector<const char*> values;
    // Keeps the bare pointers, so whatever is passed must live until PQconnectdbParams has
    // returned.
    auto add = [&](const char* key, const char* value) {
        keys.push_back(key);
        values.push_back(value);
    };
    add("fallback_application_name", "keyloom");
    // libpq consults the environment only for parameters nobody has set. An explicit
    // connect_timeout would therefore override PGCONNECT_TIMEOUT, hence the check before adding
    // the default.
    if (!std::getenv("PGCONNECT_TIMEOUT"))
        add("connect_timeout", "10");
    // A server that vanishes mid-call (a cable pulled, a host down) is noticed
    // within seconds, not after the system's TCP timeouts of minutes.
    add("keepalives_idle", "5");
    // With 5 s of silence before the first probe and three probes 2 s apart, a dead peer shows
    // after about 11 s.
    add("keepalives_interval", "2");
    add("keepalives_count", "3");
    add("tcp_user_timeout", "10000");
    // Must come last: libpq expands a connection string given as dbname in place, and a later
    // setting replaces an earlier one of the same name. The 1 passed to PQconnectdbParams switches
    // that expansion on.
    add("dbname", conninfo.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);

    pg_conn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn)
        return {Errc::io_error, "out of memory for the connection to the lot server"};
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message lives inside conn, so it is copied into the Status before PQfinish frees it.
        Status s{Errc::io_error, "cannot reach the lot server: " + pg::one_line(PQerrorMessage(conn))};
        PQfinish(conn);
        // libpq reports a refused login the same way as an unreachable host, so both are tried
        // again until the limit.
        retry = true;
        return s;
    }
    pg::Result result;
    // One query does three jobs: it proves that the schema is installed and the role may use it,
    // fetches the version, and reads the commit setting tested below.
    Status s = pg::exec(conn, "SELECT keyloom.schema_version(), current_setting('synchronous_commit')", {},
                        PGRES_TUPLES_OK, result, "the lot server");
    if (!s.ok() || PQntuples(result.get()) != 1) {
        PQfinish(conn);
        return {Errc::invalid_argument,
                s.message() + " (is lot_server.sql installed in this database, and is the role a member of "
                              "keyloom_station or keyloom_publisher?)"};
    }
    const int version = std::atoi(PQgetvalue(result.get(), 0, 0));
    if (version != kSchemaVersion) {
        PQfinish(conn);
        return {Errc::invalid_argument, "the lot server's schema is version " + std::to_string(version) +
                                            "; this tool needs version " + std::to_string(kSchemaVersion)};
    }
    // Every other level flushes the commit to the server's disk before it is
    // acknowledged; a station must never act on a claim a crash can undo.
    if (std::string_view(PQgetvalue(result.get(), 0, 1)) == "off") {
        // SET lasts for the session. Each reconnect comes through this function as well, so a new
        // session gets the setting again.
        s = pg::exec_command(conn, "SET synchronous_commit = on", "the lot server");
        if (!s.ok()) {
            PQfinish(conn);
            return s;
        }
    }
    // What the server says outside a call (its farewell when it ends the
    // session) reaches the caller as the next call's error, not on stderr.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    // Ownership passes to the caller only here; each failure above has already finished the
    // connection and left out alone.
    out = conn;
    return {};
}

} // namespace

// Parses without connecting. PQconninfoParse fills in only what the string itself holds, so a
// password from the environment or a password file does not trip the check. An empty password
// value passes too.
Status check_conninfo(std::string_view conninfo)
{
    const std::string text(conninfo);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (!options) {
        std::string reason = error ? pg::one_line(error) : "out of memory";
        // The reason has been copied by now. The error text can be null when memory ran out, and
        // PQfreemem accepts that.
        PQfreemem(error);
        return {Errc::invalid_argument, "the connection string does not parse: " + reason};
    }
    bool password = false;
    // The option array has no count; an entry with a null keyword ends it.
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    }
    PQconninfoFree(options);
    if (password) {
        return {Errc::invalid_argument, "the connection string holds a password; put it in the password file "
                                        "(~/.pgpass or PGPASSFILE) or a service file (PGSERVICE) instead"};
    }
    return {};
}

PgConnection::~PgConnection()
{
    close();
}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept
{
    // Without this test, assigning a connection to itself would close it and leave null.
    if (this != &other) {
        close();
        conn_ = other.conn_;
        other.conn_ = nullptr;
    }
    return *this;
}

// Reports what libpq last learned and does not touch the network. A connection dropped while idle
// still looks alive until something reads the socket, which is why PgLot::connection reads first.
bool PgConnection::alive() const noexcept
{
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

void PgConnection::close() noexcept
{
    if (conn_)
        PQfinish(conn_);
    // Cleared so that a second close, or the destructor after a close, does not finish the same
    // connection twice.
    conn_ = nullptr;
}

// Tries until a connection stands, the error is final, the limit has passed or stop says so. An
// attempt under way is not cut short, so the whole wait can exceed the limit by one connect
// timeout.
Status PgConnection::open(const std::string& conninfo, const ServerWait& wait, PgConnection& out)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto delay = std::chrono::milliseconds(100);
    bool announced = false;
    for (;;) {
        pg_conn* conn = nullptr;
        bool retry = false;
        Status s = connect_once(conninfo, conn, retry);
        if (s.ok()) {
            // The old connection is given up only once a new one is ready; on failure out keeps
            // what it held.
            out.close();
            out.conn_ = conn;
            return s;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // A limit of 0 is met at once, which makes it a single attempt, and its error goes back
        // without the "gave up" note.
        if (!retry || waited >= wait.limit) {
            if (retry && wait.limit.count() > 0)
                return {s.code(), s.message() + " (gave up after " + std::to_string(waited.count() / 1000) + " s)"};
            return s;
        }
        // Looked at only after a failed attempt. If each attempt fails at once, they fall at about
        // 0, 100, 300, 700 and 1500 ms, so with the default of 1000 ms the announcement comes at
        // the fifth.
        if (!announced && waited >= wait.announce_after && wait.announce) {
            announced = true;
            wait.announce(s.message());
        }
        // Sleeps in short steps, so that a stop is seen at once.
        const auto until = std::min(Clock::now() + delay, start + wait.limit);
        while (Clock::now() < until) {
            if (wait.stop && wait.stop())
                return {Errc::io_error, s.message() + " (stopped)"};
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
        }
        // The pause doubles from 100 ms up to 2 s. The last one is cut at the limit, so a final
        // attempt is made there before giving up.
        delay = std::min(delay * 2, std::chrono::milliseconds(2000));
    }
}

PgLot::PgLot(std::string conninfo, std::string name, ServerWait wait)
    : conninfo_(std::move(conninfo)), name_(std::move(name)), wait_(std::move(wait))
{
}

// The connection string and the name are checked before any network use. The connection then goes
// through connection(), the same path later calls take, and out is set only once the server has
// confirmed the lot.
Status PgLot::open(std::string_view conninfo, std::string_view name, ServerWait wait, std::unique_ptr<PgLot>& out)
{
    if (Status s = check_conninfo(conninfo); !s.ok())
        return s;
    if (name.empty())
        return {Errc::invalid_argument, "a lot on a server needs a name"};
    std::unique_ptr<PgLot> lot(new PgLot(std::string(conninfo), std::string(name), std::move(wait)));
    pg_conn* conn = nullptr;
    if (Status s = lot->connection(conn); !s.ok())
        return s;
    pg::Result result;
    if (Status s = pg::exec(conn, "SELECT keyloom.has_lot($1)", {lot->name_}, PGRES_TUPLES_OK, result, "the lot server");
        !s.ok())
        return s;
    // PostgreSQL sends a boolean in text format as "t" or "f".
    if (std::string_view(PQgetvalue(result.get(), 0, 0)) != "t")
        return {Errc::not_found, "the lot server holds no lot named \"" + lot->name_ + "\""};
    out = std::move(lot);
    return {};
}

// Gives a connection to calls that need no earlier claim. It may reconnect and so drop open
// claims, which is why read_secret and record use conn_ directly. The pointer still belongs to
// conn_ and holds until the next reconnect.
Status PgLot::connection(pg_conn*& out)
{
    // A server that ended the session while it was idle has said so on the
    // socket; reading it now finds out before a call is lost to it.
    // The first read may take the server's farewell, the second its end.
    for (int i = 0; i < 2 && conn_.get() && PQconsumeInput(conn_.get()) == 1; ++i) {
    }
    if (!conn_.alive()) {
        conn_.close();
        // Forgotten before the new attempt, so the tokens are gone even when that attempt fails.
        claims_.clear();
        if (Status s = PgConnection::open(conninfo_, wait_, conn_); !s.ok())
            return s;
    }
    out = conn_.get();
    return {};
}

Status PgLot::claim(const Station& station, std::optional<LotDevice>& out)
{
    // Emptied first, so an error leaves no device from an earlier call behind. A caller must check
    // the status before reading nullopt as the end of the lot.
    out.reset();
    pg_conn* conn = nullptr;
    if (Status s = connection(conn); !s.ok())
        return s;
    pg::Result result;
    // In doubt when the answer is lost: the claim may have committed, and
    // nothing is sent for it.
    if (Status s = pg::exec(conn, "SELECT * FROM keyloom.claim($1, $2, $3, $4, $5, $6)",
                            {name_, station.name, station.user, std::to_string(station.com), station.port_path,
                             station.tool_version},
                            PGRES_TUPLES_OK, result, "claiming a device");
        !s.ok())
        return s;
    if (PQntuples(result.get()) == 0)
        return {};
    LotDevice device{to_u64(PQgetvalue(result.get(), 0, 0)), PQgetvalue(result.get(), 0, 1)};
    // The third column is the token the server gave this claim. read_secret and record send it
    // back to show which claim they act for, and it stays in memory only.
    claims_[device.index] = PQgetvalue(result.get(), 0, 2);
    out = std::move(device);
    return {};
}

namespace {

// The common answer of read_secret and record when the claim was already recorded, was forgotten
// in a reconnect, or its connection is dead.
Status lost_claim(const LotDevice& device)
{
    return {Errc::invalid_argument, "device " + device.id + " (index " + std::to_string(device.index) +
                                        ") is in no open claim of this connection to the lot server; when the "
                                        "connection was lost after its claim, it is in doubt"};
}

} // namespace

// Needs a claim made on this same connection. The claim stays open afterwards, so record can still
// end it.
Status PgLot::read_secret(const LotDevice& device, DeviceSecret& out)
{
    // Never on a new connection: a claim whose connection was lost is in doubt.
    const auto claim = claims_.find(device.index);
    if (claim == claims_.end() || !conn_.alive())
        return lost_claim(device);
    pg_conn* conn = conn_.get();
    pg::Result result;
    // Binary results: the key arrives as its 112 bytes, wiped below.
    if (Status s = pg::exec(conn, "SELECT key_blob, public_text FROM keyloom.device_key($1, $2, $3)",
                            {name_, std::to_string(device.index), claim->second}, PGRES_TUPLES_OK, result,
                            "reading the key of device " + device.id, 1);
        !s.ok())
        return s;
    PGresult* r = result.get();
    // Freeing a PGresult does not clear its memory, so the key would linger there. Both exits
    // below call this while result still owns the rows.
    auto wipe_result = [r] {
        for (int row = 0; row < PQntuples(r); ++row)
            for (int col = 0; col < PQnfields(r); ++col)
                secure_wipe(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
    };
    // The row count is tested first, since the length calls need a row to look at. The key must
    // fit exactly; the public text must be shorter than its buffer, so that a terminating zero
    // remains.
    if (PQntuples(r) != 1 || PQgetlength(r, 0, 0) != static_cast<int>(kKeyBlobSize) ||
        PQgetlength(r, 0, 1) >= static_cast<int>(kPublicKeyTextSize)) {
        wipe_result();
        return {Errc::io_error, "the lot server sent no key of the right size for device " + device.id};
    }
    std::memcpy(out.blob.data(), PQgetvalue(r, 0, 0), kKeyBlobSize);
    // A binary column is copied without a terminator, so the zeros put here end the text and
    // remove what a longer earlier one left.
    out.public_text.fill('\0');
    std::memcpy(out.public_text.data(), PQgetvalue(r, 0, 1), static_cast<std::size_t>(PQgetlength(r, 0, 1)));
    wipe_result();
    return {};
}

// Closes a claim with its outcome. A wrong outcome value is refused before the claim is touched,
// so the caller can still record the right one.
Status PgLot::record(const LotDevice& device, BurnEvent outcome, const Station& station, std::string_view message,
                     const Sha256& sent_digest)
{
    if (outcome != BurnEvent::sent && outcome != BurnEvent::failed)
        return {Errc::invalid_argument, "the outcome of a claim is sent or failed"};
    const auto claim = claims_.find(device.index);
    if (claim == claims_.end() || !conn_.alive())
        return lost_claim(device);
    // Copied because the erase below destroys the string in the map.
    const std::string token = claim->second;
    // The claim ends here whatever the answer: if the record is lost, the
    // device is in doubt and only an operator's settle decides it.
    claims_.erase(claim);
    pg::Result result;
    // A function called through SELECT answers with a row even when only its effect matters, so
    // PGRES_TUPLES_OK is the success status here and in settle and mark_registered.
    return pg::exec(conn_.get(),
                    "SELECT keyloom.record($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
                    {name_, std::to_string(device.index), token, std::string(burn_event_name(outcome)), station.name,
                     station.user, std::to_string(station.com), station.port_path, station.tool_version,
                     std::string(message), pg::bytea_text(sent_digest)},
                    PGRES_TUPLES_OK, result, "recording the outcome of device " + device.id);
}

// Works by identifier and without a token, so a device left in doubt by another connection or
// station can be decided here. It may reconnect, and this station's open claims are then
// forgotten.
Status PgLot::settle(std::string_view device_id, BurnEvent decision, const Station& station, std::string_view note)
{
    if (decision != BurnEvent::settled_sent && decision != BurnEvent::settled_unsent)
        return {Errc::invalid_argument, "a decision is settled_sent or settled_unsent"};
    pg_conn* conn = nullptr;
    if (Status s = connection(conn); !s.ok())
        return s;
    pg::Result result;
    return pg::exec(conn, "SELECT keyloom.settle($1, $2, $3, $4, $5, $6, $7)",
                    {name_, std::string(device_id), std::string(burn_event_name(decision)), station.name, station.user,
                     station.tool_version, std::string(note)},
                    PGRES_TUPLES_OK, result, "settling device " + std::string(device_id));
}

// Runs two queries inside one read-only transaction. Without it, another station's burn between
// them could make the counts disagree with the problem list.
Status PgLot::status(LotStatus& out)
{
    out = {};
    pg_conn* conn = nullptr;
    if (Status s = connection(conn); !s.ok())
        return s;
    // Counts and problems from one snapshot of the history.
    if (Status s = pg::exec_command(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "reading the lot's status");
        !s.ok())
        return s;
    pg::Result counts;
    pg::Result problems;
    Status s = pg::exec(conn, "SELECT * FROM keyloom.lot_counts($1)", {name_}, PGRES_TUPLES_OK, counts,
                        "reading the lot's status");
    if (s.ok())
        s = pg::exec(conn, "SELECT * FROM keyloom.lot_problems($1)", {name_}, PGRES_TUPLES_OK, problems,
                     "reading the lot's problems");
    if (s.ok())
        s = pg::exec_command(conn, "COMMIT", "reading the lot's status");
    // Whichever step failed first supplies the error, and the rollback's own result is ignored.
    // The rollback frees the session for the next call; a dead connection has no transaction left
    // to end.
    if (!s.ok()) {
        if (conn_.alive())
            pg::Result(PQexec(conn, "ROLLBACK"));
        return s;
    }
    if (PQntuples(counts.get()) != 1)
        return {Errc::io_error, "the lot server gave no counts"};
    // The results are held in client memory, so they can be read after the COMMIT. Columns are
    // taken by position: a change to the order in lot_counts or lot_problems must be made here
    // too.
    PGresult* c = counts.get();
    out.devices = to_u64(PQgetvalue(c, 0, 0));
    out.unburned = to_u64(PQgetvalue(c, 0, 1));
    out.sent = to_u64(PQgetvalue(c, 0, 2));
    out.failed = to_u64(PQgetvalue(c, 0, 3));
    out.in_doubt = to_u64(PQgetvalue(c, 0, 4));
    out.settled = to_u64(PQgetvalue(c, 0, 5));
    out.sent_more_than_once = to_u64(PQgetvalue(c, 0, 6));
    PGresult* p = problems.get();
    for (int row = 0; row < PQntuples(p); ++row) {
        LotProblem problem;
        problem.kind = PQgetvalue(p, row, 0);
        problem.device = {to_u64(PQgetvalue(p, row, 1)), PQgetvalue(p, row, 2)};
        // A problem without a port arrives as 0 or NULL, and both read as "no port".
        problem.port = port_text(std::atoi(PQgetvalue(p, row, 3)), PQgetvalue(p, row, 4));
        problem.station = PQgetvalue(p, row, 5);
        problem.message = PQgetvalue(p, row, 6);
        out.problems.push_back(std::move(problem));
    }
    return {};
}

// The number is a snapshot: other stations may claim devices right after it, so only claim itself
// tells whether one is left. It is 0 on failure too, so check the status first.
Status PgLot::remaining(std::uint64_t& out)
{
    out = 0;
    pg_conn* conn = nullptr;
    if (Status s = connection(conn); !s.ok())
        return s;
    pg::Result result;
    if (Status s = pg::exec(conn, "SELECT keyloom.remaining($1)", {name_}, PGRES_TUPLES_OK, result,
                            "reading the lot's remaining devices");
        !s.ok())
        return s;
    out = to_u64(PQgetvalue(result.get(), 0, 0));
    return {};
}

// The list is complete only when the status is ok; a text that is too long stops it with the
// earlier rows already in out.
Status PgLot::unregistered(std::vector<std::pair<LotDevice, PublicKeyText>>& out)
{
    out.clear();
    pg_conn* conn = nullptr;
    if (Status s = connection(conn); !s.ok())
        return s;
    pg::Result result;
    if (Status s = pg::exec(conn, "SELECT * FROM keyloom.unregistered($1)", {name_}, PGRES_TUPLES_OK, result,
                            "reading the lot's unregistered devices");
        !s.ok())
        return s;
    PGresult* r = result.get();
    for (int row = 0; row < PQntuples(r); ++row) {
        PublicKeyText text{};
        const std::string_view digits(PQgetvalue(r, row, 2), static_cast<std::size_t>(PQgetlength(r, row, 2)));
        // A text as long as the array is refused as well, because the zero-filled array needs one
        // place for its terminator.
        if (digits.size() >= text.size())
            return {Errc::io_error, "the lot server sent a public key text too long"};
        std::copy(digits.begin(), digits.end(), text.begin());
        out.push_back({LotDevice{to_u64(PQgetvalue(r, row, 0)), PQgetvalue(r, row, 1)}, text});
    }
    return {};
}

// Takes the device by index and needs no claim, so it works after a reconnect and for devices
// burned at another station.
Status PgLot::mark_registered(const LotDevice& device, const Station& station, std::string_view registry)
{
    pg_conn* conn = nullptr;
    if (Status s = connection(conn); !s.ok())
        return s;
    pg::Result result;
    return pg::exec(conn, "SELECT keyloom.mark_registered($1, $2, $3, $4, $5, $6)",
                    {name_, std::to_string(device.index), station.name, station.user, station.tool_version,
                     std::string(registry)},
                    PGRES_TUPLES_OK, result, "registering device " + device.id);
}

} // namespace keyloom
