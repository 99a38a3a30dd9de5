// The lot server on this machine: devices a second through 1, 4 and 16
// stations (each a process of its own: claim, read the key, record the
// outcome, each step committed to disk), beside what one serial line takes;
// and publishing a lot of a million devices.
//   bench_lot_server [DEVICES_TO_PUBLISH [stations|publish]]
// (default: 1000000, both; 0 devices skips the publish)
// Starts its own cluster with pg_cluster.sh, with the server's syncs on.
#include "batch.h"
#include "lot_pg.h"
#include "verify.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace keyloom;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The macro is a string literal, so the compiler joins it with its neighbours into one command
// line. std::system returns only when the script has ended, so work that depends on the cluster
// can follow directly. A non-zero exit, a signal or a shell that cannot start all count as
// failure.
bool run_script(const std::string& args)
{
    const std::string command = "bash " KEYLOOM_PG_CLUSTER_SCRIPT " " + args;
    return std::system(command.c_str()) == 0;
}

ServerWait no_wait()
{
    ServerWait wait;
    wait.limit = std::chrono::milliseconds(0);
    return wait;
}

// Makes a new batch in the folder, then publishes it as a lot under the given name. The role is
// appended as one more keyword=value pair, so conninfo must have that form and cannot be a URI.
bool publish(const std::string& conninfo, const fs::path& folder, int devices, const std::string& name)
{
    if (!generate_batch(folder, devices).ok())
        return false;
    PublishResult result;
    const Status s = publish_lot(folder, conninfo + " user=kl_publisher", name, "bench", no_wait(), result);
    if (!s.ok())
        std::fprintf(stderr, "publish: %s\n", s.message().c_str());
    return s.ok();
}

