// The lot's journal: what one device costs (its claim and its outcome,
// each committed durably) on the disk under FOLDER, how long `lot status`
// takes on a lot of 1,000,000 devices all sent, and the journal's bytes per
// device. FOLDER defaults to a new folder under the current one: put it on
// the disk the stations use, not on a RAM disk.
//
//   bench_lot [FOLDER] [DEVICES]
#include "lot_fixture.h"
#include "lot_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keyloom::test::write_fake_batch;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

keyloom::Station station()
{
    return {"bench", "bench", "bench_lot", 1, "/dev/ttyUSB0"};
}

std::unique_ptr<keyloom::Lot> open(const fs::path& folder, bool create)
{
    std::unique_ptr<keyloom::Lot> lot;
    keyloom::LotOpenOptions options;
    options.create = create;
    if (const keyloom::Status s = keyloom::open_sqlite_lot(folder, options, lot); !s) {
        std::fprintf(stderr, "bench_lot: %s\n", s.message().c_str());
        std::exit(1);
    }
    return lot;
}

void fresh_folder(const fs::path& folder)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
}

// Claim and outcome of `devices` devices, one after another, as one station burns them.
void per_device_cost(const fs::path& folder, std::size_t devices)
{
    fresh_folder(folder);
    write_fake_batch(folder, devices);
    auto lot = open(folder, true);
    const keyloom::Sha256 digest{};
    std::vector<double> times;
    for (std::size_t i = 0; i < devices; ++i) {
        const auto start = Clock::now();
        std::optional<keyloom::LotDevice> device;
        if (!lot->claim(station(), device) || !device ||
            !lot->record(*device, keyloom::BurnEvent::sent, station(), "WriteData success!", digest)) {
            std::fprintf(stderr, "bench_lot: a burn failed\n");
            std::exit(1);
        }
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("journal per device (claim + outcome, both durable), %zu devices: mean %.2f ms, median %.2f ms, "
                "p99 %.2f ms; 128 bytes at 9600 baud take 133 ms\n",
                devices, sum / static_cast<double>(times.size()), times[times.size() / 2],
                times[times.size() * 99 / 100]);
    std::printf("journal size after them: %.0f bytes per device\n",
                static_cast<double>(fs::file_size(folder / "burns.sqlite")) / static_cast<double>(devices));
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "bench_lot: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A lot of `devices` devices, every one claimed and sent. The first goes
// through the lot itself; the rest are copies of its rows with their own
// device, identifier and digest, written in one transaction, since a
// million durable commits would take hours.
void million(const fs::path& folder, std::size_t devices)
{
    fresh_folder(folder);
    std::printf("writing a batch of %zu devices...\n", devices);
    std::fflush(stdout);
    const keyloom::test::FakeBatch batch = write_fake_batch(folder, devices);
    {
        auto lot = open(folder, true);
        std::optional<keyloom::LotDevice> device;
        const keyloom::Sha256 digest{};
        if (!lot->claim(station(), device) || !device ||
            !lot->record(*device, keyloom::BurnEvent::sent, station(), "WriteData success!", digest))
            std::exit(1);
    }
    sqlite3* db = nullptr;
    check(sqlite3_open((folder / "burns.sqlite").c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* event = nullptr;
    sqlite3_stmt* state = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO events(device, device_id, event, place, time, message, sent_sha256) "
                             "SELECT ?1, ?2, event, place, time, message, ?3 FROM events WHERE seq IN (1, 2) "
                             "ORDER BY seq",
                             -1, &event, nullptr),
          db);
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO device_state(device, state, sends, settled, registered, latest) "
                             "VALUES(?1, 2, 1, 0, 0, last_insert_rowid())",
                             -1, &state, nullptr),
          db);
    std::mt19937_64 random(7);
    for (std::size_t i = 1; i < devices; ++i) {
        std::uint64_t sha[4] = {random(), random(), random(), random()};
        sqlite3_bind_int64(event, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_text(event, 2, batch.ids[i].data(), 8, SQLITE_STATIC);
        sqlite3_bind_blob(event, 3, sha, sizeof sha, SQLITE_TRANSIENT);
        check(sqlite3_step(event), db);
        sqlite3_reset(event);
        sqlite3_bind_int64(state, 1, static_cast<sqlite3_int64>(i));
        check(sqlite3_step(state), db);
        sqlite3_reset(state);
    }
    sqlite3_finalize(event);
    sqlite3_finalize(state);
    const std::string next = "UPDATE lot SET next_index = " + std::to_string(devices);
    check(sqlite3_exec(db, next.c_str(), nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);

    std::printf("journal of %zu devices all sent: %.0f bytes per device\n", devices,
                static_cast<double>(fs::file_size(folder / "burns.sqlite")) / static_cast<double>(devices));
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto lot = open(folder, false);
        const double opened = ms_since(start);
        keyloom::LotStatus status;
        if (!lot->status(status) || status.sent != devices || !status.consistent()) {
            std::fprintf(stderr, "bench_lot: the status is not what was written\n");
            std::exit(1);
        }
        std::printf("lot status of %zu devices: %.0f ms (opening, with publicKeys.csv read and hashed: %.0f ms)\n",
                    devices, ms_since(start), opened);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench_lot.d";
    const std::size_t devices = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    per_device_cost(folder / "cost", 500);
    million(folder / "million", devices);
    fs::remove_all(folder);
    return 0;
}
