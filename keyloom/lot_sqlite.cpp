/*
 * Hands out the devices of a batch folder one at a time and keeps a SQLite journal of what became
 * of each, so that several stations can work from one folder. Opening indexes the public key file,
 * compares the private file's size with it, and ties the journal to the batch by device count and
 * digest. A device then goes through claim, read_secret and record; settle decides cases by hand,
 * and mark_registered flags a device. Each change appends an event and updates device_state in one
 * transaction.
 */
#include "lot_sqlite.h"

#include "hex_codec.h"

#include "batch_format.h"
#include "platform/file_handle.h"
#include "platform/lot_files.h"
#include "platform/system.h"
#include "secure_memory.h"

#include <nettle/sha2.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace keyloom {

namespace fs = std::filesystem;

namespace {

// A data line of privateKeys.csv: identifier digits, TAB, comma, 224 key
// digits, CR LF; its header is "deviceId,privateKey" and CR LF.
constexpr std::size_t kPrivateHeaderSize = kPrivateHeader.size() + kLineEnd.size();
// 17 + 1 + 224 + 2 = 244 bytes. Every data line having this length is what lets read_private_line
// seek straight to a device without an index of the file.
constexpr std::size_t kPrivateLineSize = kIdFieldSize + 1 + 2 * kKeyBlobSize + kLineEnd.size();
// The longest public line: identifier field, comma, 78 digits, TAB, CR LF.
constexpr std::size_t kPublicLineMax = kIdFieldSize + 1 + (kPublicKeyTextSize - 1) + 1 + kLineEnd.size();

// The device states kept beside the history, so that a claim and a status
// need not read the whole history. Each is derived from the device's events.
enum DeviceState : int { kClaimed = 1, kSent = 2, kFailed = 3, kReturned = 4 };

// The journal's tables. events is the history and only grows; device_state
// and lot.next_index follow from it and change in the same transaction.
constexpr const char* kSchema = R"sql(
CREATE TABLE lot(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  devices INTEGER NOT NULL,
  public_keys_sha256 BLOB NOT NULL,
  first_claim TEXT NOT NULL,
  next_index INTEGER NOT NULL);
CREATE TABLE places(
  id INTEGER PRIMARY KEY,
  station TEXT NOT NULL,
  user TEXT NOT NULL,
  tool TEXT NOT NULL,
  com INTEGER NOT NULL,
  port TEXT NOT NULL,
  UNIQUE (station, user, tool, com, port));
CREATE TABLE events(
  seq INTEGER PRIMARY KEY,
  device INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  event TEXT NOT NULL,
  place INTEGER NOT NULL REFERENCES places(id),
  time TEXT NOT NULL,
  message TEXT,
  sent_sha256 BLOB);
CREATE TABLE device_state(
  device INTEGER PRIMARY KEY,
  state INTEGER NOT NULL,
  sends INTEGER NOT NULL,
  settled INTEGER NOT NULL,
  registered INTEGER NOT NULL,
  latest INTEGER NOT NULL);
CREATE INDEX returned_devices ON device_state(device) WHERE state = 4;
CREATE INDEX sent_unregistered ON device_state(device) WHERE state = 2 AND registered = 0;
CREATE TRIGGER events_append_only_update BEFORE UPDATE ON events
  BEGIN SELECT RAISE(ABORT, 'the history is never edited'); END;
CREATE TRIGGER events_append_only_delete BEFORE DELETE ON events
  BEGIN SELECT RAISE(ABORT, 'the history is never edited'); END;
)sql";

// Writes UTC as year-month-dayThour:minute:second.millisecondsZ. Each field is zero-padded (45 ms
// prints as .045), so the text has a fixed width and sorts in time order.
std::string utc_now()
{
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // floor gives the start of the day, which makes the remainder a time of day from zero to just
    // under 24 hours.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
    return text;
}

