// The lot's journal: claims in order, outcomes and decisions derived from
// an append-only history, the journals it refuses and what it never
// changes, the batch that must not replace a burned lot, and a burn
// through a pseudo-terminal.
#include "batch.h"
#include "burn_lot.h"
#include "exports/last_message.h"
#include "keyloom.h"
#include "lot_fixture.h"
#include "lot_sqlite.h"
#include "pseudo_terminal.h"
#include "verify.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <nettle/sha2.h>
#include <sqlite3.h>

#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// Every claim, record and decision below is made under this one identity, so no expectation
// depends on which station acted.
Station station(std::string name = "s1")
{
    return Station{std::move(name), "tester", "test", 0, {}};
}

// A failed open is reported but does not end the test: the pointer may come back null, so callers
// check it with ASSERT_TRUE before using it. With `create` false a folder that has no journal
// still opens.
std::unique_ptr<Lot> open_lot(const fs::path& folder, bool create = true)
{
    std::unique_ptr<Lot> lot;
    LotOpenOptions options;
    options.create = create;
    const Status s = open_sqlite_lot(folder, options, lot);
    EXPECT_TRUE(s) << s.message();
    return lot;
}

// Claims the next free device. A failed or empty claim is reported, and the default LotDevice then
// returned keeps the caller from reading an empty optional.
LotDevice claim_one(Lot& lot)
{
    std::optional<LotDevice> device;
    const Status s = lot.claim(station(), device);
    EXPECT_TRUE(s) << s.message();
    EXPECT_TRUE(device.has_value());
    return device.value_or(LotDevice{});
}

LotStatus status_of(Lot& lot)
{
    LotStatus out;
    const Status s = lot.status(out);
    EXPECT_TRUE(s) << s.message();
    return out;
}

// Flattens the problems to "kind:id" in the order the status lists them, so comparing with a
// literal vector checks the order as well as the contents.
std::vector<std::string> problem_kinds(const LotStatus& status)
{
    std::vector<std::string> kinds;
    for (const auto& p : status.problems)
        kinds.push_back(p.kind + ":" + p.device.id);
    return kinds;
}

