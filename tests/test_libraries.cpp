// The libraries a lot's journal rests on, as this build links them: on
// Windows these are the static builds from Debian's sources, so a missing
// option or a broken build shows here before any journal code runs.
#include "test_util.h"

#include <nettle/sha2.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace keyloom {
namespace {

using test::TempDir;

// Runs one statement; the first column of its last row, or the error.
std::string run_sql(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return std::string("error: ") + sqlite3_errmsg(db);
    std::string last;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (const auto* text = sqlite3_column_text(stmt, 0))
            last = reinterpret_cast<const char*>(text);
    if (rc != SQLITE_DONE)
        last = std::string("error: ") + sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return last;
}

TEST(Libraries, SqliteIsThreadSafeAndKeepsACommittedRow)
{
    // Stations run several threads; a build without locking would corrupt.
    EXPECT_NE(sqlite3_threadsafe(), 0);

    sqlite3* memory = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &memory), SQLITE_OK);
    EXPECT_EQ(run_sql(memory, "SELECT sqlite_version()"), SQLITE_VERSION);
    sqlite3_close(memory);

    // A file, through the system's own file and lock calls, durable commits,
    // read back through a second connection.
    TempDir dir;
    // SQLite takes UTF-8 file names on every system.
    const std::u8string name = (dir / "j.sqlite").u8string();
    const std::string file(name.begin(), name.end());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(run_sql(db, "PRAGMA journal_mode=WAL"), "wal");
    EXPECT_EQ(run_sql(db, "PRAGMA synchronous=FULL"), "");
    EXPECT_EQ(run_sql(db, "PRAGMA synchronous"), "2");
    EXPECT_EQ(run_sql(db, "CREATE TABLE e(device INTEGER, what TEXT)"), "");
    EXPECT_EQ(run_sql(db, "BEGIN IMMEDIATE"), "");
    EXPECT_EQ(run_sql(db, "INSERT INTO e VALUES (7, 'claimed')"), "");
    EXPECT_EQ(run_sql(db, "COMMIT"), "");

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(run_sql(reader, "SELECT device || ' ' || what FROM e"), "7 claimed");
    // The writer's lock is seen by the other connection.
    EXPECT_EQ(run_sql(db, "BEGIN IMMEDIATE"), "");
    sqlite3* second = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &second), SQLITE_OK);
    EXPECT_EQ(run_sql(second, "BEGIN IMMEDIATE"), "error: database is locked");
    EXPECT_EQ(run_sql(db, "COMMIT"), "");
    EXPECT_EQ(run_sql(second, "BEGIN IMMEDIATE"), "");
    EXPECT_EQ(run_sql(second, "COMMIT"), "");
    for (sqlite3* c : {second, reader, db})
        EXPECT_EQ(sqlite3_close(c), SQLITE_OK);
}

TEST(Libraries, NettleSha256OfKnownMessages)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding spills into a second one.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        sha256_ctx ctx;
        sha256_init(&ctx);
        sha256_update(&ctx, c.message.size(), reinterpret_cast<const std::uint8_t*>(c.message.data()));
        std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
        sha256_digest(&ctx, digest.size(), digest.data());
        std::string hex;
        for (const std::uint8_t b : digest) {
            static constexpr char kHex[] = "0123456789abcdef";
            hex += kHex[b >> 4];
            hex += kHex[b & 15];
        }
        EXPECT_EQ(hex, c.digest) << '"' << c.message << '"';
    }
}

} // namespace
} // namespace keyloom
