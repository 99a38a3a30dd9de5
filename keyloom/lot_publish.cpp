// Publishing a batch to the lot server: verify it, then copy it in one
// transaction (COPY into the staging table, then keyloom.publish), so
// that the server holds all of the lot or none of it.
#include "lot_pg.h"

#include "batch_format.h"
#include "hex_codec.h"
#include "pg_support.h"
#include "platform/line_reader.h"
#include "platform/system.h"
#include "secure_memory.h"
#include "verify.h"

#include <libpq-fe.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <array>

namespace keyloom {

namespace {

namespace fs = std::filesystem;
using platform::LineReader;

// What COPY sends at once; the buffer holds key digits and is wiped.
constexpr std::size_t kCopyChunk = 64 * 1024;

// Wraps nettle's running SHA-256. The destructor wipes the context because its block buffer can
// still hold key digits, and copying is deleted so that no second context escapes that wipe.
class Digest {
public:
    Digest() { sha256_init(&ctx_); }
    ~Digest() { secure_wipe(&ctx_, sizeof ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void add(std::string_view bytes)
    {
        sha256_update(&ctx_, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    }
    // Call once, after the last add: nettle resets the context when it writes the digest, so a
    // second call would return the hash of no bytes.
    Sha256 finish()
    {
        Sha256 out{};
        sha256_digest(&ctx_, out.size(), out.data());
        return out;
    }

private:
    sha256_ctx ctx_{};
};

// One batch file read line by line, each line hashed as it was in the file.
class BatchFile {
public:
    // The reserve covers the longest line that next() accepts, so line_ need not grow while
    // reading; a reallocation would leave key digits behind in freed memory that the destructor's
    // wipe cannot reach.
    BatchFile(const fs::path& folder, std::string_view name) : path_(folder / name) { line_.reserve(kPrivateLineSize + 1); }
    ~BatchFile() { wipe_storage(line_); }
    BatchFile(const BatchFile&) = delete;
    BatchFile& operator=(const BatchFile&) = delete;

    // Reads the header through next(), so it is hashed and counted like any other line. After
    // success line_number() is 1 and the next call to next() yields the first device.
    Status open(std::string_view header)
    {
        if (std::error_code ec = reader_.open(path_); ec)
            return {Errc::io_error, text() + ": " + ec.message(), ec};
        if (!next())
            return {Errc::invalid_argument, text() + ": no header line"};
        if (line_ != header)
            return {Errc::invalid_argument, text() + ": line 1 is not the header \"" + std::string(header) + "\""};
        return {};
    }
    // The next line whole (ending in CR LF), or false at the end.
    bool next()
    {
        LineReader::End end{};
        const LineReader::Next got = reader_.next(line_, end, kPrivateLineSize);
        // A bare LF, a missing final line ending or an overlong line stops the reading just as the
        // end of the file does. Only the true end sets ended_well_, which is how copy_rows tells a
        // complete file from a broken one.
        if (got != LineReader::Next::line || end != LineReader::End::crlf) {
            ended_well_ = got == LineReader::Next::end;
            return false;
        }
        // line_ comes without its ending, so the ending is hashed separately. As only CR LF lines
        // get this far, the digest equals that of the file's own bytes.
        digest_.add(line_);
        digest_.add(kLineEnd);
        ++line_number_;
        return true;
    }
    const std::string& line() const noexcept { return line_; }
    std::uint64_t line_number() const noexcept { return line_number_; }
    bool ended_well() const noexcept { return ended_well_; }
    std::string text() const { return platform::text_from_path(path_); }
    Sha256 digest() { return digest_.finish(); }

private:
    fs::path path_;
    LineReader reader_;
    std::string line_;
    Digest digest_;
    std::uint64_t line_number_ = 0;
    bool ended_well_ = false;
};

// The identifier's eight characters from its field (16 hex digits and a TAB).
bool identifier(std::string_view field, std::array<char, kDeviceIdChars>& out)
{
    std::array<std::uint8_t, kDeviceIdChars> bytes{};
    // The size is tested first, so back() and substr() work on a field of known length.
    if (field.size() != kIdFieldSize || field.back() != '\t' ||
        !hex_decode_strict(field.substr(0, kIdDigits), bytes))
        return false;
    for (std::size_t i = 0; i < kDeviceIdChars; ++i) {
        if (kDeviceIdAlphabet.find(static_cast<char>(bytes[i])) == std::string_view::npos)
            return false;
        out[i] = static_cast<char>(bytes[i]);
    }
    return true;
}

// Appends one COPY row for a line pair, or returns false when the lines
// are not what verify passed (the files changed since).
bool copy_row(std::uint64_t index, std::string_view private_line, std::string_view public_line, std::string& row)
{
    // These length checks come first because the fixed positions indexed below rely on them.
    // Nothing is appended to row until every check has passed, so a refused pair leaves the rows
    // already in the buffer intact.
    if (private_line.size() != kPrivateLineSize || public_line.size() < kPublicLineMin ||
        public_line.size() > kPublicLineMax)
        return false;
    const std::string_view id_field = private_line.substr(0, kIdFieldSize);
    std::array<char, kDeviceIdChars> id{};
    if (!identifier(id_field, id) || private_line[kIdFieldSize] != kCsvSeparator ||
        public_line.substr(0, kIdFieldSize) != id_field || public_line[kIdFieldSize] != kCsvSeparator ||
        public_line.back() != '\t')
        return false;
    const std::string_view blob = private_line.substr(kIdFieldSize + 1);
    // Drops the identifier field and comma in front and the TAB behind: a line of 97 characters
    // leaves 97 - 17 - 2 = 78 digits.
    const std::string_view modulus = public_line.substr(kIdFieldSize + 1, public_line.size() - kIdFieldSize - 2);
    // Besides catching changed files, this keeps tabs, newlines and backslashes, which have a
    // meaning in COPY's text form, out of both fields.
    if (!std::all_of(blob.begin(), blob.end(), [](char c) { return hex_digit_value(c) >= 0; }) ||
        !std::all_of(modulus.begin(), modulus.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // COPY's text form: tab-separated fields; bytea's "\x" with its backslash doubled.
    row += std::to_string(index);
    row += '\t';
    row.append(id.data(), id.size());
    // The C++ literal yields a TAB, two backslashes and an x. COPY reduces the two backslashes to
    // one, and bytea then reads the rest of the field as hex.
    row += "\t\\\\x";
    row += blob;
    row += '\t';
    row += modulus;
    row += '\n';
    return true;
}

// A trailing separator leaves the path without a file name, so "lots/a7/" is first cut back to
// "lots/a7" and then gives "a7".
std::string lot_name_of(const fs::path& folder)
{
    fs::path p = folder.lexically_normal();
    if (!p.has_filename())
        p = p.parent_path();
    if (p.filename() == "." || p.filename() == "..")
        p = fs::absolute(p).lexically_normal();
    return platform::text_from_path(p.filename());
}

// Runs inside the transaction that publish_lot has opened. It reads both files again from disk in
// step, checks each pair with copy_row, and fills out only after the server has accepted the whole
// COPY.
Status copy_rows(pg_conn* conn, const fs::path& folder, PublishResult& out)
{
    BatchFile privates(folder, kPrivateKeysFile);
    BatchFile publics(folder, kPublicKeysFile);
    if (Status s = privates.open(kPrivateHeader); !s.ok())
        return s;
    if (Status s = publics.open(kPublicHeader); !s.ok())
        return s;
    pg::Result result(PQexec(conn, "COPY keyloom.publish_rows (idx, device_id, key_blob, public_text) FROM STDIN"));
    if (!result || PQresultStatus(result.get()) != PGRES_COPY_IN)
        return pg::failure(conn, result.get(), "copying the lot");

    std::string chunk;
    // The size is tested after a row is appended, so the buffer can pass kCopyChunk by one row.
    // The extra room keeps it from being reallocated, which would leave key digits in freed
    // memory.
    chunk.reserve(kCopyChunk + 2 * kPrivateLineSize);
    WipeStorageOnExit wipe_chunk(chunk);
    auto send = [&]() -> Status {
        if (!chunk.empty() && PQputCopyData(conn, chunk.data(), static_cast<int>(chunk.size())) != 1)
            return pg::failure(conn, nullptr, "copying the lot");
        // libpq has taken its own copy by now, so the digits can be wiped before the buffer is
        // reused. On a failed send wipe_chunk does it instead.
        secure_wipe(chunk.data(), chunk.size());
        chunk.clear();
        return {};
    };
    std::uint64_t index = 0;
    Status s;
    for (;;) {
        // Both files advance before either result is tested; otherwise the end of one would hide
        // that the other still has lines.
        const bool more_private = privates.next();
        const bool more_public = publics.next();
        if (!more_private || !more_public) {
            if (more_private || more_public || !privates.ended_well() || !publics.ended_well())
                s = {Errc::invalid_argument, "the batch's files changed after verify: their lines no longer pair up"};
            break;
        }
        if (!copy_row(index, privates.line(), publics.line(), chunk)) {
            s = {Errc::invalid_argument, privates.text() + ":" + std::to_string(privates.line_number()) +
                                             ": the batch's files changed after verify"};
            break;
        }
        ++index;
        if (chunk.size() >= kCopyChunk) {
            if (s = send(); !s.ok())
                break;
        }
    }
    if (s.ok())
        s = send();
    // An error ends the COPY with it, so the transaction cannot commit.
    if (PQputCopyEnd(conn, s.ok() ? nullptr : "publish stopped") != 1 && s.ok())
        s = pg::failure(conn, nullptr, "copying the lot");
    // The server's verdict on the COPY arrives here, not from PQputCopyEnd, which only queues the
    // end. An earlier error in s is kept, as it names the cause.
    result.reset(PQgetResult(conn));
    if (s.ok() && (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK))
        s = pg::failure(conn, result.get(), "copying the lot");
    // libpq accepts no further command until PQgetResult has returned null, so without this loop
    // the caller's ROLLBACK or publish call would fail.
    while (pg::Result rest{PQgetResult(conn)})
        ;
    if (!s.ok())
        return s;
    // The digests cover the bytes read in this pass, so they describe the rows that were sent and
    // not what verify saw earlier.
    out.devices = index;
    out.private_digest = privates.digest();
    out.public_digest = publics.digest();
    return {};
}

} // namespace

// Cheap checks run first, then verify, then the transaction. out is emptied at the start and
// filled only after COMMIT, so a failure never leaves a result that looks published.
Status publish_lot(const fs::path& folder, std::string_view conninfo, std::string name, std::string_view tool_version,
                   const ServerWait& wait, PublishResult& out)
{
    out = {};
    if (Status s = check_conninfo(conninfo); !s.ok())
        return s;
    if (name.empty())
        name = lot_name_of(folder);
    if (name.empty() || name.size() > 200)
        return {Errc::invalid_argument, "a lot's name has 1 to 200 characters"};

    PgConnection connection;
    if (Status s = PgConnection::open(std::string(conninfo), wait, connection); !s.ok())
        return s;
    pg_conn* conn = connection.get();
    pg::Result result;
    // Before the copy, so that a taken name costs no time; publish checks again.
    if (Status s = pg::exec(conn, "SELECT keyloom.has_lot($1)", {name}, PGRES_TUPLES_OK, result, "publishing");
        !s.ok())
        return s;
    // PostgreSQL sends a boolean in text form as "t" or "f".
    if (std::string_view(PQgetvalue(result.get(), 0, 0)) == "t")
        return {Errc::invalid_argument, "the server already holds a lot named \"" + name + "\""};

    // After the connection and the name, which fail in a moment; verify
    // takes seconds for a million devices.
    const std::vector<fs::path> folders{folder};
    // Runs before BEGIN, so no transaction stays open on the server during the seconds this can
    // take.
    const VerifyReport report = verify_batches(folders);
    if (!report.ok()) {
        std::string first;
        if (!report.findings.empty()) {
            const Finding& f = report.findings.front();
            first = ": " + f.file + (f.line ? ":" + std::to_string(f.line) : std::string()) + ": " + f.message;
        }
        return {Errc::invalid_argument, "verify found " + std::to_string(report.problems) +
                                            (report.problems == 1 ? " problem" : " problems") + " in " +
                                            platform::text_from_path(folder) + first + "; nothing was published"};
    }

    if (Status s = pg::exec_command(conn, "BEGIN", "publishing"); !s.ok())
        return s;
    PublishResult copied;
    Status s = copy_rows(conn, folder, copied);
    // Catches what copy_rows cannot: if both files lost or gained the same devices since verify,
    // their lines still pair up and only the count differs.
    if (s.ok() && copied.devices != report.devices)
        s = {Errc::invalid_argument, "the batch's files changed after verify: " + std::to_string(copied.devices) +
                                         " devices now, " + std::to_string(report.devices) + " verified"};
    if (s.ok()) {
        const std::string path_text = platform::text_from_path(fs::absolute(folder).lexically_normal());
        // Runs in the same transaction as the COPY, so the staged rows and the lot made from them
        // are committed or dropped together.
        s = pg::exec(conn, "SELECT keyloom.publish($1, $2, $3, $4, $5, $6)",
                     {name, path_text, pg::bytea_text(copied.private_digest), pg::bytea_text(copied.public_digest),
                      std::to_string(copied.devices), std::string(tool_version)},
                     PGRES_TUPLES_OK, result, "publishing");
    }
    if (s.ok())
        s = pg::exec_command(conn, "COMMIT", "publishing");
    if (!s.ok()) {
        // Closing the connection rolls the transaction back as well.
        if (connection.alive())
            pg::Result(PQexec(conn, "ROLLBACK"));
        return s;
    }
    copied.name = std::move(name);
    out = std::move(copied);
    return {};
}

} // namespace keyloom