// Every station burns until the lot is empty; the devices a second of all of them together.
double burn_rate(const std::string& conninfo, const std::string& name, int stations, int devices)
{
    // The clock starts before the first fork, so the rate also carries the forks, the connections
    // and each station's last claim, the one that finds nothing.
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < stations; ++i) {
        // Empties the stdio buffers, so that a child does not start with a copy of pending output.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Each child connects for itself after the fork, because a libpq connection must not
            // be shared between processes.
            std::unique_ptr<PgLot> lot;
            if (!PgLot::open(conninfo + " user=kl_station_a", name, no_wait(), lot).ok())
                ::_exit(2);
            const Station me{"bench" + std::to_string(i), "bench", "bench", i + 1, "/dev/null"};
            // The loop ends only through _exit, so a child never returns into the parent's fork
            // loop. Its exit code tells the step that failed: 2 for opening, 3 for claiming, 4 for
            // reading or recording. 0 means the lot ran empty.
            for (;;) {
                std::optional<LotDevice> device;
                if (!lot->claim(me, device).ok())
                    ::_exit(3);
                if (!device)
                    ::_exit(0);
                // No bytes go to a port: the outcome is recorded with an empty message and an
                // all-zero digest, so the time measured is that of the lot calls. The record is
                // tried only if the key was read.
                DeviceSecret secret;
                if (!lot->read_secret(*device, secret).ok() ||
                    !lot->record(*device, BurnEvent::sent, me, "", Sha256{}).ok())
                    ::_exit(4);
            }
        }
        children.push_back(pid);
    }
    // The loop waits for the remaining children even after one has failed, so none is left running
    // or unreaped when the function returns.
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double elapsed = seconds_since(start);
    // One failed station makes the whole rate 0, since the lot was then not burned as measured.
    // Otherwise 4000 devices in 2 s give 2000.
    return ok ? devices / elapsed : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int big = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const std::string only = argc > 2 ? argv[2] : "";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kl-bench-lot.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path work = pattern;
    const fs::path state = work / "cluster";
    ::setenv("KEYLOOM_PG_FSYNC", "on", 1);
    // The script inherits this process's environment, so KEYLOOM_PG_FSYNC has to be set before
    // this call.
    if (!run_script("start " + state.string() + " " KEYLOOM_LOT_SERVER_SQL)) {
        std::fprintf(stderr, "the cluster did not start\n");
        return 1;
    }
    std::string conninfo;
    // A script that succeeds may still have started no server: a missing or empty conninfo file
    // leaves the string empty, and the message then points to the skip file.
    std::ifstream conninfo_file(state / "conninfo");
    std::getline(conninfo_file, conninfo);
    if (conninfo.empty()) {
        std::fprintf(stderr, "no server: %s\n", (state / "skip").c_str());
        return 1;
    }

    if (only != "publish")
        std::printf("%-10s %14s %18s\n", "stations", "devices/s", "serial lines kept busy");
    // With 8N1 framing a byte takes 10 bits on the line, so 9600 baud carry 960 bytes a second and
    // 120 / 960 = 0.125 s. A rate of 800 devices/s would thus keep 800 * 0.125 = 100 lines busy.
    constexpr double kSerialSeconds = 0.125; // a 120-byte key at 9600 baud
    const int sizes[] = {1, 4, 16};
    for (int stations : sizes) {
        if (only == "publish")
            break;
        // One station gets 2000 devices, 4 and 16 stations get 4000, which is 250 each on average
        // at 16. Burning empties a lot, so each size publishes its own under its own name and
        // folder.
        const int devices = 2000 * (stations == 1 ? 1 : 2);
        const std::string name = "bench" + std::to_string(stations);
        if (!publish(conninfo, work / name, devices, name))
            return 1;
        const double rate = burn_rate(conninfo, name, stations, devices);
        std::printf("%-10d %14.0f %18.0f\n", stations, rate, rate * kSerialSeconds);
    }

    if (big > 0 && only != "stations") {
        // KEYLOOM_BENCH_BATCH names a batch made earlier, to time the publish alone.
        const char* given = std::getenv("KEYLOOM_BENCH_BATCH");
        // A given batch must hold as many devices as the first argument says, since that number
        // labels the figures printed. It lies outside the work folder, so the cleanup at the end
        // leaves it in place.
        const fs::path folder = given ? fs::path(given) : work / "big";
        auto start = Clock::now();
        if (!given) {
            if (!generate_batch(folder, big).ok())
                return 1;
            std::printf("batch of %d devices made in %.1f s\n", big, seconds_since(start));
        }
        start = Clock::now();
        const std::vector<fs::path> folders{folder};
        const bool verified = verify_batches(folders).ok();
        const double verify_seconds = seconds_since(start);
        // The clock restarts here, so the publish time leaves out the separate verification above.
        start = Clock::now();
        PublishResult result;
        const Status s = publish_lot(folder, conninfo + " user=kl_publisher", "big", "bench", no_wait(), result);
        const double total = seconds_since(start);
        if (!verified || !s.ok()) {
            std::fprintf(stderr, "publish: %s\n", s.message().c_str());
            return 1;
        }
        std::printf("publish of %d devices: %.1f s (of which verify alone takes %.1f s)\n", big, total, verify_seconds);
        std::unique_ptr<PgLot> lot;
        if (PgLot::open(conninfo + " user=kl_station_a", "big", no_wait(), lot).ok()) {
            start = Clock::now();
            LotStatus st;
            (void)lot->status(st);
            std::printf("status of the fresh %d-device lot: %.2f s\n", big, seconds_since(start));
        }
        PGconn* admin = PQconnectdb((conninfo + " user=postgres").c_str());
        PGresult* size = PQexec(admin, "SELECT pg_database_size('keyloom') / 1048576");
        // A failed connection or query also ends up here with another status, and then only this
        // line of output is dropped.
        if (PQresultStatus(size) == PGRES_TUPLES_OK)
            std::printf("database after it: %s MiB\n", PQgetvalue(size, 0, 0));
        PQclear(size);
        PQfinish(admin);
    }
    // The cluster's files lie under the work folder, so the server has to stop before the folder
    // is removed.
    run_script("stop " + state.string());
    fs::remove_all(work);
    return 0;
}