// The eight identifier characters of an identifier field's 16 digits.
bool decode_id(std::string_view digits, char* out) noexcept
{
    // digits must hold at least 16 characters; callers may pass the whole line, as the rest is
    // ignored. On false, out may already be partly written.
    for (std::size_t k = 0; k < kDeviceIdChars; ++k) {
        const int hi = hex_digit_value(digits[2 * k]);
        const int lo = hex_digit_value(digits[2 * k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The digits '4' and '1' give 4 * 16 + 1 = 65, which is 'A'.
        const char c = static_cast<char>(hi * 16 + lo);
        if (kDeviceIdAlphabet.find(c) == std::string_view::npos)
            return false;
        out[k] = c;
    }
    return true;
}

// SQLite takes file names in UTF-8 on every system (not the ANSI code page).
std::string utf8_path(const fs::path& path)
{
    // A u8string has char8_t elements, so its bytes are copied unchanged into the plain string
    // that SQLite's interface takes.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Port 7 with path "x" gives "COM7 (x)"; port 0 with an empty path gives "no port".
std::string port_text(int com, std::string_view path)
{
    std::string text = com > 0 ? "COM" + std::to_string(com) : std::string("no port");
    if (!path.empty())
        text += " (" + std::string(path) + ")";
    return text;
}

// Owns one prepared statement and finalizes it on every way out. Call prepare once per object,
// since a second call would overwrite the handle without finalizing it. Parameters are numbered
// from 1 and columns from 0, as in SQLite.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    int prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    sqlite3_stmt* get() const noexcept { return stmt_; }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as
    // utc_now()'s result may be bound.
    void bind(int i, std::string_view v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void bind_blob(int i, const void* data, std::size_t size)
    {
        sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    void bind_null(int i) { sqlite3_bind_null(stmt_, i); }
    int step() { return sqlite3_step(stmt_); }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string text(int i) const
    {
        // The text is fetched before its length, because sqlite3_column_bytes then counts the
        // bytes of the converted text. NULL becomes an empty string.
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string();
    }
    // integer() reads NULL as 0, and 0 is a real device index, so a column that may be NULL has to
    // be asked here first.
    bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The batch as publicKeys.csv gives it: its digest, every identifier and
// where each public text lies; privateKeys.csv is read one line at a time.
struct BatchFiles {
    fs::path private_path;
    fs::path public_path;
    std::uint64_t devices = 0;
    Sha256 public_digest{};
    // ids, public_offsets and public_lengths run in parallel by device index, at 8 + 8 + 1 = 17
    // bytes a device. A million devices thus take about 17 MB, and no private key is kept here.
    std::string ids; // 8 characters per device
    std::vector<std::uint64_t> public_offsets; // of the digits
    std::vector<std::uint8_t> public_lengths;

    // index must be below devices: the index equal to devices gives an empty view, and a larger
    // one makes substr throw.
    std::string_view id(std::uint64_t index) const { return std::string_view(ids).substr(index * kDeviceIdChars, kDeviceIdChars); }
};

Status batch_error(const fs::path& file, std::uint64_t line, std::string_view what)
{
    return {Errc::invalid_argument,
            platform::text_from_path(file) + ", line " + std::to_string(line) + ": " + std::string(what)};
}

Status io_failure(const fs::path& file, std::string_view what, std::error_code ec)
{
    return {Errc::io_error, std::string(what) + " " + platform::text_from_path(file) + ": " + ec.message(), ec};
}

// Reads the file in 1 MiB chunks, hashing each whole chunk and cutting lines out of pending, where
// a line split between two chunks waits for its rest. It then compares the private file's length
// with the number of devices found.
Status load_public_keys(BatchFiles& batch)
{
    platform::FileHandle file;
    if (const auto ec = platform::open_for_reading(batch.public_path, file)) {
        // A missing file gets its own code, so that a caller can tell a folder without a batch
        // from one that cannot be read.
        if (ec == std::errc::no_such_file_or_directory)
            return {Errc::not_found, "no batch in this folder: " + platform::text_from_path(batch.public_path) + " is missing"};
        return io_failure(batch.public_path, "cannot read", ec);
    }
    sha256_ctx sha;
    sha256_init(&sha);
    std::vector<std::byte> chunk(1 << 20);
    std::string pending;
    std::uint64_t offset = 0;  // of the next chunk
    std::uint64_t pending_at = 0; // file offset of pending[0]
    std::uint64_t line = 0;
    bool header = true;
    for (;;) {
        std::size_t got = 0;
        if (const auto ec = platform::read_at(file, offset, chunk, got))
            return io_failure(batch.public_path, "cannot read", ec);
        sha256_update(&sha, got, reinterpret_cast<const std::uint8_t*>(chunk.data()));
        offset += got;
        pending.append(reinterpret_cast<const char*>(chunk.data()), got);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            if (end == std::string::npos)
                break;
            ++line;
            // This view, and those cut from it, point into pending, so pending may only be erased
            // after the inner loop is done.
            const std::string_view text(pending.data() + start, end + 1 - start);
            if (header) {
                if (text != std::string(kPublicHeader) + std::string(kLineEnd))
                    return batch_error(batch.public_path, line, "not the header of a batch's public keys");
                header = false;
            } else {
                // identifier digits, TAB, comma, decimal digits, TAB, CR LF
                if (text.size() < kIdFieldSize + 1 + 1 + 3 || text.size() > kPublicLineMax ||
                    text[kIdDigits] != '\t' || text[kIdFieldSize] != kCsvSeparator ||
                    text.substr(text.size() - 3) != "\t\r\n")
                    return batch_error(batch.public_path, line, "not a line of a batch's public keys");
                char id[kDeviceIdChars];
                if (!decode_id(text, id))
                    return batch_error(batch.public_path, line, "not a device identifier");
                // The 4 stands for the comma in front and TAB, CR LF behind. The longest line has
                // 99 bytes and leaves 99 - 17 - 4 = 78 digits.
                const std::string_view digits = text.substr(kIdFieldSize + 1, text.size() - kIdFieldSize - 4);
                if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return batch_error(batch.public_path, line, "the public key is not a decimal number");
                batch.ids.append(id, kDeviceIdChars);
                // Turns a position in pending into one in the file: a line that starts at byte
                // 1000 has its digits at 1000 + 17 + 1 = 1018. read_public_text seeks there later.
                batch.public_offsets.push_back(pending_at + start + kIdFieldSize + 1);
                // Fits one byte, as the line length check above allows at most 78 digits.
                batch.public_lengths.push_back(static_cast<std::uint8_t>(digits.size()));
            }
            start = end + 1;
        }
        // Keeps only the unfinished last line. pending_at moves by the same amount, or each later
        // offset would be wrong.
        pending.erase(0, start);
        pending_at += start;
        // What is left has no newline yet. Without this limit a file with no line endings would be
        // gathered in memory whole.
        if (pending.size() > kPublicLineMax)
            return batch_error(batch.public_path, line + 1, "line too long");
        // A short read marks the end of the file. If the length is an exact multiple of the chunk
        // size, one more read returns 0 bytes and ends the loop.
        if (got < chunk.size())
            break;
    }
    if (!pending.empty())
        return batch_error(batch.public_path, line + 1, "the file ends inside a line");
    if (header)
        return batch_error(batch.public_path, 1, "the file is empty");
    sha256_digest(&sha, SHA256_DIGEST_SIZE, batch.public_digest.data());
    batch.devices = batch.public_offsets.size();

    platform::FileHandle keys;
    if (const auto ec = platform::open_for_reading(batch.private_path, keys))
        return io_failure(batch.private_path, "cannot read", ec);
    std::uint64_t size = 0;
    if (const auto ec = platform::file_length(keys, size))
        return io_failure(batch.private_path, "cannot read", ec);
    // Since private lines have a fixed length, the size alone shows whether the count matches:
    // 1000 devices need 21 + 1000 * 244 = 244,021 bytes. The lines themselves are checked one at a
    // time, when claim or read_secret reaches them.
    if (size != kPrivateHeaderSize + batch.devices * kPrivateLineSize)
        return {Errc::invalid_argument, platform::text_from_path(batch.private_path) + " does not hold the " +
                                            std::to_string(batch.devices) + " devices of " +
                                            platform::text_from_path(batch.public_path) +
                                            " (the two files are not of one batch)"};
    return Status::success();
}

// db_ stays null while the folder has no journal; the queries then answer as for an unburned
// batch, and whatever would write is refused. The connection is opened without SQLite's own mutex,
// so one object must not be used by two threads at once.
class SqliteLot final : public Lot {
public:
    SqliteLot(fs::path folder, LotOpenOptions options)
        : folder_(std::move(folder)), journal_(folder_ / fs::path(kJournalFile)), options_(std::move(options))
    {
    }
    ~SqliteLot() override
    {
        if (db_ != nullptr)
            sqlite3_close_v2(db_);
    }

    Status open();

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

    BatchFiles batch_;

private:
    std::string name() const { return platform::text_from_path(journal_); }
    Status sql_failure(int rc, std::string_view what) const;
    Status exec(const char* sql, std::string_view what);
    Status open_journal();
    Status check_identity(bool& empty);
    Status create_schema();
    Status check_batch_identity();
    // A write transaction on the journal (BEGIN IMMEDIATE, so that stations
    // take turns) that rolls back on every way out but a commit.
    class Transaction {
    public:
        explicit Transaction(SqliteLot& lot) noexcept : lot_(lot) {}
        // Does nothing after a successful commit, because open_ is false by then. A method can
        // therefore return early at any point and leave no half-written change.
        ~Transaction() { rollback(); }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // Refuses a lot with no journal yet.
        Status begin();
        // A commit that fails rolls back as well.
        Status commit();
        void rollback() noexcept;

    private:
        SqliteLot& lot_;
        // True only between a BEGIN that succeeded and the commit or rollback that ends it.
        bool open_ = false;
    };
    Status place_id(const Station& station, std::int64_t& out);
    Status append(std::uint64_t device, BurnEvent event, std::int64_t place, std::string_view message,
                  const Sha256* digest, std::int64_t& seq);
    Status device_state(std::uint64_t device, int& state);
    // A null blob asks for the line and identifier checks alone, without decoding the key.
    Status read_private_line(std::uint64_t index, std::string_view expected_id, KeyBlob* blob);
    Status read_public_text(std::uint64_t index, PublicKeyText& out);
    Status needs_journal() const;
    static int busy_handler(void* self, int attempts);

    fs::path folder_;
    fs::path journal_;
    LotOpenOptions options_;
    sqlite3* db_ = nullptr;
    // These two belong to the current wait for the lock; busy_handler resets them at the start of
    // each wait.
    std::chrono::steady_clock::time_point busy_since_{};
    bool announced_ = false;
};

// Must be called before any other SQLite call on the connection, because sqlite3_errmsg describes
// only the latest one.
Status SqliteLot::sql_failure(int rc, std::string_view what) const
{
    // The low byte is the primary code, so an extended code is sorted with its family: 517 (a kind
    // of busy) gives 5, SQLITE_BUSY.
    const int primary = rc & 0xFF;
    const std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        // to_string writes six decimals and substr keeps five characters: a wait of 1500 ms reads
        // "1.500" and one of 30000 ms reads "30.00".
        return {Errc::lot_busy, name() + ": another station held the lot's journal for longer than " +
                                    std::to_string(options_.wait.count() / 1000.0).substr(0, 5) + " s (" +
                                    std::string(what) + ")"};
    case SQLITE_NOTADB:
        return {Errc::lot_refused, name() + " is not a SQLite database; it is left as it is"};
    case SQLITE_CORRUPT:
        return {Errc::lot_refused, name() + " is damaged (" + detail + "); it is left as it is"};
    default:
        return {Errc::io_error, name() + ": " + std::string(what) + ": " + detail};
    }
}

// For fixed SQL without parameters or rows to read; sql may hold several statements, which run in
// order up to the first that fails.
Status SqliteLot::exec(const char* sql, std::string_view what)
{
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Status::success() : sql_failure(rc, what);
}

// SQLite calls this while another connection holds a lock it needs. Returning 1 makes it try
// again, and returning 0 makes the waiting call fail with SQLITE_BUSY. It runs inside that call,
// so the stop and announce callbacks must not use this connection.
int SqliteLot::busy_handler(void* self, int attempts)
{
    auto& lot = *static_cast<SqliteLot*>(self);
    const auto now = std::chrono::steady_clock::now();
    // SQLite counts attempts from 0 for each new lock wait, so this starts the clock again and
    // allows a new announcement.
    if (attempts == 0) {
        lot.busy_since_ = now;
        lot.announced_ = false;
    }
    const auto waited = now - lot.busy_since_;
    if (waited >= lot.options_.wait || (lot.options_.stop && lot.options_.stop()))
        return 0;
    if (!lot.announced_ && waited >= lot.options_.announce_after && lot.options_.announce) {
        lot.announced_ = true;
        lot.options_.announce(lot.journal_);
    }
    // The pause grows from 1 ms to 20 ms, one millisecond per attempt, and is cut to the time
    // left: with 5 ms remaining, a 20 ms pause becomes 5 ms, so the limit is not overrun by a long
    // sleep.
    const auto pause = std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(std::min(1 + attempts, 20)), lot.options_.wait - waited);
    std::this_thread::sleep_for(pause);
    return 1;
}

// The order matters: the folder is checked before anything in it is read, and the public keys are
// loaded before the journal because check_batch_identity compares the journal with their count and
// digest.
Status SqliteLot::open()
{
    std::string why;
    if (const auto ec = platform::check_lot_folder(folder_, why)) {
        if (!why.empty())
            return {Errc::lot_refused, "refusing the lot: " + why, ec};
        return io_failure(folder_, "cannot use", ec);
    }
    batch_.private_path = folder_ / fs::path(kPrivateKeysFile);
    batch_.public_path = folder_ / fs::path(kPublicKeysFile);
    if (Status s = load_public_keys(batch_); !s)
        return s;
    return open_journal();
}

Status SqliteLot::open_journal()
{
    // The database's own files beside the journal obey the same rules: a
    // planted one would be read as the journal's history.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path side = journal_;
        side += suffix;
        bool exists = false;
        std::string why;
        // The false means that a missing side file is not created here; SQLite makes its own when
        // it needs one.
        if (const auto ec = platform::prepare_journal_file(side, false, exists, why))
            return why.empty() ? io_failure(side, "cannot check", ec)
                               : Status{Errc::lot_refused, "refusing the lot's journal: " + why, ec};
    }
    bool exists = false;
    std::string why;
    // With options_.create the file may be made here, still empty. SQLite is then opened without
    // its create flag, so it only ever opens a file that has passed this check.
    if (const auto ec = platform::prepare_journal_file(journal_, options_.create, exists, why)) {
        if (!why.empty())
            return {Errc::lot_refused, "refusing the lot's journal: " + why, ec};
        return io_failure(journal_, "cannot create", ec);
    }
    if (!exists)
        return Status::success(); // never burned from: every device unburned
    const std::string path = utf8_path(journal_);
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot open");
    sqlite3_extended_result_codes(db_, 0);
    // SQLite keeps the this pointer, so the object must stay at its address while the connection
    // is open; open_sqlite_lot holds it on the heap for that.
    sqlite3_busy_handler(db_, &SqliteLot::busy_handler, this);
    // A commit is on the disk before the next step acts on it.
    if (Status s = exec("PRAGMA synchronous=FULL; PRAGMA trusted_schema=OFF; PRAGMA foreign_keys=ON", "settings"); !s)
        return s;
    bool empty = false;
    if (Status s = check_identity(empty); !s)
        return s;
    // A file without any content is a journal that was made but not yet set up. It becomes one
    // here if creating is allowed; otherwise it is treated below like a missing journal.
    if (empty && options_.create) {
        if (Status s = create_schema(); !s)
            return s;
        empty = false;
    }
    if (empty) {
        // A null db_ is the sign for "no journal" that the other methods test, so the connection
        // must not be kept open on an empty file.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return Status::success();
    }
    return check_batch_identity();
}

// Tells an untouched file, this tool's journal and anything else apart. Reading all three values
// in one SELECT takes them from the same state of the database, even while another station is
// creating the schema.
Status SqliteLot::check_identity(bool& empty)
{
    Statement q;
    int rc = q.prepare(db_, "SELECT (SELECT application_id FROM pragma_application_id),"
                            " (SELECT user_version FROM pragma_user_version),"
                            " (SELECT count(*) FROM sqlite_schema)");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    rc = q.step();
    if (rc != SQLITE_ROW)
        return sql_failure(rc, "cannot read");
    const std::int64_t application = q.integer(0);
    const std::int64_t version = q.integer(1);
    const std::int64_t objects = q.integer(2);
    // All three must be zero: a database that has tables but no application id belongs to someone
    // else and is not to be filled with a schema.
    empty = application == 0 && version == 0 && objects == 0;
    if (empty)
        return Status::success();
    // Tested before the version, because a version number means nothing in another program's
    // database.
    if (application != kJournalApplicationId) {
        char id[16];
        // SQLite holds the id as a signed 32-bit number. Going through uint32_t keeps a negative
        // one at eight digits: -1 prints as 0xFFFFFFFF.
        std::snprintf(id, sizeof id, "0x%08llX", static_cast<unsigned long long>(static_cast<std::uint32_t>(application)));
        return {Errc::lot_refused, name() + " is a SQLite database of another program (application id " + id +
                                       "), not a lot's journal; it is left as it is"};
    }
    if (version != kJournalVersion)
        return {Errc::lot_refused, name() + " is a lot's journal of version " + std::to_string(version) +
                                       "; this tool reads version " + std::to_string(kJournalVersion) +
                                       ". It is left as it is"};
    return Status::success();
}

Status SqliteLot::create_schema()
{
    Transaction transaction(*this);
    if (Status s = transaction.begin(); !s)
        return s;
    // Another station may have made it since we looked.
    bool empty = false;
    // Asked again now that the write lock is held. If another station was faster, empty is false
    // and its schema is used; if its version is a different one, the error comes from here.
    if (Status s = check_identity(empty); !s)
        return s;
    if (empty) {
        const std::string pragmas = "PRAGMA application_id=" + std::to_string(kJournalApplicationId) +
                                    "; PRAGMA user_version=" + std::to_string(kJournalVersion) + ";";
        Status s = exec(pragmas.c_str(), "cannot create");
        if (s)
            s = exec(kSchema, "cannot create");
        if (!s)
            return s;
    }
    return transaction.commit();
}

// Run at opening and again by claim under the write lock. The lot row is written by the first
// claim, so until then there is nothing to compare and any batch is accepted.
Status SqliteLot::check_batch_identity()
{
    Statement q;
    int rc = q.prepare(db_, "SELECT devices, public_keys_sha256, first_claim FROM lot WHERE id = 1");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    rc = q.step();
    if (rc == SQLITE_DONE)
        return Status::success(); // nothing claimed yet
    if (rc != SQLITE_ROW)
        return sql_failure(rc, "cannot read");
    // The pointer belongs to the statement and is valid only until the next step or the end of q,
    // so it is compared at once. It is null for an empty blob, hence the test before memcmp.
    const auto* digest = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.get(), 1));
    const bool same_digest = sqlite3_column_bytes(q.get(), 1) == static_cast<int>(batch_.public_digest.size()) &&
                             digest != nullptr &&
                             std::memcmp(digest, batch_.public_digest.data(), batch_.public_digest.size()) == 0;
    if (static_cast<std::uint64_t>(q.integer(0)) != batch_.devices || !same_digest)
        return {Errc::lot_refused, platform::text_from_path(batch_.public_path) +
                                       " is not the batch this lot's journal was started on (" +
                                       std::to_string(q.integer(0)) + " devices, first claim " + q.text(2) +
                                       "): refusing the lot. Its keys may already be in devices"};
    return Status::success();
}

