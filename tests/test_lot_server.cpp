// Lots on a real PostgreSQL server, started for the test run by
// pg_cluster.sh (a CTest fixture): publishing, stations in several
// processes claiming one lot, connections cut at each step of a burn, the
// roles' rights to the keys, and a server a station cannot reach. Skipped,
// with the fixture's reason, only where the server could not start.
#include "batch.h"
#include "burn_lot.h"
#include "command_format.h"
#include "lot_pg.h"
#include "pseudo_terminal.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The fixture's connection string (socket folder, port, database), or why there is none.
std::string server(std::string& skip)
{
    // The variable names a folder in which the fixture leaves either a file "skip" holding a
    // reason or a file "conninfo". Each failure handled here returns an empty string and puts the
    // reason in `skip`, which is how NEED_SERVER tells the two outcomes apart.
    const char* state = std::getenv("KEYLOOM_TEST_PG_STATE");
    if (!state) {
        skip = "KEYLOOM_TEST_PG_STATE is not set (run through ctest, which starts the server)";
        return {};
    }
    // Looked at before "conninfo", so a recorded reason wins even if a connection string lies
    // beside it. Opening succeeds only when the file exists, which makes the stream's own state
    // the test.
    std::ifstream why(fs::path(state) / "skip");
    if (why) {
        std::getline(why, skip);
        return {};
    }
    std::ifstream in(fs::path(state) / "conninfo");
    std::string conninfo;
    if (!std::getline(in, conninfo))
        skip = "the server fixture left no connection string in " + std::string(state);
    return conninfo;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself. It declares `skip_reason` and the named string in the caller's
// scope, so it can be used once per scope. The closing static_assert takes the semicolon written
// after the call.
#define NEED_SERVER(conninfo)                                                                                          \
    std::string skip_reason;                                                                                           \
    const std::string conninfo = server(skip_reason);                                                                  \
    if (conninfo.empty()) {                                                                                            \
        GTEST_SKIP() << skip_reason;                                                                                   \
    }                                                                                                                  \
    static_assert(true)

// A lot name no other test or run uses.
std::string unique_name(std::string_view what)
{
    // The process id separates test processes and the counter separates calls within one, as in
    // "race_4711_1". The result is pasted unquoted into SQL (as a role name) and into shell
    // commands, so `what` should hold only letters, digits and underscores.
    static int counter = 0;
    return std::string(what) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Fills the fields by position. The path is only text made from the number: station("history", 7)
// gives "/dev/pts/7", which the status later shows as "COM7 (/dev/pts/7)". The burn test sets the
// port it really uses in its request.
Station station(std::string name, int com = 1)
{
    return {std::move(name), "operator", "test", com, "/dev/pts/" + std::to_string(com)};
}

// Short limits keep the tests of a lost server quick. The two values are tied to expectations
// further down: a claim without a server has to last at least the 500 ms limit, and has to be
// announced once after the 100 ms.
ServerWait quick_wait()
{
    ServerWait wait;
    wait.limit = std::chrono::milliseconds(500);
    wait.announce_after = std::chrono::milliseconds(100);
    return wait;
}

// A plain libpq session, for what a station's API does not do: the admin's
// locks and terminations, and a role trying what it may not.
class Session {
public:
    // The role is added to the fixture's string, so one string serves every role. PQconnectdb
    // blocks until the attempt has ended and reports a refusal only through the connection's
    // status, so a caller that depends on the session asks ok() first.
    Session(const std::string& conninfo, const std::string& user)
        : conn_(PQconnectdb((conninfo + " user=" + user).c_str()))
    {
    }
    ~Session() { PQfinish(conn_); }
    // The session owns its PGconn, and a copy would make two destructors finish the same
    // connection.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    // The first value of the first row; sets `error` (and returns "") on failure.
    std::string value(const std::string& sql, std::string* error = nullptr)
    {
        // A command without rows, an empty result and an SQL NULL all come back as "", so the
        // return value alone does not show a failure. The result is cleared at the end, after
        // value and message have been copied, because both pointers lead into it.
        PGresult* r = PQexec(conn_, sql.c_str());
        std::string out;
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_TUPLES_OK && PQntuples(r) > 0)
            out = PQgetvalue(r, 0, 0);
        // Passing `error` means that the caller expects a refusal and will examine its text;
        // without it a failing statement fails the test. On success `error` is left untouched, so
        // callers hand in a fresh string and read "" as success.
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
            if (error)
                *error = PQresultErrorMessage(r);
            else
                ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
        }
        PQclear(r);
        return out;
    }
    bool fails(const std::string& sql, std::string* error = nullptr)
    {
        std::string e;
        value(sql, &e);
        if (error)
            *error = e;
        return !e.empty();
    }

private:
    PGconn* conn_;
};

// The folder sits behind a pointer so that the struct can be returned by value while the batch
// files stay in place for as long as the lot is in use. The blobs are the expected values that
// tests compare with what the server or a terminal delivered.
struct PublishedLot {
    std::unique_ptr<TempDir> dir;
    std::string name;
    // privateKeys.csv's data lines: the key blob in hex by index.
    std::vector<std::string> blobs;
};