// Walks one lot of five through its whole life on a single journal. Each block builds on the
// history left by the one before, so a call added in the middle shifts the indexes and counts
// expected further down.
TEST(Lot, HistoryGivesEveryStateAndTheLowestFreeDeviceNext)
{
    TempDir dir;
    const FakeBatch batch = write_fake_batch(dir.path(), 5);
    auto lot = open_lot(dir.path());
    ASSERT_TRUE(lot);
    // One digest serves for all records here, as nothing in this test reads it back; the burn test
    // compares a real one.
    const Sha256 digest{};

    const LotDevice d0 = claim_one(*lot);
    EXPECT_EQ(d0.index, 0u);
    EXPECT_EQ(d0.id, batch.ids[0]);
    DeviceSecret secret;
    ASSERT_TRUE(lot->read_secret(d0, secret));
    EXPECT_EQ(secret.blob, batch.blobs[0]);
    EXPECT_EQ(std::string(secret.public_text.data()), batch.publics[0]);
    ASSERT_TRUE(lot->record(d0, BurnEvent::sent, station(), kWriteDataSuccess, digest));
    const LotDevice d1 = claim_one(*lot);
    ASSERT_TRUE(lot->record(d1, BurnEvent::failed, station(), "WriteData fail! write: I/O error", digest));
    const LotDevice d2 = claim_one(*lot); // and the station dies
    EXPECT_EQ(d2.index, 2u);
    // An outcome is recorded once; a device that was never claimed has none.
    EXPECT_FALSE(lot->record(d0, BurnEvent::sent, station(), kWriteDataSuccess, digest));
    // Device 3 is in the batch under its right identifier, so what is refused is the missing claim
    // and not an unknown device.
    EXPECT_FALSE(lot->record(LotDevice{3, batch.ids[3]}, BurnEvent::sent, station(), kWriteDataSuccess, digest));

    LotStatus s = status_of(*lot);
    EXPECT_EQ(s.devices, 5u);
    // Each device is counted in one state: 0 sent, 1 failed, 2 claimed without an outcome, 3 and 4
    // untouched, so 1 + 1 + 1 + 2 = 5.
    EXPECT_EQ(s.unburned, 2u);
    EXPECT_EQ(s.sent, 1u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.in_doubt, 1u);
    // A failed burn and a claim without an outcome both wait for someone's decision, and either
    // one keeps the lot from being consistent.
    EXPECT_FALSE(s.consistent());
    EXPECT_EQ(problem_kinds(s), (std::vector<std::string>{"failed:" + batch.ids[1], "in_doubt:" + batch.ids[2]}));
    std::uint64_t left = 0;
    ASSERT_TRUE(lot->remaining(left));
    EXPECT_EQ(left, 2u);

    // Decisions: only what needs one; the key goes back, and the lowest free
    // device is claimed next.
    EXPECT_EQ(lot->settle(batch.ids[3], BurnEvent::settled_sent, station(), {}).code(), Errc::invalid_argument);
    // An identifier outside the batch is told apart from a device that has nothing to decide, such
    // as device 3 above.
    EXPECT_EQ(lot->settle("zzzzzzzz", BurnEvent::settled_unsent, station(), {}).code(), Errc::not_found);
    // The two decisions go opposite ways: device 2 returns to the free ones, which makes them 2, 3
    // and 4, while device 1 counts as sent although its burn was recorded as failed.
    ASSERT_TRUE(lot->settle(batch.ids[2], BurnEvent::settled_unsent, station(), "unit never powered"));
    ASSERT_TRUE(lot->settle(batch.ids[1], BurnEvent::settled_sent, station(), {}));
    s = status_of(*lot);
    EXPECT_TRUE(s.consistent());
    EXPECT_EQ(s.unburned, 3u);
    // Device 2 comes before 3 and 4, which have never been claimed: the lowest index wins, not the
    // longest unused.
    EXPECT_EQ(claim_one(*lot).index, 2u);

    // A sent key returned and sent again is two devices with one identity.
    ASSERT_TRUE(lot->record(LotDevice{2, batch.ids[2]}, BurnEvent::sent, station(), kWriteDataSuccess, digest));
    // Even a device recorded as sent can be given back. Index 0 is then the lowest free one and is
    // claimed next.
    ASSERT_TRUE(lot->settle(batch.ids[0], BurnEvent::settled_unsent, station(), "unit broke"));
    const LotDevice again = claim_one(*lot);
    EXPECT_EQ(again.index, 0u);
    ASSERT_TRUE(lot->record(again, BurnEvent::sent, station(), kWriteDataSuccess, digest));
    s = status_of(*lot);
    // Devices are counted here, not sends: 0, 1 (by decision) and 2 make three, although device 0
    // went out twice. The three decisions were on devices 2, 1 and 0.
    EXPECT_EQ(s.sent, 3u);
    EXPECT_EQ(s.settled, 3u);
    EXPECT_EQ(s.sent_more_than_once, 1u);
    // No further decision is pending, yet the double send stays listed as a problem, because
    // settling the device did not erase its first send from the history.
    EXPECT_EQ(problem_kinds(s), (std::vector<std::string>{"sent_more_than_once:" + batch.ids[0]}));

    // Registration: sent devices once each.
    std::vector<std::pair<LotDevice, PublicKeyText>> pending;
    ASSERT_TRUE(lot->unregistered(pending));
    // Device 0 is listed once despite its two sends, and device 1 is listed on the strength of the
    // decision alone. The next check relies on the list being in index order.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(std::string(pending[1].second.data()), batch.publics[1]);
    ASSERT_TRUE(lot->mark_registered(pending[0].first, station(), "r.xml"));
    ASSERT_TRUE(lot->unregistered(pending));
    EXPECT_EQ(pending.size(), 2u);

    // Claims to the end, then none.
    claim_one(*lot);
    claim_one(*lot);
    std::optional<LotDevice> none;
    ASSERT_TRUE(lot->claim(station(), none));
    EXPECT_FALSE(none);
    // The lot is closed before its file is read with plain calls: on POSIX systems, closing any
    // descriptor of a file drops the locks the process holds on it, those of an open SQLite
    // connection included.
    lot.reset();

    // The history is appended only, and holds no key material.
    const std::string journal = read_bytes(dir / "burns.sqlite");
    for (const auto& blob : batch.blobs) {
        // Looks for the blob as hex text, then for a slice of 16 raw bytes from its middle, which
        // would also give away a blob stored in part.
        EXPECT_EQ(journal.find(hex_of(blob.data(), blob.size())), std::string::npos);
        EXPECT_EQ(journal.find(std::string(reinterpret_cast<const char*>(blob.data()) + 32, 16)), std::string::npos);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "burns.sqlite").c_str(), &db), SQLITE_OK);
    // These statements come through a plain SQLite connection, so the refusal must come from the
    // database itself and not from checks in the Lot class.
    EXPECT_NE(sqlite3_exec(db, "UPDATE events SET event = 'sent'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM events", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(file_mode(dir / "burns.sqlite"), 0600u);
}

// A second connection holds the write lock for longer than the lot may wait, then lets go. The
// same lot object must report the delay, give up, and work again afterwards.
TEST(Lot, WaitForAnotherStationIsBoundedAndAnnounced)
{
    TempDir dir;
    write_fake_batch(dir.path(), 2);
    std::vector<fs::path> announced;
    LotOpenOptions options;
    options.create = true;
    // The announcement falls due at 50 ms, well inside the 300 ms wait, so a claim that gives up
    // must have announced first.
    options.wait = std::chrono::milliseconds(300);
    options.announce_after = std::chrono::milliseconds(50);
    // The claim calls this long after the open has returned, so `announced` is declared before
    // `lot` and outlives it.
    options.announce = [&announced](const fs::path& journal) { announced.push_back(journal); };
    std::unique_ptr<Lot> lot;
    ASSERT_TRUE(open_sqlite_lot(dir.path(), options, lot));
    // Another station in the middle of its transaction, for longer than the wait.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "burns.sqlite").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once without writing anything, so the later COMMIT
    // frees the lock and leaves the journal as it was.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::optional<LotDevice> device;
    const auto started = std::chrono::steady_clock::now();
    const Status s = lot->claim(station(), device);
    EXPECT_EQ(s.code(), Errc::lot_busy) << s.message();
    // Just the lower bound is checked, since a loaded machine may take longer to come back.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // One announcement for the whole wait, although the wait lasts six times the announcing delay.
    EXPECT_EQ(announced, std::vector<fs::path>{dir / "burns.sqlite"});
    EXPECT_FALSE(device);
    // Once it is done, the claim goes through.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(lot->claim(station(), device));
    EXPECT_TRUE(device);
}

TEST(Lot, WithoutJournalEveryDeviceIsUnburnedAndNothingIsCreated)
{
    TempDir dir;
    write_fake_batch(dir.path(), 3);
    auto lot = open_lot(dir.path(), false);
    ASSERT_TRUE(lot);
    const LotStatus s = status_of(*lot);
    EXPECT_EQ(s.unburned, 3u);
    EXPECT_TRUE(s.consistent());
    std::optional<LotDevice> device;
    // A claim has to be recorded, and opening with `create` false leaves no place to record it:
    // the claim fails instead of starting a journal behind the caller's back.
    EXPECT_EQ(lot->claim(station(), device).code(), Errc::not_found);
    EXPECT_FALSE(fs::exists(dir / "burns.sqlite"));
}

// Changes a database from outside the Lot class. It closes its connection before returning, so
// that bytes read from the file afterwards include the change.
void exec_sql(const fs::path& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Each case spoils a lot that has one claim; opening it must be refused
// with the named text, and the journal's bytes stay as they were.
struct Refusal {
    const char* name;
    // Runs on a folder with a batch of four and a journal holding one claim, after the lot has
    // been closed.
    std::function<void(const fs::path& folder)> spoil;
    Errc code;
    // A part of the message, searched for anywhere in it, which shows that the refusal came from
    // the intended check and not from another one with the same code.
    const char* text;
};

TEST(Lot, RefusesJournalsThatAreNotOursOrDamagedAndNeverChangesThem)
{
    const std::vector<Refusal> cases = {
        {"not SQLite", [](const fs::path& f) { write_bytes(f / "burns.sqlite", std::string(4096, 'x')); },
         Errc::lot_refused, "is not a SQLite database"},
        {"another program's database",
         [](const fs::path& f) {
             // The old journal is removed so that SQLite starts a new file. That file's mode
             // follows the umask, hence the narrowing below: otherwise the check for use by others
             // could refuse it first, with another text.
             fs::remove(f / "burns.sqlite");
             exec_sql(f / "burns.sqlite", "PRAGMA application_id=7; CREATE TABLE t(x)");
             fs::permissions(f / "burns.sqlite", fs::perms::owner_read | fs::perms::owner_write);
         },
         Errc::lot_refused, "another program (application id 0x00000007)"},
        {"another version",
         [](const fs::path& f) { exec_sql(f / "burns.sqlite", "PRAGMA user_version=2"); }, Errc::lot_refused,
         "of version 2"},
        {"damaged",
         [](const fs::path& f) {
             std::string bytes = read_bytes(f / "burns.sqlite");
             // The first 4096 bytes stay, and with them SQLite's 100-byte header. The file still
             // passes as a SQLite database with the right ids, and the damage lies behind that.
             for (std::size_t i = 4096; i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>(0xA5);
             write_bytes(f / "burns.sqlite", bytes);
         },
         Errc::lot_refused, "is damaged"},
        {"another batch in the folder", [](const fs::path& f) { write_fake_batch(f, 4, 2); }, Errc::lot_refused,
         "is not the batch this lot's journal was started on"},
        {"open to others", [](const fs::path& f) { fs::permissions(f / "burns.sqlite", fs::perms::others_read, fs::perm_options::add); },
         Errc::lot_refused, "lets group or others use it"},
        {"a link",
         [](const fs::path& f) {
             // The file behind the link is the unchanged, valid journal, so the link alone must be
             // the reason.
             fs::rename(f / "burns.sqlite", f / "real.sqlite");
             fs::create_symlink("real.sqlite", f / "burns.sqlite");
         },
         Errc::lot_refused, "is a symbolic link"},
        {"a second name", [](const fs::path& f) { fs::create_hard_link(f / "burns.sqlite", f / "copy.sqlite"); },
         Errc::lot_refused, "has another name too"},
        {"a planted rollback journal", [](const fs::path& f) {
             // The journal itself is untouched. SQLite looks for a rollback journal under this
             // very name and could play it back into the database, so the refusal has to come
             // before SQLite opens the file.
             write_bytes(f / "burns.sqlite-journal", "planted");
             fs::permissions(f / "burns.sqlite-journal", fs::perms::all);
         },
         Errc::lot_refused, "burns.sqlite-journal"},
        {"a folder others may change", [](const fs::path& f) { fs::permissions(f, fs::perms::all); }, Errc::lot_refused,
         "others may write it without the sticky bit"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_fake_batch(dir.path(), 4);
        {
            // The inner scope closes the lot before the journal is spoiled, so no open connection
            // can write to the file afterwards.
            auto lot = open_lot(dir.path());
            ASSERT_TRUE(lot);
            claim_one(*lot);
        }
        c.spoil(dir.path());
        // Taken after the spoiling, so the comparison further down covers what the two opens did
        // and nothing else.
        const std::string before = read_bytes(dir / "burns.sqlite");
        // Permission to create a journal must not turn a refusal into a fresh start over the
        // existing one.
        for (const bool create : {true, false}) {
            std::unique_ptr<Lot> lot;
            LotOpenOptions options;
            options.create = create;
            const Status s = open_sqlite_lot(dir.path(), options, lot);
            EXPECT_EQ(s.code(), c.code) << s.message();
            EXPECT_NE(s.message().find(c.text), std::string::npos) << s.message();
        }
        EXPECT_EQ(read_bytes(dir / "burns.sqlite"), before);
        // And no batch may replace the folder's keys.
        bool claimed = false;
        // Failing to answer and answering "claimed" both pass. The one result ruled out is success
        // with `claimed` false, which would let a new batch replace the keys.
        EXPECT_TRUE(!lot_has_claims(dir.path(), claimed) || claimed);
        fs::permissions(dir.path(), fs::perms::owner_all);
    }
}

TEST(Lot, AnotherUsersJournalIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the journal to another user";
    TempDir dir;
    write_fake_batch(dir.path(), 2);
    {
        auto lot = open_lot(dir.path());
        ASSERT_TRUE(lot);
    }
    // No claim was made in this journal: the owner alone is reason enough to refuse it.
    ASSERT_EQ(::chown((dir / "burns.sqlite").c_str(), 65534, 65534), 0);
    std::unique_ptr<Lot> lot;
    const Status s = open_sqlite_lot(dir.path(), LotOpenOptions{}, lot);
    EXPECT_EQ(s.code(), Errc::lot_refused);
    EXPECT_NE(s.message().find("belongs to another user"), std::string::npos) << s.message();
}

TEST(Lot, ChangedPrivateKeysAreRefusedBeforeTheClaimCommits)
{
    TempDir dir;
    const FakeBatch batch = write_fake_batch(dir.path(), 3);
    auto lot = open_lot(dir.path());
    ASSERT_TRUE(lot);
    claim_one(*lot);
    // Lines 3 and 4 swapped: the same size, other identifiers at each index.
    auto lines = crlf_lines(read_bytes(dir / "privateKeys.csv"));
    // `lines[0]` is the header, so `lines[2]` and `lines[3]` are devices 1 and 2. The next claim
    // goes to index 1 and finds the identifier of device 2 there.
    std::swap(lines[2], lines[3]);
    write_bytes(dir / "privateKeys.csv", join_crlf(lines));
    std::optional<LotDevice> device;
    const Status s = lot->claim(station(), device);
    EXPECT_EQ(s.code(), Errc::lot_refused);
    EXPECT_NE(s.message().find("holds device " + batch.ids[2]), std::string::npos) << s.message();
    EXPECT_FALSE(device);
    EXPECT_EQ(status_of(*lot).unburned, 2u); // the refused claim left nothing
}

TEST(Lot, BatchRefusesAFolderWhoseJournalRecordsAClaim)
{
    TempDir dir;
    write_fake_batch(dir.path(), 2);
    { // A journal without claims does not stop a new batch.
        auto lot = open_lot(dir.path());
        ASSERT_TRUE(lot);
    }
    // The first batch is replaced by one of a single device, which the unclaimed journal allows.
    ASSERT_TRUE(generate_batch(dir.path(), 1, {}, 1));
    {
        // The folder must open again with its new batch, unlike the "another batch in the folder"
        // case above, where a claim already tied the journal to the old keys.
        auto lot = open_lot(dir.path());
        ASSERT_TRUE(lot);
        claim_one(*lot);
    }
    const std::string keys = read_bytes(dir / "privateKeys.csv");
    const Status s = generate_batch(dir.path(), 1, {}, 1);
    EXPECT_EQ(s.code(), Errc::lot_in_use);
    EXPECT_NE(s.message().find("records burns"), std::string::npos) << s.message();
    // A known text is set first, so that what is found afterwards must come from the call and not
    // from an earlier failure.
    SetLastMessage("before");
    EXPECT_EQ(RSA_BatchGenerateDevices(text(dir.path()).c_str(), 1, "other", "V1.0.0", "V1.0.0"), -1);
    EXPECT_NE(std::string(LastMessage()).find("records burns"), std::string::npos) << LastMessage();
    EXPECT_EQ(read_bytes(dir / "privateKeys.csv"), keys);

    // A journal that cannot be read may hide claims just as well.
    write_bytes(dir / "burns.sqlite", std::string(8192, 'x'));
    EXPECT_EQ(generate_batch(dir.path(), 1, {}, 1).code(), Errc::lot_in_use);
    EXPECT_EQ(read_bytes(dir / "privateKeys.csv"), keys);
}

TEST(Lot, VerifyReportsAJournalInDoubtOrRefused)
{
    TempDir dir;
    const FakeBatch batch = write_fake_batch(dir.path(), 2);
    // Verifies the folder afresh on each call and keeps the findings about the journal; anything
    // else verify says of the fake batch is left out.
    const auto journal_findings = [&] {
        std::vector<std::string> out;
        const fs::path folders[] = {dir.path()};
        for (const Finding& f : verify_batches(folders).findings)
            if (f.check == Check::lot_journal)
                out.push_back(f.message);
        return out;
    };
    EXPECT_TRUE(journal_findings().empty());
    {
        auto lot = open_lot(dir.path());
        ASSERT_TRUE(lot);
        claim_one(*lot);
    }
    auto found = journal_findings();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("in_doubt " + batch.ids[0] + " (line 2)", 0), 0u) << found[0];
    write_bytes(dir / "burns.sqlite", std::string(4096, 'x'));
    found = journal_findings();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("is not a SQLite database"), std::string::npos) << found[0];
}

// A pseudo-terminal mapped to COM9, read after each burn.
class Terminal {
public:
    // The link is made in the body because it needs the name of the terminal, which exists once
    // both members are built.
    explicit Terminal(const fs::path& config) : ports_(config)
    {
        pty_.read_without_waiting();
        ports_.link_port(9, pty_.name());
    }
    // Collects what has arrived until five polls of 10 ms have found nothing. Quiet polls are
    // added up and not reset by new data, so the waiting comes to about 50 ms in all. A poll that
    // fails counts as quiet too.
    std::string drain()
    {
        std::string got;
        for (int idle = 0; idle < 5;) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                ++idle;
                continue;
            }
            char buffer[512];
            const auto n = ::read(pty_.master(), buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    test::PortsFolder ports_;
    test::PseudoTerminal pty_;
};

TEST(Lot, BurnSendsTheDeviceBytesAndRecordsTheirDigest)
{
    TempDir dir;
    TempDir config;
    const FakeBatch batch = write_fake_batch(dir.path(), 2);
    Terminal terminal(config.path());
    auto lot = open_lot(dir.path());
    ASSERT_TRUE(lot);
    CommandFormat format;
    ASSERT_TRUE(CommandFormat::parse("", format));
    BurnRequest request;
    request.port = 9;
    // The request keeps a pointer, so the format must live as long as the request is used.
    request.format = &format;
    request.station = station();
    BurnOutcome outcome;
    ASSERT_TRUE(burn_next_device(*lot, request, outcome));
    ASSERT_TRUE(outcome.device);
    EXPECT_TRUE(outcome.sent);
    EXPECT_EQ(outcome.message, kWriteDataSuccess);
    const std::string frame = terminal.drain();
    // The frame is the identifier followed directly by the raw blob. The string is built with an
    // explicit length because the blob may contain zero bytes.
    EXPECT_EQ(frame, batch.ids[0] + std::string(reinterpret_cast<const char*>(batch.blobs[0].data()), kKeyBlobSize));

    // The journal keeps the frame's digest, COM9 and where it led.
    Sha256 expected{};
    // Hashes the bytes that came out of the terminal, not those of the batch, so the journal is
    // held against what was really sent.
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, frame.size(), reinterpret_cast<const std::uint8_t*>(frame.data()));
    sha256_digest(&sha, SHA256_DIGEST_SIZE, expected.data());
    lot.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "burns.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT e.sent_sha256, p.com, p.port, e.message FROM events e JOIN places p "
                                 "ON p.id = e.place WHERE e.event = 'sent'",
                                 -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    // The length is asserted before `memcmp` reads 32 bytes from SQLite's buffer.
    ASSERT_EQ(sqlite3_column_bytes(q, 0), 32);
    EXPECT_EQ(std::memcmp(sqlite3_column_blob(q, 0), expected.data(), 32), 0);
    EXPECT_EQ(sqlite3_column_int(q, 1), 9);
    // Copied into a string, as SQLite's pointer is no longer valid once the statement is
    // finalized.
    const std::string port = reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
    EXPECT_NE(port.find("COM9 -> /dev/pts/"), std::string::npos) << port;
    sqlite3_finalize(q);
    sqlite3_close(db);

    // A port that does not open costs no key.
    lot = open_lot(dir.path());
    // The folder of ports links COM9 alone, so COM8 leads nowhere. `outcome` still holds the first
    // burn, and its empty device below shows that the failed call cleared it.
    request.port = 8;
    const Status s = burn_next_device(*lot, request, outcome);
    EXPECT_EQ(s.code(), Errc::port_unavailable);
    EXPECT_FALSE(outcome.device);
    EXPECT_EQ(status_of(*lot).unburned, 1u);
}

// Claims must reach the disk before a key leaves. The test takes the disk away in two ways, by
// filling it and by making it read-only, and expects silence on the port both times.
TEST(Lot, ReadOnlyOrFullDiskFailsTheClaimAndNothingIsSent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    TempDir outer;
    TempDir config;
    const fs::path dir = outer / "lot";
    fs::create_directory(dir);
    // Room for the batch and a journal's first pages, and little more.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Unmounts however the test ends, a failed ASSERT included. It is declared after `outer`, so
    // it runs before that folder is removed, and after the mount, so the skip above has nothing to
    // undo.
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    ::chmod(dir.c_str(), 0700);
    write_fake_batch(dir, 4);
    Terminal terminal(config.path());
    CommandFormat format;
    ASSERT_TRUE(CommandFormat::parse("", format));
    BurnRequest request;
    request.port = 9;
    request.format = &format;
    request.station = station();
    {
        // One burn while there is room gives the journal a sent device that the later failures
        // must leave alone.
        auto lot = open_lot(dir);
        ASSERT_TRUE(lot);
        BurnOutcome outcome;
        const Status first = burn_next_device(*lot, request, outcome);
        ASSERT_TRUE(first) << first.message();
        // Empties the terminal, so that an empty read later on means that no new byte was sent.
        terminal.drain();
    }
    // Full: the rest of the file system taken by another file.
    {
        std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(1024, 'f');
        // Flushing after each block brings the write error out at once instead of leaving it in
        // the stdio buffer, and the loop ends when a block no longer fits.
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    auto lot = open_lot(dir);
    // Opening still works on the full disk; it is the claim that has to fail, before anything is
    // sent.
    ASSERT_TRUE(lot);
    BurnOutcome outcome;
    Status s = burn_next_device(*lot, request, outcome);
    EXPECT_FALSE(s);
    EXPECT_FALSE(outcome.device);
    EXPECT_EQ(terminal.drain(), "");
    // Closed before the remount, which the kernel refuses while a file on the mount is open for
    // writing.
    lot.reset();
    // With the room back, the next failure can come only from the read-only mount.
    fs::remove(dir / "filler");

    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    lot = open_lot(dir);
    ASSERT_TRUE(lot);
    s = burn_next_device(*lot, request, outcome);
    EXPECT_FALSE(s);
    EXPECT_FALSE(outcome.device);
    EXPECT_EQ(terminal.drain(), "");
    // The status can still be read from the read-only mount. Of the four devices one is sent and
    // three are free, so neither failed attempt left a claim behind.
    const LotStatus after = status_of(*lot);
    EXPECT_EQ(after.sent, 1u);
    EXPECT_EQ(after.unburned, 3u);
}

} // namespace
} // namespace keyloom::test