// Takes the write lock at the start, so what a method reads afterwards cannot be changed by
// another station before its own commit. A lock taken only at the first write could leave it
// deciding on an outdated state.
Status SqliteLot::Transaction::begin()
{
    if (Status s = lot_.needs_journal(); !s)
        return s;
    const int rc = sqlite3_exec(lot_.db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return lot_.sql_failure(rc, "cannot start a transaction");
    open_ = true;
    return Status::success();
}

Status SqliteLot::Transaction::commit()
{
    const int rc = sqlite3_exec(lot_.db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        open_ = false;
        return Status::success();
    }
    // The error text is taken before the rollback, which would replace it in the connection.
    Status s = lot_.sql_failure(rc, "cannot commit");
    rollback();
    return s;
}

void SqliteLot::Transaction::rollback() noexcept
{
    // The result is ignored because SQLite rolls back by itself after some errors, and ROLLBACK
    // then merely reports that no transaction is open.
    if (open_)
        sqlite3_exec(lot_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    open_ = false;
}

Status SqliteLot::needs_journal() const
{
    if (db_ == nullptr)
        return {Errc::not_found, "nothing was burned from this lot: " + name() + " does not exist"};
    return Status::success();
}

// Finds or makes the row for this combination of station, user, tool version and port, so that
// many events share one row. Runs inside the caller's transaction, as the insert is part of the
// caller's change.
Status SqliteLot::place_id(const Station& station, std::int64_t& out)
{
    Statement ins;
    int rc = ins.prepare(db_, "INSERT INTO places(station, user, tool, com, port) VALUES(?1, ?2, ?3, ?4, ?5) "
                              "ON CONFLICT DO NOTHING");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    Statement sel;
    rc = sel.prepare(db_, "SELECT id FROM places WHERE station = ?1 AND user = ?2 AND tool = ?3 AND com = ?4 AND port = ?5");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    // Both statements number their parameters alike, so one loop binds them. The id is selected
    // because an insert that meets an existing row adds nothing, and the last inserted rowid would
    // then be that of some other insert.
    for (Statement* s : {&ins, &sel}) {
        s->bind(1, station.name);
        s->bind(2, station.user);
        s->bind(3, station.tool_version);
        s->bind(4, static_cast<std::int64_t>(station.com));
        s->bind(5, station.port_path);
    }
    rc = ins.step();
    if (rc != SQLITE_DONE)
        return sql_failure(rc, "cannot record");
    rc = sel.step();
    if (rc != SQLITE_ROW)
        return sql_failure(rc, "cannot record");
    out = sel.integer(0);
    return Status::success();
}

// Adds one line of history within the caller's transaction. The caller stores the returned seq as
// the device's latest when the event decides its state, which is why the event is written before
// device_state.
Status SqliteLot::append(std::uint64_t device, BurnEvent event, std::int64_t place, std::string_view message,
                         const Sha256* digest, std::int64_t& seq)
{
    Statement ins;
    int rc = ins.prepare(db_, "INSERT INTO events(device, device_id, event, place, time, message, sent_sha256) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    ins.bind(1, static_cast<std::int64_t>(device));
    // The identifier is stored beside the index so that status can notice when the batch's line no
    // longer names the same device.
    ins.bind(2, batch_.id(device));
    ins.bind(3, burn_event_name(event));
    ins.bind(4, place);
    ins.bind(5, utc_now());
    if (message.empty())
        ins.bind_null(6);
    else
        ins.bind(6, message);
    if (digest != nullptr)
        ins.bind_blob(7, digest->data(), digest->size());
    else
        ins.bind_null(7);
    rc = ins.step();
    if (rc != SQLITE_DONE)
        return sql_failure(rc, "cannot record");
    // seq is the table's INTEGER PRIMARY KEY and therefore the rowid that SQLite reports here.
    seq = sqlite3_last_insert_rowid(db_);
    return Status::success();
}

Status SqliteLot::device_state(std::uint64_t device, int& state)
{
    Statement q;
    int rc = q.prepare(db_, "SELECT state FROM device_state WHERE device = ?1");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    q.bind(1, static_cast<std::int64_t>(device));
    rc = q.step();
    if (rc == SQLITE_DONE) {
        // 0 lies outside DeviceState and means the device was never claimed, since claim is what
        // inserts the row.
        state = 0;
        return Status::success();
    }
    if (rc != SQLITE_ROW)
        return sql_failure(rc, "cannot read");
    state = static_cast<int>(q.integer(0));
    return Status::success();
}

// index must be below batch_.devices. The file is opened afresh on each call and the line checked
// again, because it may have been changed since the lot was opened.
Status SqliteLot::read_private_line(std::uint64_t index, std::string_view expected_id, KeyBlob* blob)
{
    platform::FileHandle file;
    if (const auto ec = platform::open_for_reading(batch_.private_path, file))
        return io_failure(batch_.private_path, "cannot read", ec);
    std::array<char, kPrivateLineSize> line{};
    // Declared right after the buffer, so the key digits are wiped on each of the returns below,
    // errors included.
    WipeOnExit wipe_line(line);
    std::size_t got = 0;
    // Device 2 starts at 21 + 2 * 244 = 509, where 21 is the header with its CR LF.
    if (const auto ec = platform::read_at(file, kPrivateHeaderSize + index * kPrivateLineSize,
                                          std::as_writable_bytes(std::span(line)), got))
        return io_failure(batch_.private_path, "cannot read", ec);
    const std::string_view text(line.data(), got);
    char id[kDeviceIdChars];
    const std::uint64_t line_number = index + 2;
    // The length is tested first because the fixed positions and substr after it need a full line.
    if (got != line.size() || text[kIdDigits] != '\t' || text[kIdFieldSize] != kCsvSeparator ||
        text.substr(kPrivateLineSize - 2) != kLineEnd || !decode_id(text, id))
        return {Errc::lot_refused, platform::text_from_path(batch_.private_path) + ", line " +
                                       std::to_string(line_number) + ": not a line of a batch's private keys; " +
                                       "the file changed since the lot was opened"};
    if (std::string_view(id, kDeviceIdChars) != expected_id)
        return {Errc::lot_refused, platform::text_from_path(batch_.private_path) + ", line " +
                                       std::to_string(line_number) + " holds device " +
                                       std::string(id, kDeviceIdChars) + ", the lot's device there is " +
                                       std::string(expected_id) + ": privateKeys.csv changed; refusing the lot"};
    if (blob != nullptr) {
        // The key digits start at position 18, so byte 1 comes from positions 20 and 21.
        const std::size_t at = kIdFieldSize + 1;
        for (std::size_t i = 0; i < kKeyBlobSize; ++i) {
            const int hi = hex_digit_value(text[at + 2 * i]);
            const int lo = hex_digit_value(text[at + 2 * i + 1]);
            if (hi < 0 || lo < 0) {
                // Bytes decoded before the bad digit are part of the key and must not stay in the
                // caller's buffer.
                secure_wipe(blob->data(), blob->size());
                return {Errc::lot_refused, platform::text_from_path(batch_.private_path) + ", line " +
                                               std::to_string(line_number) + ": the key is not hexadecimal"};
            }
            (*blob)[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
    }
    return Status::success();
}

Status SqliteLot::read_public_text(std::uint64_t index, PublicKeyText& out)
{
    platform::FileHandle file;
    if (const auto ec = platform::open_for_reading(batch_.public_path, file))
        return io_failure(batch_.public_path, "cannot read", ec);
    // Filling with NUL first ends the text: at most kPublicKeyTextSize - 1 digits are read, so at
    // least one NUL remains behind them.
    out.fill('\0');
    const std::size_t length = batch_.public_lengths[index];
    std::size_t got = 0;
    if (const auto ec = platform::read_at(file, batch_.public_offsets[index],
                                          std::as_writable_bytes(std::span(out.data(), length)), got))
        return io_failure(batch_.public_path, "cannot read", ec);
    // A short read or anything but digits shows that the file no longer matches the offsets taken
    // when it was loaded.
    if (got != length || !std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length),
                                      [](char c) { return c >= '0' && c <= '9'; }))
        return {Errc::lot_refused, platform::text_from_path(batch_.public_path) +
                                       " changed since the lot was opened; refusing the lot"};
    return Status::success();
}

// Picks a device, logs the claim and commits before handing it out. Success with an empty out
// means that no device is left, so callers must test both.
Status SqliteLot::claim(const Station& station, std::optional<LotDevice>& out)
{
    out.reset();
    // Declared before the statements, so on an early return they are finalized first and the
    // rollback comes last.
    Transaction transaction(*this);
    if (Status s = transaction.begin(); !s)
        return s;
    // Another station may have started the lot since we opened it.
    if (Status s = check_batch_identity(); !s)
        return s;
    Statement lot;
    // Finds no row before the first claim. The subquery gives the lowest returned device, or NULL
    // if there is none; its literal 4 matches the condition of the returned_devices index, which
    // lets SQLite use that index.
    int rc = lot.prepare(db_, "SELECT next_index, (SELECT min(device) FROM device_state WHERE state = 4) FROM lot");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    rc = lot.step();
    std::uint64_t next = 0;
    std::optional<std::uint64_t> returned;
    if (rc == SQLITE_ROW) {
        next = static_cast<std::uint64_t>(lot.integer(0));
        if (!lot.is_null(1))
            returned = static_cast<std::uint64_t>(lot.integer(1));
    } else if (rc == SQLITE_DONE) {
        // The first claim: the batch this journal belongs to.
        Statement ins;
        rc = ins.prepare(db_, "INSERT INTO lot(id, devices, public_keys_sha256, first_claim, next_index) "
                              "VALUES(1, ?1, ?2, ?3, 0)");
        if (rc != SQLITE_OK)
            return sql_failure(rc, "cannot record");
        ins.bind(1, static_cast<std::int64_t>(batch_.devices));
        ins.bind_blob(2, batch_.public_digest.data(), batch_.public_digest.size());
        ins.bind(3, utc_now());
        if ((rc = ins.step()) != SQLITE_DONE)
            return sql_failure(rc, "cannot record");
    } else {
        return sql_failure(rc, "cannot read");
    }
    // Returned devices go first, as they lie below next_index: with next 12 and device 5 returned,
    // 5 is picked and next stays 12; with none returned, 12 is picked and next becomes 13.
    std::uint64_t pick = next;
    if (returned && *returned < pick)
        pick = *returned;
    // Returning without a commit rolls everything back, including a lot row that was just
    // inserted.
    if (pick >= batch_.devices)
        return Status::success();
    // The key this claim hands out must be the device the journal names.
    if (Status s = read_private_line(pick, batch_.id(pick), nullptr); !s)
        return s;
    std::int64_t place = 0;
    std::int64_t seq = 0;
    if (Status s = place_id(station, place); !s)
        return s;
    if (Status s = append(pick, BurnEvent::claimed, place, {}, nullptr, seq); !s)
        return s;
    Statement state;
    // A device claimed for the first time gets a new row. A returned one already has a row, and
    // the update leaves sends, settled and registered alone, so its earlier sends still count.
    rc = state.prepare(db_, "INSERT INTO device_state(device, state, sends, settled, registered, latest) "
                            "VALUES(?1, 1, 0, 0, 0, ?2) ON CONFLICT(device) DO UPDATE SET state = 1, latest = ?2");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    state.bind(1, static_cast<std::int64_t>(pick));
    state.bind(2, seq);
    if ((rc = state.step()) != SQLITE_DONE)
        return sql_failure(rc, "cannot record");
    if (pick == next)
        if (Status s = exec("UPDATE lot SET next_index = next_index + 1", "cannot record"); !s)
            return s;
    // Runs with the write lock held and nothing committed yet, so other stations wait for as long
    // as this callback takes.
    if (options_.before_claim_commit)
        options_.before_claim_commit();
    if (Status s = transaction.commit(); !s)
        return s;
    // Set only after the commit, which synchronous=FULL has put on the disk. A crash after this
    // point leaves the device claimed, and status then reports it as in doubt instead of its key
    // being handed out again.
    out = LotDevice{pick, std::string(batch_.id(pick))};
    return Status::success();
}

Status SqliteLot::read_secret(const LotDevice& device, DeviceSecret& out)
{
    // The index is tested first because id() needs one within the batch.
    if (device.index >= batch_.devices || batch_.id(device.index) != device.id)
        return {Errc::invalid_argument, "device " + device.id + " is not in this lot"};
    // The key is read before the public text, so if the second read fails, out.blob already holds
    // the key and the caller still has to treat it as secret.
    if (Status s = read_private_line(device.index, device.id, &out.blob); !s)
        return s;
    return read_public_text(device.index, out.public_text);
}

// Closes a claim as sent or failed. A failed device is not offered again by claim until settle
// returns it.
Status SqliteLot::record(const LotDevice& device, BurnEvent outcome, const Station& station, std::string_view message,
                         const Sha256& sent_digest)
{
    if (outcome != BurnEvent::sent && outcome != BurnEvent::failed)
        return {Errc::invalid_argument, "a burn's outcome is sent or failed"};
    Transaction transaction(*this);
    if (Status s = transaction.begin(); !s)
        return s;
    int state = 0;
    if (Status s = device_state(device.index, state); !s)
        return s;
    // Lets one claim have one outcome: after the first record the state is sent or failed, and a
    // second call is refused. A device never claimed has state 0 and is refused here too.
    if (state != kClaimed)
        return {Errc::invalid_argument, "device " + device.id + " is not claimed; its outcome is not recorded"};
    std::int64_t place = 0;
    std::int64_t seq = 0;
    if (Status s = place_id(station, place); !s)
        return s;
    if (Status s = append(device.index, outcome, place, message, &sent_digest, seq); !s)
        return s;
    Statement update;
    // sends only goes up. A device sent, settled as unsent, claimed and sent again has 2, which
    // status lists as sent more than once.
    int rc = update.prepare(db_, "UPDATE device_state SET state = ?2, sends = sends + ?3, latest = ?4 WHERE device = ?1");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    update.bind(1, static_cast<std::int64_t>(device.index));
    update.bind(2, outcome == BurnEvent::sent ? kSent : kFailed);
    update.bind(3, outcome == BurnEvent::sent ? 1 : 0);
    update.bind(4, seq);
    if ((rc = update.step()) != SQLITE_DONE)
        return sql_failure(rc, "cannot record");
    return transaction.commit();
}

// Records a person's decision on a device: as sent it is closed, and as unsent it becomes
// returned, so that claim offers it again.
Status SqliteLot::settle(std::string_view device_id, BurnEvent decision, const Station& station, std::string_view note)
{
    if (decision != BurnEvent::settled_sent && decision != BurnEvent::settled_unsent)
        return {Errc::invalid_argument, "a decision is sent or unsent"};
    // The device count serves as "not found", being one past the last index. The loop below goes
    // through the batch in order, as identifiers have no index.
    std::uint64_t index = batch_.devices;
    if (device_id.size() == kDeviceIdChars)
        for (std::uint64_t i = 0; i < batch_.devices; ++i)
            if (batch_.id(i) == device_id) {
                index = i;
                break;
            }
    if (index == batch_.devices)
        return {Errc::not_found, "no device " + std::string(device_id) + " in this lot"};
    if (db_ == nullptr)
        return {Errc::invalid_argument, "device " + std::string(device_id) + " was never burned: nothing to settle"};
    Transaction transaction(*this);
    if (Status s = transaction.begin(); !s)
        return s;
    int state = 0;
    if (Status s = device_state(index, state); !s)
        return s;
    // A claimed or failed device can be decided either way. One recorded as sent can only be taken
    // back as unsent, since deciding it as sent would count a second send.
    const bool allowed = decision == BurnEvent::settled_sent ? (state == kClaimed || state == kFailed)
                                                             : (state == kClaimed || state == kFailed || state == kSent);
    if (!allowed) {
        // Of the states that can be refused, only kSent is burned; never claimed and returned both
        // read as "unburned".
        const char* now = state == kSent ? "sent" : "unburned";
        return {Errc::invalid_argument, "device " + std::string(device_id) + " is " + now + ": nothing to settle as " +
                                            (decision == BurnEvent::settled_sent ? "sent" : "unsent")};
    }
    std::int64_t place = 0;
    std::int64_t seq = 0;
    if (Status s = place_id(station, place); !s)
        return s;
    if (Status s = append(index, decision, place, note, nullptr, seq); !s)
        return s;
    Statement update;
    int rc = update.prepare(db_, "UPDATE device_state SET state = ?2, sends = sends + ?3, settled = 1, latest = ?4 "
                                 "WHERE device = ?1");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    update.bind(1, static_cast<std::int64_t>(index));
    // Settling as unsent leaves sends as it is, even for a device that was sent before, so a later
    // send brings the count to 2. The settled flag stays set through later claims.
    update.bind(2, decision == BurnEvent::settled_sent ? kSent : kReturned);
    update.bind(3, decision == BurnEvent::settled_sent ? 1 : 0);
    update.bind(4, seq);
    if ((rc = update.step()) != SQLITE_DONE)
        return sql_failure(rc, "cannot record");
    return transaction.commit();
}

Status SqliteLot::status(LotStatus& out)
{
    out = LotStatus{};
    out.devices = batch_.devices;
    out.unburned = batch_.devices;
    if (db_ == nullptr)
        return Status::success();
    // One snapshot for the counts and the problems.
    int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    // Ends the read transaction on every return. The statements are declared after it and so are
    // finalized before its COMMIT.
    struct EndRead {
        sqlite3* db;
        ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end_read{db_};
    Statement counts;
    rc = counts.prepare(db_, "SELECT state, count(*), sum(sends > 1), sum(settled) FROM device_state GROUP BY state");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    // Counts the devices that cannot be claimed now. Of 10 devices with 3 sent, 1 in doubt and 1
    // returned, 4 are held and 6 are unburned: 5 never claimed and the returned one.
    std::uint64_t held = 0;
    while ((rc = counts.step()) == SQLITE_ROW) {
        const auto n = static_cast<std::uint64_t>(counts.integer(1));
        switch (counts.integer(0)) {
        case kClaimed: out.in_doubt += n; break;
        case kSent: out.sent += n; break;
        case kFailed: out.failed += n; break;
        default: break; // returned: unburned
        }
        if (counts.integer(0) != kReturned)
            held += n;
        // Taken from every state, returned included, so a device that is back in the pool still
        // shows that it was settled or sent twice.
        out.sent_more_than_once += static_cast<std::uint64_t>(counts.integer(2));
        out.settled += static_cast<std::uint64_t>(counts.integer(3));
    }
    if (rc != SQLITE_DONE)
        return sql_failure(rc, "cannot read");
    Statement max_device;
    rc = max_device.prepare(db_, "SELECT max(device) FROM device_state");
    if (rc != SQLITE_OK || (rc = max_device.step()) != SQLITE_ROW)
        return sql_failure(rc, "cannot read");
    // Must come before the subtraction and the id() lookups below, which both assume that the
    // journal's indexes lie within the batch. Only this problem is then reported, and unburned
    // keeps its starting value.
    if (!max_device.is_null(0) && static_cast<std::uint64_t>(max_device.integer(0)) >= batch_.devices) {
        out.problems.push_back({"mismatch", {}, {}, {}, name() + " names devices past the batch's " +
                                                            std::to_string(batch_.devices)});
        return Status::success();
    }
    out.unburned = batch_.devices - held;

    Statement problems;
    // Joins each device to the event that decided its state, which supplies the station, port,
    // time and message. Only claimed, failed and repeatedly sent devices are listed.
    rc = problems.prepare(db_, "SELECT d.device, d.state, d.sends, e.device_id, e.message, p.station, p.com, p.port, "
                               "e.time FROM device_state d JOIN events e ON e.seq = d.latest "
                               "JOIN places p ON p.id = e.place WHERE d.state IN (1, 3) OR d.sends > 1 ORDER BY d.device");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    while ((rc = problems.step()) == SQLITE_ROW) {
        LotProblem p;
        p.device.index = static_cast<std::uint64_t>(problems.integer(0));
        p.device.id = problems.text(3);
        p.port = port_text(static_cast<int>(problems.integer(6)), problems.text(7));
        p.station = problems.text(5);
        const int state = static_cast<int>(problems.integer(1));
        // The identifier comes from the journal's event and is compared with the batch's line at
        // the same index. On a mismatch the other findings are skipped, as they could name the
        // wrong device.
        if (p.device.id != batch_.id(p.device.index)) {
            p.kind = "mismatch";
            p.message = "the journal names device " + p.device.id + " at line " + std::to_string(p.device.index + 2) +
                        ", the batch files " + std::string(batch_.id(p.device.index));
            out.problems.push_back(p);
            continue;
        }
        if (state == kClaimed) {
            p.kind = "in_doubt";
            p.message = "claimed at " + problems.text(8) + " with no outcome: settle it";
            out.problems.push_back(p);
        } else if (state == kFailed) {
            p.kind = "failed";
            p.message = problems.text(4);
            out.problems.push_back(p);
        }
        // Not an else branch: a device sent twice and now claimed again gives two entries,
        // in_doubt and this one. p is reused, so kind and message are overwritten for the second.
        if (problems.integer(2) > 1) {
            p.kind = "sent_more_than_once";
            p.message = "sent " + std::to_string(problems.integer(2)) + " times: more than one device holds this key";
            out.problems.push_back(p);
        }
    }
    if (rc != SQLITE_DONE)
        return sql_failure(rc, "cannot read");
    return Status::success();
}

Status SqliteLot::remaining(std::uint64_t& out)
{
    out = batch_.devices;
    if (db_ == nullptr)
        return Status::success();
    Statement q;
    // Before the first claim there is no lot row; the subquery then gives NULL, which integer()
    // reads as 0, so the whole batch remains.
    int rc = q.prepare(db_, "SELECT (SELECT next_index FROM lot), (SELECT count(*) FROM device_state WHERE state = 4)");
    if (rc != SQLITE_OK || (rc = q.step()) != SQLITE_ROW)
        return sql_failure(rc, "cannot read");
    const auto next = static_cast<std::uint64_t>(q.integer(0));
    // With 100 devices, next_index 40 and 2 returned, 60 + 2 = 62 remain. Returned devices lie
    // below next_index and so are not counted twice; the comparison keeps the unsigned subtraction
    // from wrapping.
    out = (next < batch_.devices ? batch_.devices - next : 0) + static_cast<std::uint64_t>(q.integer(1));
    return Status::success();
}

// Lists the sent devices not yet marked as registered, in batch order, with their public keys read
// from the file. On an error out may already hold some entries, so use it only after success.
Status SqliteLot::unregistered(std::vector<std::pair<LotDevice, PublicKeyText>>& out)
{
    out.clear();
    if (db_ == nullptr)
        return Status::success();
    Statement q;
    // The literal conditions repeat those of the sent_unregistered index, which lets SQLite walk
    // that index instead of the whole table.
    int rc = q.prepare(db_, "SELECT device FROM device_state WHERE state = 2 AND registered = 0 ORDER BY device");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot read");
    while ((rc = q.step()) == SQLITE_ROW) {
        const auto index = static_cast<std::uint64_t>(q.integer(0));
        // An index past the batch would read outside the arrays in id() and read_public_text, so
        // the list is refused.
        if (index >= batch_.devices)
            return {Errc::lot_refused, name() + " names devices past the batch's " + std::to_string(batch_.devices)};
        std::pair<LotDevice, PublicKeyText> entry{LotDevice{index, std::string(batch_.id(index))}, {}};
        if (Status s = read_public_text(index, entry.second); !s)
            return s;
        out.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE)
        return sql_failure(rc, "cannot read");
    return Status::success();
}

// Logs the registration with the registry's name as the event's message and sets the flag that
// takes the device out of unregistered's list.
Status SqliteLot::mark_registered(const LotDevice& device, const Station& station, std::string_view registry)
{
    Transaction transaction(*this);
    if (Status s = transaction.begin(); !s)
        return s;
    std::int64_t place = 0;
    std::int64_t seq = 0;
    if (Status s = place_id(station, place); !s)
        return s;
    if (Status s = append(device.index, BurnEvent::registered, place, registry, nullptr, seq); !s)
        return s;
    // The device's state stays what it was; only the flag changes, and the
    // latest event stays the one that decided the state.
    Statement update;
    int rc = update.prepare(db_, "UPDATE device_state SET registered = 1 WHERE device = ?1");
    if (rc != SQLITE_OK)
        return sql_failure(rc, "cannot record");
    update.bind(1, static_cast<std::int64_t>(device.index));
    if ((rc = update.step()) != SQLITE_DONE)
        return sql_failure(rc, "cannot record");
    return transaction.commit();
}

} // namespace

// out is assigned only when opening succeeded. On an error the half-opened object is destroyed
// here, which closes its connection.
Status open_sqlite_lot(const fs::path& folder, const LotOpenOptions& options, std::unique_ptr<Lot>& out)
{
    auto lot = std::make_unique<SqliteLot>(folder, options);
    if (Status s = lot->open(); !s)
        return s;
    out = std::move(lot);
    return Status::success();
}

// Answers whether any key of the folder was ever handed out, without loading the batch. Whatever
// keeps it from reading the journal is reported as lot_in_use and not as "no claims"; claimed is
// then still false, so the status must be tested first.
Status lot_has_claims(const fs::path& folder, bool& claimed)
{
    claimed = false;
    const fs::path journal = folder / fs::path(kJournalFile);
    bool exists = false;
    std::string why;
    if (const auto ec = platform::prepare_journal_file(journal, false, exists, why))
        return {Errc::lot_in_use, why.empty() ? "cannot check " + platform::text_from_path(journal) + ": " + ec.message()
                                              : "refusing the folder's lot journal: " + why,
                ec};
    if (!exists)
        return Status::success();
    struct Connection {
        sqlite3* db = nullptr;
        // SQLite can set a handle even when opening fails, and it has to be closed then too;
        // closing null does nothing.
        ~Connection() { sqlite3_close_v2(db); }
    } connection;
    const auto refuse = [&](std::string_view what) {
        return Status{Errc::lot_in_use, "cannot read " + platform::text_from_path(journal) + " (" + std::string(what) +
                                            "); its keys may be in devices"};
    };
    const std::string path = utf8_path(journal);
    // Opened for writing although it only reads: SQLite can then roll back a transaction that a
    // crash left unfinished, which a read-only connection cannot do.
    if (sqlite3_open_v2(path.c_str(), &connection.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
        return refuse(connection.db ? sqlite3_errmsg(connection.db) : "out of memory");
    sqlite3* db = connection.db;
    // Waits up to 30 seconds for a station that holds the lock before the queries below give up.
    sqlite3_busy_timeout(db, 30000);
    Statement q;
    if (q.prepare(db, "SELECT (SELECT application_id FROM pragma_application_id), "
                      "(SELECT count(*) FROM sqlite_schema)") != SQLITE_OK ||
        q.step() != SQLITE_ROW)
        return refuse(sqlite3_errmsg(db));
    // An empty file is a journal that was made but never set up, so nothing can have been claimed
    // from it.
    if (q.integer(0) == 0 && q.integer(1) == 0)
        return Status::success();
    if (q.integer(0) != kJournalApplicationId)
        return refuse("not a lot's journal");
    Statement any;
    // Asks the history and not device_state, so a device that was claimed and later returned still
    // counts. The literal has to match the name that append stores for a claim through
    // burn_event_name.
    if (any.prepare(db, "SELECT EXISTS(SELECT 1 FROM events WHERE event = 'claimed')") != SQLITE_OK ||
        any.step() != SQLITE_ROW)
        return refuse(sqlite3_errmsg(db));
    claimed = any.integer(0) != 0;
    return Status::success();
}

} // namespace keyloom