// Generates a batch, notes its keys from the file and publishes it as kl_publisher. It checks with
// EXPECT because gtest's ASSERT macros return nothing and so cannot be used in a function that
// returns a value; after a failure the test goes on with an unusable lot.
PublishedLot publish(const std::string& conninfo, int devices, std::string_view what)
{
    PublishedLot lot;
    lot.dir = std::make_unique<TempDir>();
    const fs::path folder = *lot.dir / "batch";
    EXPECT_TRUE(generate_batch(folder, devices).ok());
    const std::vector<std::string> lines = test::crlf_lines(test::read_bytes(folder / "privateKeys.csv"));
    for (std::size_t i = 1; i < lines.size(); ++i)
        lot.blobs.push_back(lines[i].substr(18));
    lot.name = unique_name(what);
    PublishResult result;
    const Status s = publish_lot(folder, conninfo + " user=kl_publisher", lot.name, "test", quick_wait(), result);
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(result.devices, static_cast<std::uint64_t>(devices));
    return lot;
}

// `extra` carries the role and, where a test has to find the server's backend for this connection,
// an application_name. A failure is recorded here but does not stop the test, so callers that go
// on to use the pointer assert it first.
std::unique_ptr<PgLot> open_station(const std::string& conninfo, const std::string& name, const std::string& extra,
                                    ServerWait wait = quick_wait())
{
    std::unique_ptr<PgLot> lot;
    const Status s = PgLot::open(conninfo + " " + extra, name, std::move(wait), lot);
    EXPECT_TRUE(s.ok()) << s.message();
    return lot;
}

// Upper case, high half of the byte first, so 0x3F becomes "3F". This has to match the spelling in
// privateKeys.csv, since the tests compare the strings and not the bytes.
std::string hex(const KeyBlob& blob)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : blob) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

LotStatus status_of(PgLot& lot)
{
    LotStatus st;
    const Status s = lot.status(st);
    EXPECT_TRUE(s.ok()) << s.message();
    return st;
}

TEST(LotServer, PublishesAVerifiedBatchAndRefusesItTwice)
{
    NEED_SERVER(conninfo);
    PublishedLot lot = publish(conninfo, 5, "publish");
    const fs::path folder = *lot.dir / "batch";
    auto station_lot = open_station(conninfo, lot.name, "user=kl_station_a");
    ASSERT_TRUE(station_lot);
    const LotStatus st = status_of(*station_lot);
    EXPECT_EQ(st.devices, 5u);
    EXPECT_EQ(st.unburned, 5u);

    // A copy of the folder whose first key no longer matches its modulus.
    TempDir other;
    fs::copy(folder, other / "batch");
    std::string bytes = test::read_bytes(other / "batch" / "privateKeys.csv");
    // From the end of the header, +2 passes the line break and +30 lands in the first data line,
    // 12 characters into the blob's hex, which starts at 18. The swap always changes the character
    // and always leaves a hex digit, so the line still parses and only the key is wrong.
    const std::size_t at = bytes.find("\r\n") + 2 + 30;
    bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
    test::write_bytes(other / "batch" / "privateKeys.csv", bytes);

    // The lot without its last device: another file, the same keys.
    TempDir subset;
    fs::create_directory(subset / "batch");
    for (const char* file : {"privateKeys.csv", "publicKeys.csv"}) {
        std::vector<std::string> lines = test::crlf_lines(test::read_bytes(folder / file));
        // Dropped from both files, so private and public keys still match line for line. The four
        // devices left form a batch of their own, which leaves the shared keys as the ground for
        // refusal.
        lines.pop_back();
        test::write_bytes(subset / "batch" / file, test::join_crlf(lines));
    }
    fs::permissions(subset / "batch" / "privateKeys.csv", fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        const char* title;
        fs::path folder;
        std::string name;
        std::string conninfo_extra;
        const char* expected; // part of the refusal
    };
    // Each case expects its own part of the message, so a refusal for another reason fails too.
    // The first case repeats both the name and the batch, and the name is what has to be reported.
    const Case cases[] = {
        {"the same name again", folder, lot.name, "user=kl_publisher", "already holds a lot named"},
        {"the same batch under another name", folder, unique_name("again"), "user=kl_publisher",
         "already holds this batch"},
        {"a batch that shares keys with a lot on the server", subset / "batch", unique_name("subset"),
         "user=kl_publisher", "on the server already"},
        {"a batch verify fails", other / "batch", unique_name("damaged"), "user=kl_publisher", "verify found"},
        {"a password on the command line", folder, unique_name("pw"), "user=kl_publisher password=secret",
         "holds a password"},
        {"a station's role", folder, unique_name("station"), "user=kl_station_a", "permission denied"},
    };
    Session admin(conninfo, "postgres");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        PublishResult result;
        const Status s = publish_lot(c.folder, conninfo + " " + c.conninfo_extra, c.name, "test", quick_wait(), result);
        EXPECT_FALSE(s.ok());
        EXPECT_NE(s.message().find(c.expected), std::string::npos) << s.message();
        // The first case uses the name of the lot that was really published, so a count of zero
        // can be expected only for the other names.
        if (c.name != lot.name) {
            EXPECT_EQ(admin.value("SELECT count(*) FROM keyloom.lots WHERE name = '" + c.name + "'"), "0");
        }
    }
    // Nothing of a refused publish stays behind.
    EXPECT_EQ(admin.value("SELECT count(*) FROM keyloom.publish_rows"), "0");
    // The refused attempts must not have touched the lot they collided with: it still has the five
    // devices of the first publish.
    EXPECT_EQ(admin.value("SELECT count(*) FROM keyloom.devices d JOIN keyloom.lots l ON l.id = d.lot_id "
                          "WHERE l.name = '" + lot.name + "'"),
              "5");
}

// Every device to exactly one station, once: four processes, two login
// roles, one lot; each writes down what it would have sent.
TEST(LotServer, StationsInSeveralProcessesClaimEachDeviceOnce)
{
    NEED_SERVER(conninfo);
    constexpr int kDevices = 120;
    constexpr int kStations = 4;
    PublishedLot lot = publish(conninfo, kDevices, "race");
    TempDir out;
    // The function's return value is the station's exit status, and a different number for each
    // step (3 open, 4 claim, 5 read, 6 record) tells the parent where a station stopped. Each
    // station opens its connection inside the function, since a libpq connection must not be
    // shared across a fork.
    const std::vector<int> statuses = test::race(kStations, [&](int i) {
        std::unique_ptr<PgLot> pg;
        if (!PgLot::open(conninfo + (i % 2 ? " user=kl_station_b" : " user=kl_station_a"), lot.name, quick_wait(), pg)
                 .ok())
            return 3;
        std::ofstream sent(out / ("station" + std::to_string(i)));
        const Station me = station("station" + std::to_string(i), i + 1);
        // One round is claim, read the key, write it down, record the outcome. A successful claim
        // without a device means that nothing is left to hand out, and is the normal end of the
        // loop.
        for (;;) {
            std::optional<LotDevice> device;
            if (!pg->claim(me, device).ok())
                return 4;
            if (!device)
                break;
            DeviceSecret secret;
            if (!pg->read_secret(*device, secret).ok())
                return 5;
            // Written and flushed before the outcome is recorded, so a key that was handed out is
            // on file even if the next step fails and the station leaves.
            sent << device->index << ' ' << device->id << ' ' << hex(secret.blob) << '\n';
            sent.flush();
            Sha256 digest{};
            digest[0] = static_cast<std::uint8_t>(device->index);
            if (!pg->record(*device, BurnEvent::sent, me, "", digest).ok())
                return 6;
        }
        return 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(kStations, 0));

    // The files are the evidence here, independent of what the server says about itself. The index
    // is checked against the number of blobs before it is used to look one up.
    std::map<std::uint64_t, int> times;
    std::set<int> busy;
    for (int i = 0; i < kStations; ++i) {
        std::ifstream in(out / ("station" + std::to_string(i)));
        std::uint64_t index = 0;
        std::string id, blob;
        while (in >> index >> id >> blob) {
            ++times[index];
            busy.insert(i);
            ASSERT_LT(index, lot.blobs.size());
            EXPECT_EQ(blob, lot.blobs[index]) << "device " << index;
        }
    }
    // Both checks are needed: 120 different indexes show that no device was left out, and a count
    // of 1 for each shows that none was given twice.
    EXPECT_EQ(times.size(), static_cast<std::size_t>(kDevices));
    for (const auto& [index, n] : times)
        EXPECT_EQ(n, 1) << "device " << index;
    EXPECT_GT(busy.size(), 1u) << "one station took the whole lot: the race proved nothing";

    // The server's history has to agree with the files: all 120 sent, and no claim left without an
    // outcome.
    auto pg = open_station(conninfo, lot.name, "user=kl_station_a");
    const LotStatus st = status_of(*pg);
    EXPECT_EQ(st.sent, static_cast<std::uint64_t>(kDevices));
    EXPECT_EQ(st.unburned, 0u);
    EXPECT_EQ(st.in_doubt, 0u);
    EXPECT_EQ(st.sent_more_than_once, 0u);
}

// The burn itself on a server lot: four stations, each a process with its
// own pseudo-terminal as its COMn, burn one lot; each device's bytes reach
// exactly one terminal, once.
TEST(LotServer, StationsBurnEachDeviceIntoOneTerminalOnce)
{
    NEED_SERVER(conninfo);
    constexpr int kDevices = 32;
    constexpr int kStations = 4;
    // What one burn puts on the terminal: the device ID's characters, then the key blob. The check
    // after the race cuts each terminal's bytes at this length.
    constexpr std::size_t kFrame = kDeviceIdChars + kKeyBlobSize;
    PublishedLot lot = publish(conninfo, kDevices, "burn");
    TempDir config;
    TempDir out;
    const test::PortsFolder ports(config.path());
    // The terminals are opened and linked before the stations start, so each station has its
    // master from the beginning. Station i uses COM(i + 1) on terminal i; the same i + 1 has to be
    // used for the link and for the request's port.
    std::vector<test::PseudoTerminal> terminals(kStations);
    for (int i = 0; i < kStations; ++i) {
        terminals[static_cast<std::size_t>(i)].read_without_waiting();
        ports.link_port(i + 1, terminals[static_cast<std::size_t>(i)].name());
    }

    const std::vector<int> statuses = test::race(kStations, [&](int i) {
        std::unique_ptr<PgLot> pg;
        if (!PgLot::open(conninfo + (i % 2 ? " user=kl_station_b" : " user=kl_station_a"), lot.name, quick_wait(), pg)
                 .ok())
            return 3;
        CommandFormat format;
        if (!CommandFormat::parse("", format).ok())
            return 4;
        BurnRequest request;
        request.port = i + 1;
        request.format = &format;
        request.station = station("burner" + std::to_string(i), i + 1);
        // Each station reads its terminal after each burn, as the device
        // would: the next burn's purge discards what a pseudo-terminal still holds.
        std::string frames;
        const int master = terminals[static_cast<std::size_t>(i)].master();
        for (;;) {
            BurnOutcome outcome;
            // Three outcomes are told apart: no device means that the lot is used up and ends the
            // loop, a device that was not sent counts as an error, and a device that was sent has
            // a frame waiting on the terminal.
            if (!burn_next_device(*pg, request, outcome).ok() || (outcome.device && !outcome.sent))
                return 5;
            if (!outcome.device)
                break;
            // The target is exactly one more frame than has been read so far, and each read asks
            // for no more than what is missing. A frame may arrive in pieces; the loop adds them
            // up and gives up when nothing comes for ten seconds.
            const std::size_t want = frames.size() + kFrame;
            while (frames.size() < want) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                    return 6;
                char buffer[512];
                const auto n = ::read(master, buffer, std::min(sizeof buffer, want - frames.size()));
                if (n > 0)
                    frames.append(buffer, static_cast<std::size_t>(n));
            }
        }
        test::write_bytes(out / ("station" + std::to_string(i)), frames);
        return 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(kStations, 0));

    std::map<std::string, int> times; // by the key blob in hex
    int busy = 0;
    for (int i = 0; i < kStations; ++i) {
        const std::string frames = test::read_bytes(out / ("station" + std::to_string(i)));
        // A remainder would mean a frame cut short or stray bytes between frames, and the fixed
        // steps of the loop below would then read keys from the wrong places.
        EXPECT_EQ(frames.size() % kFrame, 0u) << "terminal " << i;
        busy += frames.empty() ? 0 : 1;
        for (std::size_t at = 0; at + kFrame <= frames.size(); at += kFrame) {
            KeyBlob blob{};
            std::memcpy(blob.data(), frames.data() + at + kDeviceIdChars, kKeyBlobSize);
            ++times[hex(blob)];
        }
    }
    EXPECT_GT(busy, 1) << "one station took the whole lot: the race proved nothing";
    // Together with the loop below this rules out a stranger's key as well as a missing one.
    // Looking up a blob that never arrived inserts it with a count of 0, so it shows as a failed
    // comparison.
    EXPECT_EQ(times.size(), static_cast<std::size_t>(kDevices));
    for (const std::string& blob : lot.blobs)
        EXPECT_EQ(times[blob], 1) << blob.substr(0, 16);

    auto pg = open_station(conninfo, lot.name, "user=kl_station_a");
    const LotStatus st = status_of(*pg);
    EXPECT_EQ(st.sent, static_cast<std::uint64_t>(kDevices));
    EXPECT_EQ(st.in_doubt, 0u);
    EXPECT_EQ(st.sent_more_than_once, 0u);
}

#if defined(KEYLOOM_TOOL)
// The tool's commands on a server lot: publish, burn, status, settle and
// register take the server's connection string and the lot's name.
struct ToolRun {
    int status = -1;
    std::string out;
};

// The line goes through the shell, so callers quote arguments that contain spaces, such as a
// connection string. Error output is joined to the normal output so that one search finds either.
// A status of -1 stands for a tool that was not started or was ended by a signal, and matches no
// expected code.
ToolRun run_tool(const std::string& args)
{
    ToolRun r;
    const std::string command = std::string(KEYLOOM_TOOL) + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    char buffer[4096];
    std::size_t n = 0;
    // Reads to the end before pclose, so the tool cannot stall on a full pipe while it is being
    // waited for.
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        r.out.append(buffer, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(LotServer, TheToolsCommandsTakeAServer)
{
    NEED_SERVER(conninfo);
    TempDir dir;
    ASSERT_TRUE(generate_batch(dir / "lineA", 3).ok());
    const std::string name = unique_name("cli");
    // The single quotes keep the whole connection string as one shell argument. The local `server`
    // on the next line hides the function of that name from there on, so NEED_SERVER has to come
    // before it.
    const std::string publisher = "'" + conninfo + " user=kl_publisher'";
    const std::string server = " --server '" + conninfo + " user=kl_station_a' ";

    ToolRun r = run_tool("lot publish " + test::text(dir / "lineA") + " " + publisher + " --name " + name);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("published 3 devices"), std::string::npos) << r.out;
    r = run_tool("lot publish " + test::text(dir / "lineA") + " " + publisher + " --name " + name);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("already holds a lot named"), std::string::npos) << r.out;
    r = run_tool("lot publish " + test::text(dir / "lineA") + " '" + conninfo + " user=kl_publisher password=x'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("holds a password"), std::string::npos) << r.out;

    {
        // The port folder and the terminal are needed only for the burn. They last until the tool
        // has ended, because run_tool waits for it. Two of the three devices are burned, which
        // gives the 2 sent and 1 unburned expected below.
        TempDir config;
        const test::PortsFolder ports(config.path());
        const test::PseudoTerminal com5;
        ports.link_port(5, com5.name());
        r = run_tool("burn" + server + "--lot " + name + " --port 5 --count 2 --station line-a");
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("sent to COM5"), std::string::npos) << r.out;

    r = run_tool("lot status" + server + name + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"sent\": 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"unburned\": 1"), std::string::npos) << r.out;

    const std::string first_id = test::crlf_lines(test::read_bytes(dir / "lineA" / "publicKeys.csv"))[1].substr(0, 16);
    std::string id;
    for (std::size_t i = 0; i < first_id.size(); i += 2)
        id += static_cast<char>(std::stoi(first_id.substr(i, 2), nullptr, 16));
    // Registration comes before settling so that both sent devices are still there to be added.
    // Settling the first one as unsent then gives its key back, and the unburned count rises from
    // 1 to 2.
    r = run_tool("lot register" + server + name + " " + test::text(dir / "registry.xml") +
                 " --module-type M --module-version 1 --ota-version 1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2 devices added"), std::string::npos) << r.out;
    r = run_tool("lot settle" + server + name + " " + id + " --unsent --note scrapped");
    EXPECT_EQ(r.status, 0) << r.out;
    r = run_tool("lot status" + server + name + " --json");
    EXPECT_NE(r.out.find("\"unburned\": 2"), std::string::npos) << r.out;
    // libpq takes a host that begins with a slash as a socket folder; as this one does not exist
    // the connection fails at once, and a wait of 0 keeps the tool from trying for longer.
    r = run_tool("lot status --server-wait 0 --server 'host=/nonexistent dbname=keyloom user=kl_station_a' " + name);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot reach the lot server"), std::string::npos) << r.out;
}
#endif

// The backend of a station's connection, found by its application name.
std::string backend_of(Session& admin, const std::string& app, bool waiting_on_lock)
{
    for (int i = 0; i < 500; ++i) {
        const std::string pid = admin.value("SELECT pid FROM pg_stat_activity WHERE application_name = '" + app +
                                            "'" + (waiting_on_lock ? " AND wait_event_type = 'Lock'" : ""));
        if (!pid.empty())
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no backend for " << app;
    return "0";
}

void terminate(Session& admin, const std::string& pid)
{
    // The second argument lets the server wait up to 5000 ms for the backend to be gone, so that
    // the step after this one meets a dead connection and not one about to die.
    admin.value("SELECT pg_terminate_backend(" + pid + ", 5000)");
}

// The two cuts before a commit need the admin to hold the device's row, so that the station is
// stopped inside its transaction. The cut after the claim ends an idle connection, and the last
// one kills the station's process and leaves the server alone.
enum class Cut { before_claim_commits, after_claim, before_record_commits, station_killed_after_claim };

struct CutCase {
    const char* title;
    Cut cut;
    bool in_doubt; // device 0 ends in doubt; otherwise it goes to the next claim
};

// Makes gtest print the title in place of the struct's bytes. gtest finds it through the
// argument's type, so it has to stay in the namespace of CutCase.
void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.title;
}

class ConnectionCut : public testing::TestWithParam<CutCase> {};

// The connection cut from the server's side (pg_terminate_backend) or the
// station killed at each step: a device is either never claimed, or in
// doubt and never given again.
TEST_P(ConnectionCut, LeavesTheDeviceUnclaimedOrInDoubt)
{
    NEED_SERVER(conninfo);
    const CutCase& c = GetParam();
    PublishedLot lot = publish(conninfo, 3, "cut");
    Session admin(conninfo, "postgres");
    ASSERT_TRUE(admin.ok());
    const std::string app = unique_name("station");
    const std::string lot_id = admin.value("SELECT id FROM keyloom.lots WHERE name = '" + lot.name + "'");
    // Device 0 is the first one that a claim on a fresh lot takes. FOR UPDATE holds its row until
    // the admin's transaction ends, so the statement works as a gate only between BEGIN and
    // COMMIT.
    const std::string lock_device_0 =
        "SELECT idx FROM keyloom.devices WHERE lot_id = " + lot_id + " AND idx = 0 FOR UPDATE";
    const Station me = station("cut");

    if (c.cut == Cut::station_killed_after_claim) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // Output still in stdio's buffers would be copied into the child and could be written
        // twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            std::unique_ptr<PgLot> pg;
            std::optional<LotDevice> device;
            if (PgLot::open(conninfo + " user=kl_station_a", lot.name, quick_wait(), pg).ok() &&
                pg->claim(me, device).ok() && device)
                (void)!::write(pipe_fds[1], "c", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        char c1 = 0;
        // The child writes its byte only after the claim has succeeded, so the kill cannot come
        // too early. SIGKILL leaves the child no chance to record or close anything, and waiting
        // for it makes sure that it is gone before the lot is examined.
        EXPECT_EQ(::read(pipe_fds[0], &c1, 1), 1);
        ::close(pipe_fds[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    } else {
        auto pg = open_station(conninfo, lot.name, "user=kl_station_a application_name=" + app);
        ASSERT_TRUE(pg);
        std::optional<LotDevice> device;
        // The order matters: the admin locks the row first, the claim then blocks on it, and the
        // backend is ended while it waits. The COMMIT that frees the row comes after the join; any
        // earlier, the claim could go through. The status is read only once the thread has ended.
        if (c.cut == Cut::before_claim_commits) {
            // The claim waits inside its transaction on the device's row.
            admin.value("BEGIN");
            admin.value(lock_device_0);
            Status claim_status;
            std::thread claimer([&] { claim_status = pg->claim(me, device); });
            terminate(admin, backend_of(admin, app, true));
            claimer.join();
            admin.value("COMMIT");
            EXPECT_FALSE(claim_status.ok());
            EXPECT_EQ(claim_status.code(), Errc::io_error) << claim_status.message();
        } else {
            ASSERT_TRUE(pg->claim(me, device).ok());
            ASSERT_TRUE(device);
            ASSERT_EQ(device->index, 0u);
            DeviceSecret secret;
            // The claim is committed but its key has not been read. The read has to fail even
            // though the object can reconnect, because a new connection must not pick up the old
            // claim.
            if (c.cut == Cut::after_claim) {
                terminate(admin, backend_of(admin, app, false));
                EXPECT_FALSE(pg->read_secret(*device, secret).ok());
            } else {
                ASSERT_TRUE(pg->read_secret(*device, secret).ok());
                EXPECT_EQ(hex(secret.blob), lot.blobs[0]);
                admin.value("BEGIN");
                admin.value(lock_device_0);
                Status record_status;
                // The same gate as for the claim, now with the key already read: the outcome is
                // stopped before it commits, so the history keeps a claim without a result and the
                // device stays in doubt.
                std::thread recorder([&] { record_status = pg->record(*device, BurnEvent::sent, me, "", Sha256{}); });
                terminate(admin, backend_of(admin, app, true));
                recorder.join();
                admin.value("COMMIT");
                EXPECT_FALSE(record_status.ok());
            }
            // Neither the key nor an outcome goes through a new connection.
            EXPECT_FALSE(pg->record(*device, BurnEvent::sent, me, "", Sha256{}).ok());
        }
        // The same object goes on, on a new connection, with the next device.
        std::optional<LotDevice> next;
        const Status s = pg->claim(me, next);
        ASSERT_TRUE(s.ok()) << s.message();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->index, c.in_doubt ? 1u : 0u);
    }

    auto observer = open_station(conninfo, lot.name, "user=kl_station_b");
    const LotStatus st = status_of(*observer);
    EXPECT_EQ(st.sent, 0u);
    // The second term is the follow-up claim just above, which is never given an outcome either.
    // So the cut before the claim commits gives 0 + 1 = 1, the cuts after the claim and before the
    // record give 1 + 1 = 2, and the killed station, which makes no further claim, gives 1 + 0 =
    // 1.
    EXPECT_EQ(st.in_doubt, (c.in_doubt ? 1u : 0u) + (c.cut == Cut::station_killed_after_claim ? 0u : 1u));
    ASSERT_FALSE(st.problems.empty());
    if (c.in_doubt) {
        EXPECT_EQ(st.problems.front().kind, "in_doubt");
        EXPECT_EQ(st.problems.front().device.index, 0u);
    }
    // A device in doubt is never given again: the lot's other devices go first, then nothing.
    std::set<std::uint64_t> claimed;
    // None of these claims is recorded, so the loop ends only because a claimed device is not
    // handed out again. After the cut that follows the claim, for example, devices 0 and 1 are in
    // doubt and only device 2 is left to take.
    for (;;) {
        std::optional<LotDevice> device;
        ASSERT_TRUE(observer->claim(me, device).ok());
        if (!device)
            break;
        claimed.insert(device->index);
    }
    if (c.in_doubt) {
        EXPECT_EQ(claimed.count(0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LotServer, ConnectionCut,
    testing::Values(CutCase{"before_claim_commits", Cut::before_claim_commits, false},
                    CutCase{"after_claim", Cut::after_claim, true},
                    CutCase{"before_record_commits", Cut::before_record_commits, true},
                    CutCase{"station_killed_after_claim", Cut::station_killed_after_claim, true}),
    [](const testing::TestParamInfo<CutCase>& p) { return std::string(p.param.title); });

// What each role may do with a key: only the station that holds the device
// in an open claim reads it, through the schema's function.
TEST(LotServer, OnlyTheClaimingStationReadsAKey)
{
    NEED_SERVER(conninfo);
    PublishedLot lot = publish(conninfo, 3, "keys");
    Session a(conninfo, "kl_station_a");
    Session b(conninfo, "kl_station_b");
    Session publisher(conninfo, "kl_publisher");
    Session nobody(conninfo, "kl_nobody");
    Session admin(conninfo, "postgres");
    // Both stations run the same statement, so what they get depends on the order: first a with
    // device 0, then b with device 1.
    const std::string claim = "SELECT token FROM keyloom.claim('" + lot.name + "', 's', 'u', 1, '/dev/x', 'test')";
    const std::string token = a.value(claim);
    ASSERT_FALSE(token.empty());
    const std::string other_token = b.value(claim); // device 1, b's
    auto key = [&](int index, const std::string& t) {
        return "SELECT encode(key_blob, 'hex') FROM keyloom.device_key('" + lot.name + "', " + std::to_string(index) +
               ", '" + t + "')";
    };

    struct Case {
        const char* title;
        Session* role;
        std::string sql;
        const char* refusal; // nullptr: allowed
    };
    // It has the form of a UUID, so it is refused for matching no claim and not for being
    // malformed.
    const std::string random_token = "00000000-0000-4000-8000-000000000000";
    // The first cases change one thing at a time from the allowed call: the role, the token, the
    // device. "permission denied" is PostgreSQL's own wording for a missing right. The last case
    // runs as a superuser, whom missing rights do not stop, so its refusal has to come from the
    // schema; its WHERE picks the claim made above so that there is a row to edit.
    const Case cases[] = {
        {"the claiming station", &a, key(0, token), nullptr},
        {"another station with the token", &b, key(0, token), "no open claim"},
        {"the claiming station with another token", &a, key(0, random_token), "no open claim"},
        {"a device the station has not claimed", &a, key(1, token), "no open claim"},
        {"another station's claim, by its own token, from the wrong role", &a, key(1, other_token), "no open claim"},
        {"the keys table", &a, "SELECT count(*) FROM keyloom.device_keys", "permission denied"},
        {"the staging table", &b, "SELECT count(*) FROM keyloom.publish_rows", "permission denied"},
        {"the history", &a, "SELECT count(*) FROM keyloom.events", "permission denied"},
        {"the publisher", &publisher, key(0, token), "permission denied"},
        {"the publisher and the keys table", &publisher, "SELECT count(*) FROM keyloom.device_keys",
         "permission denied"},
        {"the publisher staging rows for another transaction", &publisher,
         "INSERT INTO keyloom.publish_rows (tx, idx, device_id, key_blob, public_text) "
         "VALUES ('1', 0, 'abcdefgh', '\\x00', '1')",
         "permission denied"},
        {"a role of no group", &nobody, key(0, token), "permission denied"},
        {"a station editing the history", &a, "UPDATE keyloom.events SET event = 'sent'", "permission denied"},
        {"a station calling what settle and registration share", &a,
         "SELECT keyloom.append_decision(1, 0, NULL, 'registered', 's', 'u', 'test', '')", "permission denied"},
        {"the owner editing the history", &admin,
         "UPDATE keyloom.events SET event = 'sent' WHERE claim_token = '" + token + "'", "appended, never edited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string error;
        const std::string got = c.role->value(c.sql, &error);
        if (c.refusal) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
            // PostgreSQL's encode() writes hex in lower case while the CSV has it in upper case.
            std::string expected = lot.blobs[0];
            for (char& ch : expected)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(got, expected);
        }
    }
    // Once its outcome is recorded the claim is closed: the key is out of reach again.
    a.value("SELECT keyloom.record('" + lot.name + "', 0, '" + token +
            "', 'sent', 's', 'u', 1, '/dev/x', 'test', '', NULL)");
    // The same call that was allowed as the first case above, with the same role and token, so
    // only the recorded outcome can explain the refusal.
    std::string error;
    a.value(key(0, token), &error);
    EXPECT_NE(error.find("no open claim"), std::string::npos) << error;
}

// A station whose server is gone sends nothing: the claim fails after a
// bounded, announced wait, and the lot is as it was.
TEST(LotServer, AStationThatCannotReachTheServerClaimsNothing)
{
    NEED_SERVER(conninfo);
    PublishedLot lot = publish(conninfo, 2, "gone");
    Session admin(conninfo, "postgres");
    // A role of its own, because it is about to lose its login, and doing that to kl_station_a
    // would break the other tests. It gets a station's rights through its membership of
    // keyloom_station.
    const std::string role = unique_name("kl_station_gone");
    admin.value("CREATE ROLE " + role + " LOGIN IN ROLE keyloom_station");
    const std::string app = unique_name("gone");
    int announced = 0;
    std::string said;
    // The callback refers to the two locals above. They are declared before `pg`, so they outlive
    // the object that may call it.
    ServerWait wait = quick_wait();
    wait.announce = [&](const std::string& what) {
        ++announced;
        said = what;
    };
    auto pg = open_station(conninfo, lot.name, "user=" + role + " application_name=" + app, wait);
    ASSERT_TRUE(pg);
    // The server ends the session and refuses the role from now on.
    admin.value("ALTER ROLE " + role + " NOLOGIN");
    // The role loses its login first because that does not end a session already open; the other
    // way round, the station could log in again in between.
    terminate(admin, backend_of(admin, app, false));

    // The lower bound shows that the station really waited out its 500 ms limit, the upper one
    // that it did not hang. One announcement, and not one per attempt, is expected, and it has to
    // carry the server's reason.
    const auto start = std::chrono::steady_clock::now();
    std::optional<LotDevice> device;
    const Status s = pg->claim(station("gone"), device);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(device);
    EXPECT_NE(s.message().find("cannot reach the lot server"), std::string::npos) << s.message();
    EXPECT_EQ(announced, 1);
    EXPECT_NE(said.find("not permitted to log in"), std::string::npos) << said;
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(admin.value("SELECT count(*) FROM keyloom.events e JOIN keyloom.lots l ON l.id = e.lot_id "
                          "WHERE l.name = '" + lot.name + "'"),
              "0");

    // Nor does a station that never reached it.
    std::unique_ptr<PgLot> none;
    // The other way to have no server: the socket folder does not exist, so no connection is ever
    // made. The caller must get no lot object, only the error.
    const Status no_server = PgLot::open("host=/nonexistent port=5432 dbname=keyloom user=kl_station_a", lot.name,
                                         quick_wait(), none);
    EXPECT_EQ(no_server.code(), Errc::io_error) << no_server.message();
    EXPECT_FALSE(none);
}

// Outcomes, settling and registering, and the status derived from them.
TEST(LotServer, StatusSettleAndRegisterFollowTheHistory)
{
    NEED_SERVER(conninfo);
    PublishedLot lot = publish(conninfo, 4, "history");
    auto pg = open_station(conninfo, lot.name, "user=kl_station_a");
    ASSERT_TRUE(pg);
    const Station me = station("history", 7);
    // The claims take indexes 0, 1 and 2, and each ends differently: sent, failed, and left open.
    // Device 3 is not claimed, which makes one device for each of the four counts below.
    std::vector<LotDevice> devices;
    for (int i = 0; i < 3; ++i) {
        std::optional<LotDevice> d;
        ASSERT_TRUE(pg->claim(me, d).ok());
        ASSERT_TRUE(d);
        devices.push_back(*d);
    }
    ASSERT_TRUE(pg->record(devices[0], BurnEvent::sent, me, "", Sha256{}).ok());
    ASSERT_TRUE(pg->record(devices[1], BurnEvent::failed, me, "write failed", Sha256{}).ok());
    // devices[2] stays in doubt.
    LotStatus st = status_of(*pg);
    EXPECT_EQ(st.devices, 4u);
    EXPECT_EQ(st.unburned, 1u);
    EXPECT_EQ(st.sent, 1u);
    EXPECT_EQ(st.failed, 1u);
    EXPECT_EQ(st.in_doubt, 1u);
    // A sent device is no problem and is not listed. The two that are come in index order, device
    // 1 failed and device 2 in doubt, and the checks by position rely on that.
    ASSERT_EQ(st.problems.size(), 2u);
    EXPECT_EQ(st.problems[0].kind, "failed");
    EXPECT_EQ(st.problems[0].device.id, devices[1].id);
    EXPECT_EQ(st.problems[0].port, "COM7 (/dev/pts/7)");
    EXPECT_EQ(st.problems[0].message, "write failed");
    EXPECT_EQ(st.problems[1].kind, "in_doubt");
    EXPECT_EQ(st.problems[1].station, "history");
    // The message continues with a time that differs on each run, so only its beginning is
    // compared: rfind from position 0 finds the text at 0 or not at all.
    EXPECT_EQ(st.problems[1].message.rfind("claimed at ", 0), 0u) << st.problems[1].message;
    std::uint64_t left = 0;
    // Only device 3 counts. Neither the failed device nor the one in doubt goes back to the
    // stations by itself; that takes a settling decision.
    ASSERT_TRUE(pg->remaining(left).ok());
    EXPECT_EQ(left, 1u);

    // A device never claimed has nothing to settle; an unknown one is not there.
    EXPECT_FALSE(pg->settle(devices[2].id, BurnEvent::sent, me, "").ok());
    EXPECT_EQ(pg->settle("zzzzzzzz", BurnEvent::settled_sent, me, "").code(), Errc::not_found);
    EXPECT_FALSE(pg->settle(devices[0].id, BurnEvent::settled_sent, me, "").ok()); // sent already
    // The two decisions work in opposite ways: device 1 now counts as sent, while device 2 is
    // unburned again and can be claimed, which is why settling it a second time is refused.
    ASSERT_TRUE(pg->settle(devices[1].id, BurnEvent::settled_sent, me, "checked on the bench").ok());
    ASSERT_TRUE(pg->settle(devices[2].id, BurnEvent::settled_unsent, me, "unit scrapped").ok());
    EXPECT_FALSE(pg->settle(devices[2].id, BurnEvent::settled_unsent, me, "").ok()); // unburned now
    // The returned key goes out before any higher index.
    std::optional<LotDevice> again;
    ASSERT_TRUE(pg->claim(me, again).ok());
    ASSERT_TRUE(again);
    // Device 3 has been free all along, yet device 2 is given: a claim takes the lowest free
    // index.
    EXPECT_EQ(again->index, devices[2].index);
    ASSERT_TRUE(pg->record(*again, BurnEvent::sent, me, "", Sha256{}).ok());

    std::vector<std::pair<LotDevice, PublicKeyText>> todo;
    ASSERT_TRUE(pg->unregistered(todo).ok());
    // Devices 0 and 2 were recorded as sent and device 1 was settled as sent; both ways count for
    // registration. Marking device 0 then leaves two, and marking it again is refused.
    ASSERT_EQ(todo.size(), 3u);
    EXPECT_EQ(todo[0].first.id, devices[0].id);
    EXPECT_GE(std::string(todo[0].second.data()).size(), 77u);
    ASSERT_TRUE(pg->mark_registered(todo[0].first, me, "registry.xml").ok());
    EXPECT_FALSE(pg->mark_registered(todo[0].first, me, "registry.xml").ok());
    ASSERT_TRUE(pg->unregistered(todo).ok());
    EXPECT_EQ(todo.size(), 2u);

    // A sent key returned by the operator and sent again is listed as such.
    ASSERT_TRUE(pg->settle(devices[0].id, BurnEvent::settled_unsent, me, "").ok());
    // Device 0 has been sent and registered, and still the operator's decision makes it the lowest
    // free index again. Recording it now puts a second sent event into its history.
    std::optional<LotDevice> twice;
    ASSERT_TRUE(pg->claim(me, twice).ok());
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->index, devices[0].index);
    ASSERT_TRUE(pg->record(*twice, BurnEvent::sent, me, "", Sha256{}).ok());
    // The final counts: devices 0, 1 and 2 are sent, device 3 is unburned, and three settlings
    // went through, for devices 1, 2 and 0. Device 2 was returned too but sent only once, so
    // device 0 alone is listed as sent more than once.
    st = status_of(*pg);
    EXPECT_EQ(st.sent, 3u);
    EXPECT_EQ(st.failed, 0u);
    EXPECT_EQ(st.in_doubt, 0u);
    EXPECT_EQ(st.settled, 3u);
    EXPECT_EQ(st.unburned, 1u);
    EXPECT_EQ(st.sent_more_than_once, 1u);
    ASSERT_EQ(st.problems.size(), 1u);
    EXPECT_EQ(st.problems[0].kind, "sent_more_than_once");
    EXPECT_EQ(st.problems[0].device.id, devices[0].id);
}

} // namespace
} // namespace keyloom
