// One station, many hands: processes and users that share files and
// folders must not lose each other's work, steer each other's writes
// through links, or take a shared file's owner, group or mode away.
// Processes start together through a gate (a pipe the parent closes), not
// after sleeps. The cases that need a second user make one with useradd
// when the suite runs as root and are skipped otherwise.
#include "batch.h"
#include "guid_pool.h"
#include "keyloom.h"
#include "platform/file_system.h"
#include "platform/folder_walk.h"
#include "platform/save_target.h"
#include "platform/temp_name.h"
#include "platform/test_seams.h"
#include "private_key_files.h"
#include "test_util.h"
#include "verify.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::race;
using test::TempDir;

[[maybe_unused]] const bool kOnRamDisk = test::use_ram_disk_for_temp();

// ---- Processes and users ------------------------------------------------------

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0; // the user's own group
};

// Two operators, each with a group of their own, both in the group "kl-factory".
struct Operators {
    User a, b;
    gid_t factory = 0;
};

// Runs `command` until `exists` holds: another test process may be making
// the same user at once, and useradd gives up while /etc/passwd is locked.
bool make_if_missing(const std::function<bool()>& exists, const std::string& command)
{
    for (int attempt = 0; attempt < 20 && !exists(); ++attempt) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0 && !exists())
            ::usleep(100 * 1000);
    }
    return exists();
}

std::optional<Operators> operators(std::string& why)
{
    if (::geteuid() != 0) {
        why = "needs root to make a second user with useradd";
        return std::nullopt;
    }
    static std::optional<Operators> made;
    if (made)
        return made;
    if (!make_if_missing([] { return ::getgrnam("kl-factory") != nullptr; }, "groupadd kl-factory")) {
        why = "groupadd kl-factory failed";
        return std::nullopt;
    }
    Operators ops;
    ops.factory = ::getgrnam("kl-factory")->gr_gid;
    for (User* u : {&ops.a, &ops.b}) {
        u->name = u == &ops.a ? "kl-operator-a" : "kl-operator-b";
        if (!make_if_missing([&] { return ::getpwnam(u->name.c_str()) != nullptr; },
                             "useradd --no-create-home --user-group --groups kl-factory --shell /usr/sbin/nologin " +
                                 u->name)) {
            why = "useradd " + u->name + " failed";
            return std::nullopt;
        }
        const passwd* pw = ::getpwnam(u->name.c_str());
        u->uid = pw->pw_uid;
        u->gid = pw->pw_gid;
    }
    made = ops;
    return made;
}

// Turns this child process into `user`, with their groups and `mask`;
// ends it when that fails.
void become(const User& user, mode_t mask)
{
    if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
        ::_exit(2);
    ::umask(mask);
}

// Runs `body` in a child process as `user`; true when it returned true.
bool as_user(const User& user, mode_t mask, const std::function<bool()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        become(user, mask);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process as `user` that runs `take` (which takes a lock, say),
// hands its short report to the parent and keeps what it took until
// released: another user at work beside the test. What `take` takes must
// live in the test's own variables: the child keeps its copies of them.
class HeldByUser {
public:
    HeldByUser(const User& user, mode_t mask, const std::function<std::string()>& take)
    {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0)
            return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            become(user, mask);
            const std::string report = take();
            [[maybe_unused]] auto n = ::write(ready[1], report.data(), report.size());
            char c;
            [[maybe_unused]] auto m = ::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(ready[1]);
        stop_ = stop[1];
        char report[16];
        const ssize_t n = ::read(ready[0], report, sizeof report);
        if (n > 0)
            report_.assign(report, static_cast<std::size_t>(n));
        ::close(ready[0]);
    }
    ~HeldByUser() { release(); }
    HeldByUser(const HeldByUser&) = delete;
    HeldByUser& operator=(const HeldByUser&) = delete;

    // What `take` returned; empty when the child did not get that far.
    const std::string& report() const noexcept { return report_; }
    void release()
    {
        if (stop_ >= 0)
            ::close(stop_);
        stop_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    std::string report_;
};

// A child process as `user` that exchanges two names (two folders, say) over
// and over until stopped, as a hostile user racing a save or a check would.
class Swapper {
public:
    Swapper(const User& user, const fs::path& a, const fs::path& b)
    {
        int stop[2], done[2];
        if (::pipe(stop) != 0 || ::pipe(done) != 0)
            return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(done[0]);
            become(user, 022);
            unsigned long swaps = 0;
            pollfd p{stop[0], POLLIN, 0};
            while (::poll(&p, 1, 0) == 0)
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                    ++swaps;
            [[maybe_unused]] auto n = ::write(done[1], &swaps, sizeof swaps);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(done[1]);
        stop_ = stop[1];
        done_ = done[0];
    }
    ~Swapper() { stop(); }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    // Ends the loop; how many exchanges it made.
    unsigned long stop()
    {
        if (stop_ >= 0) {
            ::close(stop_);
            stop_ = -1;
            [[maybe_unused]] auto n = ::read(done_, &swaps_, sizeof swaps_);
            ::close(done_);
            ::waitpid(pid_, nullptr, 0);
        }
        return swaps_;
    }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int done_ = -1;
    unsigned long swaps_ = 0;
};

// ---- What is saved ----------------------------------------------------------

const unsigned char kBlob[112] = {7, 7, 7};

std::array<unsigned char, 16> guid_of(int process, int i)
{
    std::array<unsigned char, 16> g{};
    g[0] = static_cast<unsigned char>(process);
    g[1] = static_cast<unsigned char>(i);
    g[2] = static_cast<unsigned char>(i >> 8);
    return g;
}

bool add_device(const fs::path& file, const std::string& key)
{
    const auto id = guid_of(0, 0);
    return RSA_SavePublicKeyXml(file.c_str(), id.data(), key.c_str(), "other", "V1.0.0", "V1.0.0", 0) == 1;
}

bool save_config(const fs::path& file, int number)
{
    return RSA_SetGuidConfiguration(1, number, "guids.bin") && RSA_SetDeviceConfiguration(0, 5, 3, "fmt") &&
           RSA_SaveConfiguration(file.c_str()) == 1;
}

// The PublicKey texts of a registry, or nullopt when it does not load.
std::optional<std::vector<std::string>> registry_keys(const fs::path& file)
{
    TiXmlDocument doc;
    if (!doc.LoadFile(file.c_str()) || doc.RootElement() == nullptr)
        return std::nullopt;
    std::vector<std::string> keys;
    for (const TiXmlElement* d = doc.RootElement()->FirstChildElement("Device"); d; d = d->NextSiblingElement("Device")) {
        const TiXmlElement* k = d->FirstChildElement("PublicKey");
        keys.push_back(k && k->GetText() ? k->GetText() : "");
    }
    return keys;
}

std::string record_of(int process, int i)
{
    const auto g = guid_of(process, i);
    return std::string(g.begin(), g.end()) + std::string(std::begin(kBlob), std::end(kBlob));
}

// ---- Processes racing on one file -------------------------------------------------

constexpr int kProcesses = 4;
constexpr int kRounds = 100;

struct RaceCase {
    const char* title;
    std::function<bool(const fs::path& file, int process, int i)> save;
    // Checks the file after every save went through; empty when it is right.
    std::function<std::string(const fs::path& file)> check;
};

std::string every_key_once(const fs::path& file)
{
    const auto keys = registry_keys(file);
    if (!keys)
        return "the registry does not load";
    std::multiset<std::string> got(keys->begin(), keys->end());
    std::string wrong;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kRounds; ++i)
            if (const auto n = got.count(std::to_string(p * 1000 + i)); n != 1)
                wrong += std::to_string(p * 1000 + i) + " x" + std::to_string(n) + " ";
    return keys->size() == kProcesses * kRounds && wrong.empty()
               ? ""
               : std::to_string(keys->size()) + " entries; wrong: " + wrong;
}

template <std::size_t Width>
std::string every_record_once(const std::string& bytes, const std::function<std::string(int, int)>& record)
{
    std::multiset<std::string> got;
    for (std::size_t at = 0; at + Width <= bytes.size(); at += Width)
        got.insert(bytes.substr(at, Width));
    std::size_t missing = 0;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kRounds; ++i)
            missing += got.count(record(p, i)) != 1;
    if (bytes.size() != Width * kProcesses * kRounds || missing != 0)
        return std::to_string(bytes.size()) + " bytes, " + std::to_string(missing) + " records missing or doubled";
    return "";
}

std::string csv_line_of(int p, int i)
{
    static const char* digits = "0123456789ABCDEF";
    std::string line;
    for (const unsigned char c : record_of(p, i)) {
        line += digits[c >> 4];
        line += digits[c & 15];
        if (line.size() == 32)
            line += ',';
    }
    return line + "\r\n";
}

const RaceCase kRaces[] = {
    {"registry_appends", [](const fs::path& f, int p, int i) { return add_device(f, std::to_string(p * 1000 + i)); },
     every_key_once},
    {"private_key_line_appends",
     [](const fs::path& f, int p, int i) {
         const auto g = guid_of(p, i);
         return RSA_SavePrivateKeyCsv(f.c_str(), g.data(), kBlob) == 1;
     },
     [](const fs::path& f) { return every_record_once<32 + 1 + 224 + 2>(read_bytes(f), csv_line_of); }},
    {"private_key_record_appends",
     [](const fs::path& f, int p, int i) {
         const auto g = guid_of(p, i);
         return RSA_SavePrivateKeyBin(f.c_str(), g.data(), kBlob) == 1;
     },
     [](const fs::path& f) { return every_record_once<128>(read_bytes(f), record_of); }},
    {"configuration_saves", [](const fs::path& f, int p, int i) { return save_config(f, p * 1000 + i); },
     [](const fs::path& f) -> std::string {
         int32_t generate = 0, number = -1;
         char file[64] = {};
         if (!RSA_LoadConfiguration(f.c_str()) || !RSA_GetGuidConfiguration(&generate, &number, file))
             return "the configuration does not load";
         return number % 1000 == kRounds - 1 ? "" : "last save " + std::to_string(number) + " is no process's last";
     }},
    {"guid_file_replacements", [](const fs::path& f, int, int) { return RSA_GenerateGuids(f.c_str(), 3) == 3; },
     [](const fs::path& f) { return fs::file_size(f) == 48 ? std::string() : "not 3 records"; }},
};

class ProcessesRace : public testing::TestWithParam<const RaceCase*> {};

TEST_P(ProcessesRace, EverySaveLandsOnceAndNothingElseStays)
{
    const RaceCase& c = *GetParam();
    TempDir dir;
    const fs::path file = dir / "shared";
    const auto statuses = race(kProcesses, [&](int p) {
        int failed = 0;
        for (int i = 0; i < kRounds; ++i)
            failed += !c.save(file, p, i);
        return failed == 0 ? 0 : 1;
    });
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "a save reported failure or a process died";
    EXPECT_EQ(c.check(file), "");
    // The locks leave nothing behind, and neither do temporary files.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"shared"});
}

INSTANTIATE_TEST_SUITE_P(Saves, ProcessesRace, testing::ValuesIn([] {
                             std::vector<const RaceCase*> v;
                             for (const auto& c : kRaces)
                                 v.push_back(&c);
                             return v;
                         }()),
                         [](const auto& row) { return std::string(row.param->title); });

// The device ids of one batch file, in order.
std::vector<std::string> batch_ids(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> ids;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line))
        ids.push_back(line.substr(0, line.find(',')));
    return ids;
}

TEST(BatchesRace, FolderAlwaysHoldsOneRunsMatchingPair)
{
    TempDir dir;
    for (int round = 0; round < 15; ++round) {
        const auto statuses = race(2, [&](int) { return generate_batch(dir.path(), 5).ok() ? 0 : 1; });
        ASSERT_EQ(statuses, std::vector<int>(2, 0)) << "round " << round;
        const auto private_ids = batch_ids(dir / "privateKeys.csv");
        ASSERT_EQ(private_ids.size(), 5u);
        ASSERT_EQ(private_ids, batch_ids(dir / "publicKeys.csv")) << "round " << round << ": files of two runs";
        ASSERT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
    }
}

// The same, made certain: the second batch starts while the first one is
// between its two renames, and the first waits there until the second is
// done, or for half a second when the second cannot go on.
int g_between_renames[2];
int g_second_done[2];

void hold_after_first_rename(platform::FileOp op)
{
    static int renames = 0;
    if (op != platform::FileOp::rename || ++renames != 2)
        return;
    [[maybe_unused]] auto n = ::write(g_between_renames[1], "x", 1);
    pollfd done{g_second_done[0], POLLIN, 0};
    ::poll(&done, 1, 500);
}

TEST(BatchesRace, SecondBatchWaitsForTheFirstToFinishItsRenames)
{
    TempDir dir;
    ASSERT_EQ(::pipe(g_between_renames), 0);
    ASSERT_EQ(::pipe(g_second_done), 0);
    const auto statuses = race(2, [&](int i) {
        if (i == 0) {
            platform::set_fault_plan({.on_point = hold_after_first_rename});
            return generate_batch(dir.path(), 5).ok() ? 0 : 1;
        }
        char c;
        if (::read(g_between_renames[0], &c, 1) != 1)
            return 2;
        const bool ok = generate_batch(dir.path(), 5).ok();
        [[maybe_unused]] auto n = ::write(g_second_done[1], "x", 1);
        return ok ? 0 : 1;
    });
    for (int fd : {g_between_renames[0], g_between_renames[1], g_second_done[0], g_second_done[1]})
        ::close(fd);
    ASSERT_EQ(statuses, std::vector<int>(2, 0));
    EXPECT_EQ(batch_ids(dir / "privateKeys.csv"), batch_ids(dir / "publicKeys.csv")) << "files of two runs";
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
}

// Two writers appending private key lines on a 64 KiB file system until it
// is full: every line that was reported saved is in the file once, whole,
// and nothing else is. Runs in a child that owns the mount.
int appends_on_a_full_disk(const fs::path& dir)
{
    if (!test::mount_tiny_tmpfs(dir))
        return 77;
    constexpr int kWriters = 2;
    constexpr int kMaxLines = 400; // more than 64 KiB holds
    auto* saved = static_cast<std::atomic<bool>*>(::mmap(nullptr, sizeof(std::atomic<bool>) * kWriters * kMaxLines,
                                                         PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (saved == MAP_FAILED)
        return 1;
    const fs::path file = dir / "keys.csv";
    for (int round = 0; round < 20; ++round) {
        fs::remove(file);
        for (int k = 0; k < kWriters * kMaxLines; ++k)
            saved[k] = false;
        race(kWriters, [&](int w) {
            int refused = 0;
            for (int i = 0; i < kMaxLines && refused < 5; ++i) {
                const auto g = guid_of(w, i);
                if (RSA_SavePrivateKeyCsv(file.c_str(), g.data(), kBlob) == 1)
                    saved[w * kMaxLines + i] = true;
                else
                    ++refused;
            }
            return 0;
        });
        std::multiset<std::string> lines;
        const std::string bytes = read_bytes(file);
        for (std::size_t at = 0; at < bytes.size();) {
            const auto end = bytes.find('\n', at);
            lines.insert(bytes.substr(at, end == std::string::npos ? end : end + 1 - at));
            at = end == std::string::npos ? bytes.size() : end + 1;
        }
        std::size_t expected = 0;
        for (int w = 0; w < kWriters; ++w)
            for (int i = 0; i < kMaxLines; ++i)
                if (saved[w * kMaxLines + i]) {
                    ++expected;
                    if (lines.count(csv_line_of(w, i)) != 1) {
                        std::fprintf(stderr, "round %d: saved line %d of writer %d is not in the file once\n", round,
                                     i, w);
                        return 1;
                    }
                }
        if (lines.size() != expected) {
            std::fprintf(stderr, "round %d: %zu lines in the file, %zu saved\n", round, lines.size(), expected);
            return 1;
        }
    }
    return 0;
}

TEST(FullDiskRace, ConcurrentAppendsKeepWholeLines)
{
    TempDir dir;
    const auto status = race(1, [&](int) { return appends_on_a_full_disk(dir.path()); });
    if (status[0] == 77)
        GTEST_SKIP() << "this system does not let the test mount a 64 KiB tmpfs (needs root or user namespaces)";
    EXPECT_EQ(status[0], 0);
}

// ---- Links, and what a save may replace ---------------------------------------

// Every kind of saved file, each under the name its save uses.
struct SavedKind {
    const char* title;
    const char* name;
    std::function<bool(const fs::path& file)> save;
};

const SavedKind kKinds[] = {
    {"registry", "registry.xml", [](const fs::path& f) { return add_device(f, "123"); }},
    {"configuration", "config.xml", [](const fs::path& f) { return save_config(f, 7); }},
    {"guid_file", "guids.bin", [](const fs::path& f) { return RSA_GenerateGuids(f.c_str(), 2) == 2; }},
    {"private_key_lines", "keys.csv",
     [](const fs::path& f) { return RSA_SavePrivateKeyCsv(f.c_str(), guid_of(1, 1).data(), kBlob) == 1; }},
    {"private_key_records", "keys.bin",
     [](const fs::path& f) { return RSA_SavePrivateKeyBin(f.c_str(), guid_of(1, 1).data(), kBlob) == 1; }},
    {"batch_public_keys", "publicKeys.csv", [](const fs::path& f) { return generate_batch(f.parent_path(), 1).ok(); }},
};

// What lies at the end of the link, and who owns the link and its folder.
enum class Target { regular_file, missing, fifo, directory, char_device, loop };
enum class Owner { caller, other_user, folder_owner };

struct LinkCase {
    const char* title;
    Target target;
    bool sticky_folder; // the link sits in a sticky, world-writable folder
    Owner link_owner;
    bool followed; // the save goes through and writes the target
    bool needs_root;
};

const LinkCase kLinks[] = {
    {"to_a_file", Target::regular_file, false, Owner::caller, true, false},
    {"dangling", Target::missing, false, Owner::caller, true, false},
    {"to_a_fifo", Target::fifo, false, Owner::caller, false, false},
    {"to_a_directory", Target::directory, false, Owner::caller, false, false},
    {"to_a_device_node", Target::char_device, false, Owner::caller, false, true},
    {"in_a_loop", Target::loop, false, Owner::caller, false, false},
    {"callers_own_in_sticky_folder", Target::regular_file, true, Owner::caller, true, true},
    // The folder's owner could rename the folder and put his own in its place: his link is not followed either.
    {"folder_owners_in_sticky_folder", Target::regular_file, true, Owner::folder_owner, false, true},
    {"other_users_to_a_file_in_sticky_folder", Target::regular_file, true, Owner::other_user, false, true},
    {"other_users_dangling_in_sticky_folder", Target::missing, true, Owner::other_user, false, true},
};

struct LinkRow {
    const SavedKind* kind;
    const LinkCase* link;
};

std::string describe(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    const char* type = S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISDIR(st.st_mode) ? "directory" : S_ISCHR(st.st_mode) ? "char device" : "other";
    return std::string(type) + (S_ISREG(st.st_mode) ? " of " + std::to_string(st.st_size) + " bytes" : "");
}

class LinkRule : public testing::TestWithParam<LinkRow> {};

TEST_P(LinkRule, SaveFollowsOnlyLinksTheKernelWouldAndReplacesOnlyFiles)
{
    const auto& [kind, link] = GetParam();
    std::string why;
    const auto ops = link->needs_root ? operators(why) : std::nullopt;
    if (link->needs_root && !ops)
        GTEST_SKIP() << why;

    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path real_dir = dir / "real";
    const fs::path work = dir / "work";
    fs::create_directory(real_dir);
    fs::create_directory(work);
    const fs::path target = real_dir / kind->name;
    switch (link->target) {
    case Target::regular_file: ASSERT_TRUE(kind->save(target)); break;
    case Target::missing: break;
    case Target::fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0); break;
    case Target::directory: fs::create_directory(target); break;
    case Target::char_device: ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); break;
    case Target::loop: break;
    }
    const fs::path at = work / kind->name;
    if (link->target == Target::loop)
        fs::create_symlink(kind->name, at);
    else
        fs::create_symlink(target, at);
    if (link->sticky_folder) {
        ASSERT_EQ(::chmod(work.c_str(), 01777), 0);
        const uid_t folder_owner = link->link_owner == Owner::folder_owner ? ops->a.uid : ::geteuid();
        ASSERT_EQ(::chown(work.c_str(), folder_owner, static_cast<gid_t>(-1)), 0);
        if (link->link_owner != Owner::caller) {
            ASSERT_EQ(::lchown(at.c_str(), ops->a.uid, ops->a.gid), 0);
        }
    }
    const std::string before = describe(target);
    const std::string before_bytes = link->target == Target::regular_file ? read_bytes(target) : "";
    struct stat before_st {};
    ::lstat(target.c_str(), &before_st);

    const bool ok = kind->save(at);

    // A batch also refuses a folder of another user, wherever the link leads.
    const bool followed = link->followed && !(std::string_view(kind->name) == "publicKeys.csv" &&
                                              link->link_owner == Owner::folder_owner);
    EXPECT_EQ(ok, followed);
    EXPECT_EQ(describe(at), "link") << "the link itself is never replaced";
    if (followed) {
        // Written: replaced by a new file, or grown by an append.
        struct stat after_st {};
        ASSERT_EQ(::lstat(target.c_str(), &after_st), 0);
        EXPECT_TRUE(S_ISREG(after_st.st_mode));
        EXPECT_TRUE(after_st.st_ino != before_st.st_ino || after_st.st_size != before_st.st_size);
    } else {
        EXPECT_EQ(describe(target), before) << "a refused save touched the target";
        if (link->target == Target::regular_file) {
            EXPECT_EQ(read_bytes(target), before_bytes);
        }
    }
    // Nothing new in either folder beside the expected file (a batch that
    // went through adds its private keys).
    for (const fs::path& d : {work, real_dir}) {
        for (const auto& e : fs::directory_iterator(d)) {
            const auto name = e.path().filename().string();
            EXPECT_TRUE(name == kind->name || (name == "privateKeys.csv" && (followed || d == real_dir)))
                << d / name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, LinkRule, testing::ValuesIn([] {
                             std::vector<LinkRow> rows;
                             for (const auto& k : kKinds)
                                 for (const auto& l : kLinks)
                                     rows.push_back({&k, &l});
                             return rows;
                         }()),
                         [](const auto& row) {
                             return std::string(row.param.kind->title) + "_" + row.param.link->title;
                         });

// Special files straight at the path, with no link: refused and left as they are.
class SpecialFile : public testing::TestWithParam<const SavedKind*> {};

TEST_P(SpecialFile, IsRefusedAndLeftAlone)
{
    const SavedKind& kind = *GetParam();
    TempDir dir;
    const fs::path at = dir / kind.name;
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    EXPECT_FALSE(kind.save(at));
    EXPECT_EQ(describe(at), "fifo");
    fs::remove(at);
    fs::create_directory(at);
    EXPECT_FALSE(kind.save(at));
    EXPECT_EQ(describe(at), "directory");
    if (::geteuid() == 0) {
        fs::remove(at);
        ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        EXPECT_FALSE(kind.save(at));
        EXPECT_EQ(describe(at), "char device");
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{kind.name});
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SpecialFile, testing::ValuesIn([] {
                             std::vector<const SavedKind*> v;
                             for (const auto& k : kKinds)
                                 v.push_back(&k);
                             return v;
                         }()),
                         [](const auto& row) { return std::string(row.param->title); });

// ---- Owner, group and mode of shared files ------------------------------------------

struct Ownership {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool operator==(const Ownership&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ownership& o)
{
    return os << "uid " << o.uid << " gid " << o.gid << " mode " << std::oct << o.mode << std::dec;
}

Ownership ownership(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

// The files that are replaced whole and may be shared by a group.
class SharedFile : public testing::TestWithParam<const SavedKind*> {};

TEST_P(SharedFile, ReplaceKeepsGroupModeAndOwnerWherePermitted)
{
    const SavedKind& kind = *GetParam();
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const fs::path file = dir / kind.name;

    // Operator a starts the file; it is handed to the group, 0664.
    ASSERT_TRUE(as_user(ops->a, 022, [&] { return kind.save(file); }));
    ASSERT_EQ(::chown(file.c_str(), ops->a.uid, ops->factory), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

    // Operator b cannot give the file to a, but keeps group and mode.
    ASSERT_TRUE(as_user(ops->b, 077, [&] { return kind.save(file); }));
    EXPECT_EQ(ownership(file), (Ownership{ops->b.uid, ops->factory, 0664}));
    // So operator a can go on saving.
    ASSERT_TRUE(as_user(ops->a, 077, [&] { return kind.save(file); }));
    EXPECT_EQ(ownership(file), (Ownership{ops->a.uid, ops->factory, 0664}));
    // Root keeps the owner too.
    ASSERT_TRUE(kind.save(file));
    EXPECT_EQ(ownership(file), (Ownership{ops->a.uid, ops->factory, 0664}));

    // A group operator b is not in cannot be kept: the save fails and changes nothing.
    ASSERT_EQ(::chown(file.c_str(), ops->a.uid, ops->a.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const std::string bytes = read_bytes(file);
    EXPECT_FALSE(as_user(ops->b, 022, [&] { return kind.save(file); }));
    EXPECT_EQ(ownership(file), (Ownership{ops->a.uid, ops->a.gid, 0666}));
    EXPECT_EQ(read_bytes(file), bytes);
    for (const auto& name : dir.entries())
        EXPECT_TRUE(name == kind.name || name == "privateKeys.csv") << name;
}

INSTANTIATE_TEST_SUITE_P(ReplacedFiles, SharedFile, testing::Values(&kKinds[0], &kKinds[1], &kKinds[2], &kKinds[5]),
                         [](const auto& row) { return std::string(row.param->title); });

// A file that exists but cannot be read is never taken for a missing one.
TEST(RegistryLoad, OnlyAMissingFileStartsANewDocument)
{
    TempDir dir;
    const fs::path file = dir / "registry.xml";
    ASSERT_TRUE(add_device(file, "1"));
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    const std::string bytes = read_bytes(file);
    ::chmod(dir.path().c_str(), 0777);
    std::string why;
    const auto ops = operators(why);
    if (ops) {
        ASSERT_EQ(::chown(file.c_str(), ops->a.uid, ops->a.gid), 0);
    }
    const auto unreadable_add = [&] { return add_device(file, "2"); };
    EXPECT_FALSE(ops ? as_user(ops->a, 022, unreadable_add) : unreadable_add());
    EXPECT_EQ(read_bytes(file), bytes);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"registry.xml"});
}

// ---- The process umask ---------------------------------------------------------

// The umask as the kernel reports it, read without changing it.
std::string reported_umask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:"))
            return line;
    return "";
}

TEST(Umask, SavesNeverChangeIt)
{
    TempDir dir;
    const mode_t old = ::umask(077);
    const std::string expected = reported_umask();
    ASSERT_FALSE(expected.empty());
    std::atomic<bool> done = false;
    std::atomic<int> changed = 0;
    std::thread watcher([&] {
        while (!done)
            changed += reported_umask() != expected;
    });
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(save_config(dir / ("c" + std::to_string(i)), i)); // new files: their mode comes from the umask
        EXPECT_TRUE(add_device(dir / "r.xml", std::to_string(i)));
        EXPECT_EQ(RSA_GenerateGuids((dir / "g.bin").c_str(), 1), 1);
    }
    done = true;
    watcher.join();
    ::umask(old);
    EXPECT_EQ(changed, 0) << "another thread saw the umask change";
    // New files under umask 077: the shared kinds are owner-only too.
    EXPECT_EQ(test::file_mode(dir / "c0"), 0600u);
    EXPECT_EQ(test::file_mode(dir / "r.xml"), 0600u);
}

// ---- Long names ---------------------------------------------------------------------

class LongName : public testing::TestWithParam<std::size_t> {};

TEST_P(LongName, EveryKindSaves)
{
    TempDir dir;
    for (const auto& kind : kKinds) {
        if (std::string_view(kind.name) == "publicKeys.csv")
            continue; // a batch's names are fixed
        const fs::path file = dir / (std::string(GetParam() - 4, 'n') + std::string(kind.name).substr(std::string(kind.name).size() - 4));
        ASSERT_EQ(file.filename().string().size(), GetParam());
        EXPECT_TRUE(kind.save(file)) << kind.title;
        EXPECT_TRUE(kind.save(file)) << kind.title << ", replacing";
        EXPECT_TRUE(fs::is_regular_file(file)) << kind.title;
        fs::remove(file);
    }
    EXPECT_TRUE(dir.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(Bytes, LongName, testing::Values(242u, 250u, 255u));

// ---- Private key files that are not the caller's alone ----------------------------

// Who made an existing key file and with which mode, and what a save by
// operator a does with it: appends, or fails naming the reason and
// writing nothing. The folder is sticky and world-writable, as /tmp is.
struct KeyFileCase {
    const char* title;
    bool made_by_other;
    mode_t mode;
    const char* refusal; // nullptr: the append goes through
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.title; }

class ExistingKeyFile : public testing::TestWithParam<KeyFileCase> {};

TEST_P(ExistingKeyFile, IsAppendedToOnlyWhenItIsTheCallersAlone)
{
    const auto& c = GetParam();
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const User& maker = c.made_by_other ? ops->b : ops->a;
    // "user " is completed with the other operator's number.
    const std::string expected = c.refusal == nullptr ? ""
                                 : std::string_view(c.refusal).ends_with("user ") ? c.refusal + std::to_string(ops->b.uid)
                                                                                  : c.refusal;
    for (const char* name : {"keys.csv", "keys.bin"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        // A whole entry's worth of bytes, so that only the owner and the mode decide.
        const std::string before = name == std::string_view("keys.bin") ? std::string(128, 'k') : "k,k\r\n";
        ASSERT_TRUE(as_user(maker, 0, [&] {
            test::write_bytes(file, before);
            return ::chmod(file.c_str(), c.mode) == 0;
        }));
        EXPECT_TRUE(as_user(ops->a, 077, [&] {
            const auto g = guid_of(1, 1);
            const std::array<std::uint8_t, 112> blob{7};
            const PrivateKeyIn in{std::span<const std::uint8_t, 16>(g), blob};
            const Status s = name == std::string_view("keys.bin") ? save_private_key_bin(file, in)
                                                                  : save_private_key_csv(file, in);
            if (c.refusal == nullptr)
                return s.ok();
            return !s.ok() && s.message().find(expected) != std::string::npos &&
                   s.message().find(file.string()) != std::string::npos;
        })) << expected;
        if (c.refusal != nullptr)
            EXPECT_EQ(read_bytes(file), before);
        else
            EXPECT_GT(read_bytes(file).size(), before.size());
        EXPECT_EQ(test::file_mode(file), static_cast<unsigned>(c.mode));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingKeyFile,
    testing::Values(KeyFileCase{"own_owner_only", false, 0600, nullptr},
                    KeyFileCase{"own_open_to_all", false, 0666, "readable or writable by group or others (mode 0666)"},
                    KeyFileCase{"own_group_readable", false, 0640, "(mode 0640)"},
                    KeyFileCase{"others_open_to_all", true, 0666, "belongs to user "},
                    KeyFileCase{"others_owner_only", true, 0600, "Permission denied"}),
    [](const auto& p) { return std::string(p.param.title); });

// ---- A second user who may not write, or is hostile --------------------------------

// Restores the library's own wait when a test has changed it.
struct WaitSetting {
    explicit WaitSetting(platform::LockWait wait) { platform::set_lock_wait(std::move(wait)); }
    ~WaitSetting() { platform::set_lock_wait({}); }
};

// The lock is taken on a file in the folder that only those who may write
// the folder can open: a reader cannot make a save wait, not even by
// locking the folder itself, as the lock once was.
TEST(FolderLockRights, AReaderCannotMakeASaveWait)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path file = dir / "registry.xml";
    ASSERT_TRUE(add_device(file, "1"));

    // Operator a, who may only read the folder, holds what he can until told to stop.
    platform::FolderLock lock;
    HeldByUser reader(ops->a, 022, [&] {
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        const bool held_folder = folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0;
        bool busy = false;
        const bool took_lock = !platform::try_lock_folder(dir.path(), lock, busy) && !busy;
        return std::string{static_cast<char>('0' + held_folder), static_cast<char>('0' + took_lock)};
    });
    const std::string report = reader.report();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[1], '0') << "a reader of the folder took the save lock";

    {
        platform::LockWait none;
        none.limit = std::chrono::milliseconds(0);
        const WaitSetting no_wait(none);
        EXPECT_TRUE(add_device(file, "2")) << "a save waited for a reader (who " << (report[0] == '1' ? "holds" : "does not hold")
                                           << " a lock on the folder)";
        EXPECT_EQ(RSA_GenerateGuids((dir / "guids.bin").c_str(), 2), 2);
        EXPECT_TRUE(generate_batch(dir / "lot", 1).ok());
    }
    reader.release();
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"guids.bin", "lot", "registry.xml"}));
}

// Whoever may write the folder may open its lock file, whatever the umask
// of the process that made it: another member of a group-writable folder
// waits for the lock instead of failing on the file's rights.
TEST(FolderLockRights, EveryWriterOfTheFolderSharesTheLock)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    struct Row {
        const char* title;
        unsigned mode;
        bool factory_group;
    };
    for (const Row row : {Row{"group-writable", 0770, true}, Row{"world-writable", 0777, false},
                          Row{"sticky, world-writable", 01777, false}}) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path shared = dir / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, row.factory_group ? ops->factory : 0), 0);
        ASSERT_EQ(::chmod(shared.c_str(), row.mode), 0);

        platform::FolderLock held;
        HeldByUser holder(ops->a, 077, [&] {
            return std::string(platform::lock_folder(shared, held) ? "0" : "1");
        });
        ASSERT_EQ(holder.report(), "1");
        EXPECT_TRUE(as_user(ops->b, 077, [&] {
            platform::FolderLock lock;
            bool busy = false;
            return !platform::try_lock_folder(shared, lock, busy) && busy;
        })) << "b could not open the lock a holds";
        holder.release();
        EXPECT_TRUE(as_user(ops->b, 077, [&] { return add_device(shared / "r.xml", "1"); }));
    }
}

// The library's own wait ends, says once what it waits for, and stops when told.
TEST(FolderLockWait, IsBoundedAnnouncedAndStoppable)
{
    TempDir dir;
    const fs::path file = dir / "registry.xml";
    platform::FolderLock held;
    ASSERT_FALSE(platform::lock_folder(dir.path(), held));

    std::vector<fs::path> announced;
    bool stop = false;
    const WaitSetting wait({.limit = std::chrono::milliseconds(300),
                            .announce_after = std::chrono::milliseconds(50),
                            .announce = [&](const fs::path& folder) { announced.push_back(folder); },
                            .stop = [&] { return stop; }});
    EXPECT_EQ(RSA_SavePublicKeyXml(file.c_str(), guid_of(0, 0).data(), "1", "t", "V1", "V1", 0), 0);
    EXPECT_STREQ(RSA_GetLastError(), "Save public keys file failed!");
    EXPECT_EQ(announced, std::vector<fs::path>{dir.path()});
    EXPECT_FALSE(save_config(dir / "config.xml", 1));
    EXPECT_EQ(RSA_GenerateGuids((dir / "guids.bin").c_str(), 1), -1);
    const Status batch = generate_batch(dir.path(), 1);
    EXPECT_FALSE(batch.ok());
    EXPECT_NE(batch.message().find("still holds the folder's lock"), std::string::npos) << batch.message();

    stop = true;
    const fs::path sub = dir / "sub";
    fs::create_directory(sub);
    platform::FolderLock held_sub;
    ASSERT_FALSE(platform::lock_folder(sub, held_sub));
    platform::FolderLock second;
    EXPECT_EQ(platform::lock_folder(sub, second), std::make_error_code(std::errc::interrupted));

    held.release();
    EXPECT_TRUE(add_device(file, "1"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"registry.xml", "sub"}));
}

// A waiting thread held up past the whole limit (a loaded machine) still
// says what it waited for before it gives up; a wait meant to end before
// the announcement never makes one.
TEST(FolderLockWait, IsAnnouncedEvenWhenHeldUpPastItsLimit)
{
    TempDir dir;
    platform::FolderLock held;
    ASSERT_FALSE(platform::lock_folder(dir.path(), held));
    for (const auto limit : {std::chrono::milliseconds(100), std::chrono::milliseconds(20)}) {
        SCOPED_TRACE(limit.count());
        int announced = 0;
        bool held_up = false;
        const WaitSetting wait({.limit = limit,
                                .announce_after = std::chrono::milliseconds(50),
                                .announce = [&](const fs::path&) { ++announced; },
                                .stop = [&] {
                                    if (!std::exchange(held_up, true))
                                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    return false;
                                }});
        platform::FolderLock second;
        EXPECT_EQ(platform::lock_folder(dir.path(), second), platform::make_error_code(platform::FileError::lock_timeout));
        EXPECT_EQ(announced, limit.count() > 50 ? 1 : 0);
    }
}

// ---- Links and folders of other users on the way --------------------------------------

enum class Who { hostile, caller, root };

struct PathLinkCase {
    const char* title;
    unsigned folder_mode;   // of the shared folder S, owned by root
    bool factory_group;     // S belongs to the group both operators are in
    Who link_owner;
    bool link_is_folder;    // S/sub -> victim folder (else S/name -> victim/name)
    bool target_exists;
    const SavedKind* kind;
    bool caller_is_b;       // operator b saves (else root)
    bool followed;
};

const PathLinkCase kPathLinks[] = {
    {"registry_through_others_folder_link_in_sticky_folder", 01777, false, Who::hostile, true, true, &kKinds[0], false, false},
    {"guids_through_others_folder_link_in_sticky_folder", 01777, false, Who::hostile, true, false, &kKinds[2], false, false},
    {"keys_through_others_folder_link_in_sticky_folder", 01777, false, Who::hostile, true, false, &kKinds[3], false, false},
    {"guids_through_others_folder_link_in_world_writable_folder", 0777, false, Who::hostile, true, false, &kKinds[2], false, false},
    {"guids_over_colleagues_link_to_own_file_in_group_folder", 0770, true, Who::hostile, false, true, &kKinds[2], true, false},
    {"config_through_colleagues_dangling_link_in_group_folder", 0770, true, Who::hostile, false, false, &kKinds[1], true, false},
    {"registry_through_colleagues_folder_link_in_group_folder", 0770, true, Who::hostile, true, true, &kKinds[0], true, false},
    {"registry_through_own_folder_link_in_group_folder", 0770, true, Who::caller, true, true, &kKinds[0], true, true},
    {"config_through_roots_link_in_group_folder", 0770, true, Who::root, false, false, &kKinds[1], true, true},
    {"guids_through_roots_folder_link_in_sticky_folder", 01777, false, Who::root, true, false, &kKinds[2], true, true},
};

class PathLinks : public testing::TestWithParam<const PathLinkCase*> {};

TEST_P(PathLinks, AreFollowedOnlyWhenTheirOwnerCouldWriteThereAnyway)
{
    const PathLinkCase& c = *GetParam();
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    const User caller = c.caller_is_b ? ops->b : User{"root", 0, 0};
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The victim's own folder, which nobody else may write.
    const fs::path victim = dir / "victim";
    fs::create_directory(victim);
    ASSERT_EQ(::chown(victim.c_str(), caller.uid, caller.gid), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    if (c.target_exists) {
        ASSERT_TRUE(as_user(caller, 022, [&] { return c.kind->save(victim / c.kind->name); }));
    }
    const std::string before = describe(victim / c.kind->name);
    const std::string before_bytes = c.target_exists ? read_bytes(victim / c.kind->name) : "";

    const fs::path shared = dir / "S";
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, c.factory_group ? ops->factory : 0), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    const fs::path link = c.link_is_folder ? shared / "sub" : shared / c.kind->name;
    fs::create_symlink(c.link_is_folder ? victim : victim / c.kind->name, link);
    const uid_t link_uid = c.link_owner == Who::hostile ? ops->a.uid : c.link_owner == Who::caller ? caller.uid : 0;
    ASSERT_EQ(::lchown(link.c_str(), link_uid, static_cast<gid_t>(-1)), 0);

    const fs::path at = c.link_is_folder ? link / c.kind->name : link;
    EXPECT_EQ(as_user(caller, 022, [&] { return c.kind->save(at); }), c.followed);
    if (!c.followed) {
        EXPECT_EQ(describe(victim / c.kind->name), before) << "a refused save touched the victim's folder";
        EXPECT_EQ(c.target_exists ? read_bytes(victim / c.kind->name) : "", before_bytes);
    }
    std::vector<std::string> in_victim;
    for (const auto& e : fs::directory_iterator(victim))
        in_victim.push_back(e.path().filename().string());
    EXPECT_EQ(in_victim.size(), c.followed || c.target_exists ? 1u : 0u) << "left behind in the victim's folder";
}

INSTANTIATE_TEST_SUITE_P(Cases, PathLinks, testing::ValuesIn([] {
                             std::vector<const PathLinkCase*> v;
                             for (const auto& c : kPathLinks)
                                 v.push_back(&c);
                             return v;
                         }()),
                         [](const auto& row) { return std::string(row.param->title); });

// A batch never writes into a folder another user made or leads to: he
// could swap the keys after verify passed them.
TEST(BatchOutputFolder, OfAnotherUserIsRefusedAndNamed)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path shared = dir / "S";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path his = dir / "his";
    fs::create_directory(his);
    ASSERT_EQ(::chown(his.c_str(), ops->a.uid, ops->a.gid), 0);
    ASSERT_EQ(::chmod(his.c_str(), 0777), 0);

    struct Row {
        const char* title;
        std::function<fs::path()> plant; // what a made in advance; the output path
        const char* named;
    };
    const Row rows[] = {
        {"his link to his folder",
         [&] {
             fs::create_symlink(his, shared / "lot");
             EXPECT_EQ(::lchown((shared / "lot").c_str(), ops->a.uid, ops->a.gid), 0);
             return shared / "lot";
         },
         "link of another user"},
        {"his folder made in advance, open to all",
         [&] {
             const fs::path lot = shared / "lot-42";
             fs::create_directory(lot);
             EXPECT_EQ(::chown(lot.c_str(), ops->a.uid, ops->a.gid), 0);
             EXPECT_EQ(::chmod(lot.c_str(), 0777), 0);
             return lot;
         },
         "belongs to kl-operator-a"},
        {"my link to his folder", [&] {
             fs::create_symlink(his, dir / "mine");
             return dir / "mine";
         },
         "belongs to kl-operator-a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        const fs::path out = row.plant();
        const Status s = generate_batch(out, 2);
        EXPECT_FALSE(s.ok());
        EXPECT_NE(s.message().find(row.named), std::string::npos) << s.message();
        EXPECT_TRUE(fs::is_empty(his));
    }
    // A folder the batch makes itself is the caller's, and root's own are fine.
    ASSERT_TRUE(generate_batch(shared / "new", 1).ok());
    EXPECT_EQ(ownership(shared / "new").uid, 0u);
    EXPECT_EQ(ownership(shared / "new").mode & 022u, 0u);
}

// ---- What killed batches leave behind, and what verify sees ---------------------------

fs::path plant_leftover(const fs::path& folder, const std::string& name)
{
    const fs::path p = folder / name;
    std::ofstream(p) << "ID,PrivateKey\r\n";
    ::chmod(p.c_str(), 0600);
    return p;
}

TEST(Leftovers, ABatchRemovesItsOwnUsersAndOnlyThose)
{
    TempDir dir;
    ASSERT_TRUE(generate_batch(dir.path(), 1).ok());
    plant_leftover(dir.path(), ".kl-aaaaaaaaaaaa");
    plant_leftover(dir.path(), ".kl-bbbbbbbbbbbb");
    plant_leftover(dir.path(), ".kl-note"); // not a name saves use
    // A second name of one of the user's files: no save made it, whatever its name.
    TempDir elsewhere;
    const fs::path kept = plant_leftover(elsewhere.path(), "kept.csv");
    fs::create_hard_link(kept, dir / ".kl-dddddddddddd");
    std::string why;
    const auto ops = operators(why);
    if (ops) {
        const fs::path his = plant_leftover(dir.path(), ".kl-cccccccccccc");
        ASSERT_EQ(::chown(his.c_str(), ops->a.uid, ops->a.gid), 0);
    }
    std::size_t removed = 99;
    ASSERT_TRUE(generate_batch(dir.path(), 1, {}, 0, &removed).ok());
    EXPECT_EQ(removed, 2u);
    std::vector<std::string> expected = {".kl-dddddddddddd", ".kl-note", "privateKeys.csv", "publicKeys.csv"};
    if (ops)
        expected.insert(expected.begin(), ".kl-cccccccccccc");
    EXPECT_EQ(dir.entries(), expected);
    EXPECT_TRUE(fs::exists(kept));
}

// Verify is the gate before burning: it fails on everything above.
TEST(VerifyGate, NamesForeignOwnersOpenModesAndLeftovers)
{
    std::string why;
    const auto ops = operators(why);
    struct Row {
        const char* title;
        bool needs_user;
        std::function<void(const fs::path& folder)> spoil;
        Check check;
        const char* file; // reported file name, within the folder ("" for the folder)
        const char* text;
    };
    const Row rows[] = {
        {"private keys readable by the group", false,
         [](const fs::path& d) { ::chmod((d / "privateKeys.csv").c_str(), 0640); }, Check::open_mode,
         "privateKeys.csv", "mode 0640"},
        {"private keys writable by others", false,
         [](const fs::path& d) { ::chmod((d / "privateKeys.csv").c_str(), 0602); }, Check::open_mode,
         "privateKeys.csv", "mode 0602"},
        {"leftover of a killed batch", false, [](const fs::path& d) { plant_leftover(d, ".kl-0123456789ab"); },
         Check::leftover_temporary, ".kl-0123456789ab", "private keys"},
        {"private keys of another user", true,
         [&](const fs::path& d) { EXPECT_EQ(::chown((d / "privateKeys.csv").c_str(), ops->a.uid, ops->a.gid), 0); },
         Check::foreign_owner, "privateKeys.csv", "kl-operator-a"},
        {"folder of another user", true,
         [&](const fs::path& d) { EXPECT_EQ(::chown(d.c_str(), ops->a.uid, ops->a.gid), 0); },
         Check::foreign_owner, "", "kl-operator-a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        if (row.needs_user && !ops)
            continue;
        TempDir dir;
        const fs::path folder = dir / "lot";
        ASSERT_TRUE(generate_batch(folder, 2).ok());
        ASSERT_TRUE(verify_batches(std::vector<fs::path>{folder}).ok());
        row.spoil(folder);
        const VerifyReport report = verify_batches(std::vector<fs::path>{folder});
        ASSERT_EQ(report.problems, 1u);
        const Finding& f = report.findings.at(0);
        EXPECT_EQ(f.check, row.check);
        EXPECT_EQ(f.file, (std::string_view(row.file).empty() ? folder : folder / row.file).string());
        EXPECT_NE(f.message.find(row.text), std::string::npos) << f.message;
    }
}

} // namespace
} // namespace keyloom

namespace keyloom {
namespace {

// ---- Verify passes only what nobody else can change -----------------------------------

// A batch made by the caller and given to `uid`; `devices` tells whose keys a verify read.
fs::path batch_of(const fs::path& folder, std::size_t devices, uid_t uid, gid_t gid)
{
    EXPECT_TRUE(generate_batch(folder, devices).ok());
    for (const char* f : {"", "privateKeys.csv", "publicKeys.csv"})
        EXPECT_EQ(::chown((folder / f).c_str(), uid, gid), 0);
    return folder;
}

TEST(VerifyGate, RefusesWhatAnotherUserCouldChangeAfterTheCheck)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    const User hostile = ops->a;
    struct Expected {
        Check check;
        const char* file; // within the case's folder
        const char* text;
    };
    struct Row {
        const char* title;
        // Spoils the caller's batch in `d`/lot (or makes its own) and gives the folder to verify.
        std::function<fs::path(const fs::path& d)> plant;
        std::vector<Expected> expected;
    };
    const auto shared = [&](const fs::path& p, unsigned mode, uid_t uid, gid_t gid) {
        fs::create_directory(p);
        EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    const Row rows[] = {
        {"batch straight into a group-writable folder",
         [&](const fs::path& d) {
             const fs::path g = shared(d / "G", 0770, 0, ops->factory);
             EXPECT_TRUE(generate_batch(g, 2).ok());
             return g;
         },
         {{Check::untrusted_folder, "G", "sticky"}}},
        {"public keys of another user",
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             EXPECT_EQ(::chown((d / "lot/publicKeys.csv").c_str(), hostile.uid, hostile.gid), 0);
             return d / "lot";
         },
         {{Check::foreign_owner, "lot/publicKeys.csv", "kl-operator-a"}}},
        {"own folder inside a group-writable folder",
         [&](const fs::path& d) {
             const fs::path g = shared(d / "G", 0770, 0, ops->factory);
             EXPECT_TRUE(generate_batch(g / "lot", 2).ok());
             return g / "lot";
         },
         {{Check::untrusted_folder, "G", "owner root, mode 0770"}}},
        {"own folder inside a sticky folder of another user",
         [&](const fs::path& d) {
             // Made before the folder became his: a batch refuses such a folder.
             const fs::path s = shared(d / "S", 01777, 0, 0);
             EXPECT_TRUE(generate_batch(s / "lot", 2).ok());
             EXPECT_EQ(::chown(s.c_str(), hostile.uid, hostile.gid), 0);
             return s / "lot";
         },
         {{Check::untrusted_folder, "S", "owner kl-operator-a, mode 1777: belongs to another user"}}},
        {"his link to the folder in a sticky folder",
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             const fs::path s = shared(d / "S", 01777, 0, 0);
             fs::create_symlink(d / "lot", s / "lot");
             EXPECT_EQ(::lchown((s / "lot").c_str(), hostile.uid, hostile.gid), 0);
             return s / "lot";
         },
         {{Check::foreign_link, "S/lot", "a link of kl-operator-a"}}},
        {"his links as the two files",
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "real", 2).ok());
             const fs::path s = shared(d / "S", 01777, 0, 0);
             for (const char* f : {"privateKeys.csv", "publicKeys.csv"}) {
                 fs::create_symlink(d / "real" / f, s / f);
                 EXPECT_EQ(::lchown((s / f).c_str(), hostile.uid, hostile.gid), 0);
             }
             return s;
         },
         {{Check::foreign_link, "S/privateKeys.csv", "kl-operator-a"},
          {Check::foreign_link, "S/publicKeys.csv", "kl-operator-a"}}},
        {"private keys with a second name",
         [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             fs::create_hard_link(d / "lot/privateKeys.csv", d / "copy.csv");
             return d / "lot";
         },
         {{Check::extra_name, "lot/privateKeys.csv", "2 names"}}},
        {"own links as the files, to own files", [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "real", 2).ok());
             fs::create_directory(d / "lot");
             for (const char* f : {"privateKeys.csv", "publicKeys.csv"})
                 fs::create_symlink(fs::path("../real") / f, d / "lot" / f);
             return d / "lot";
         },
         {}},
        {"root's link to the folder in a sticky folder", [&](const fs::path& d) {
             EXPECT_TRUE(generate_batch(d / "lot", 2).ok());
             const fs::path s = shared(d / "S", 01777, 0, 0);
             fs::create_symlink(d / "lot", s / "lot");
             return s / "lot";
         },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path folder = row.plant(dir.path());
        const VerifyReport report = verify_batches(std::vector<fs::path>{folder});
        std::string all;
        for (const auto& f : report.findings)
            all += std::string(check_name(f.check)) + " " + f.file + ": " + f.message + "\n";
        ASSERT_EQ(report.problems, row.expected.size()) << all;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            const Finding& f = report.findings[i];
            EXPECT_EQ(f.check, row.expected[i].check) << all;
            EXPECT_EQ(f.file, (dir / row.expected[i].file).string());
            EXPECT_NE(f.message.find(row.expected[i].text), std::string::npos) << f.message;
        }
    }
}

// Another user exchanging his folder with the caller's while verify runs: no
// verify may pass, and none may read his keys (his batch has three devices).
TEST(VerifyGate, AFolderSwappedDuringTheCheckNeverPasses)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    struct Row {
        const char* title;
        unsigned mode;
        bool his; // the shared folder is his, else root's with the factory group
    };
    const Row rows[] = {{"group-writable folder", 0770, false}, {"sticky folder he owns", 01777, true}};
    constexpr int kAttempts = 400;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path g = dir / "G";
        fs::create_directory(g);
        ASSERT_EQ(::chmod(g.c_str(), row.mode), 0);
        ASSERT_TRUE(generate_batch(g / "lot", 2).ok());
        batch_of(g / "his", 3, ops->a.uid, ops->a.gid);
        ASSERT_EQ(::chown(g.c_str(), row.his ? ops->a.uid : 0, ops->factory), 0);
        int passed = 0, his_read = 0;
        Swapper swapper(ops->a, g / "lot", g / "his");
        for (int i = 0; i < kAttempts; ++i) {
            const VerifyReport report = verify_batches(std::vector<fs::path>{g / "lot"});
            passed += report.ok();
            his_read += report.ok() && report.devices == 3;
        }
        const unsigned long swaps = swapper.stop();
        std::printf("%s: %d verify runs, %lu exchanges, %d passed, %d on his keys\n", row.title, kAttempts, swaps,
                    passed, his_read);
        EXPECT_GT(swaps, 0u) << "the race never ran";
        EXPECT_EQ(passed, 0);
        EXPECT_EQ(his_read, 0);
    }
}

// ---- Saves trust no folder of another user on the way --------------------------------

// Another user's folder in a shared folder, holding his links into the
// caller's own folder: every kind of save refuses it, names him, and leaves
// the caller's files as they were.
TEST(SaveWay, AFolderOfAnotherUserIsRefusedAndNamed)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    const User hostile = ops->a;
    struct Row {
        const char* title;
        unsigned mode; // of the shared folder, root's
        bool made_first; // he made his folder before anyone (else he swapped it in for the caller's)
    };
    const Row rows[] = {{"swapped in, in a group-writable folder", 0770, false},
                        {"made first, in a sticky folder", 01777, true}};
    for (const auto& row : rows) {
        for (const SavedKind& kind : kKinds) {
            SCOPED_TRACE(std::string(row.title) + " " + kind.title);
            TempDir dir;
            ::chmod(dir.path().c_str(), 0755);
            const fs::path mine = dir / "mine"; // the caller's own files, which his links lead to
            fs::create_directory(mine);
            ::chmod(mine.c_str(), 0700);
            std::ofstream(mine / kind.name) << "mine\n";
            const fs::path g = dir / "G";
            fs::create_directory(g);
            ASSERT_EQ(::chown(g.c_str(), 0, ops->factory), 0);
            ASSERT_EQ(::chmod(g.c_str(), row.mode), 0);
            if (!row.made_first)
                fs::create_directory(g / "sub"); // the caller's, which he then renames away
            ASSERT_TRUE(as_user(hostile, 0, [&] {
                std::error_code ec;
                if (!row.made_first)
                    fs::rename(g / "sub", g / "old", ec);
                fs::create_directory(g / "sub", ec);
                ::chmod((g / "sub").c_str(), 0777);
                fs::create_symlink(mine / kind.name, g / "sub" / kind.name, ec);
                fs::create_symlink(mine, g / "sub" / "lot", ec);
                return !ec;
            }));
            const std::string before = read_bytes(mine / kind.name);
            const fs::path at = std::string_view(kind.name) == "publicKeys.csv" ? g / "sub" / "lot" / kind.name
                                                                                 : g / "sub" / kind.name;
            EXPECT_FALSE(kind.save(at));
            EXPECT_EQ(read_bytes(mine / kind.name), before);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"G", "mine"}));
            std::vector<std::string> in_mine;
            for (const auto& e : fs::directory_iterator(mine))
                in_mine.push_back(e.path().filename().string());
            EXPECT_EQ(in_mine, std::vector<std::string>{kind.name}) << "a save wrote into the caller's folder";
        }
        // The message says whose folder it is.
        TempDir dir;
        const fs::path g = dir / "G";
        fs::create_directory(g);
        ASSERT_EQ(::chmod(g.c_str(), 01777), 0);
        fs::create_directory(g / "sub");
        ASSERT_EQ(::chown((g / "sub").c_str(), hostile.uid, hostile.gid), 0);
        const Status s = generate_batch(g / "sub" / "lot", 1);
        EXPECT_NE(s.message().find("belongs to kl-operator-a"), std::string::npos) << s.message();
        GuidPool pool;
        const Status g_s = generate_guids(pool, g / "sub" / "g.bin", 1);
        EXPECT_NE(g_s.message().find("a folder of another user on the way"), std::string::npos) << g_s.message();
        EXPECT_NE(g_s.message().find("kl-operator-a"), std::string::npos) << g_s.message();
    }
}

// Another user exchanging the folder a save goes into with his own, in a
// loop: every save either lands in the caller's folder or fails; none
// writes into his folder or takes his entries in.
TEST(SaveWay, AFolderSwappedDuringTheSaveIsNeverWrittenInPlaceOfTheCallers)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    constexpr int kAttempts = 150;
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path g = dir / "G";
    fs::create_directory(g);
    ASSERT_EQ(::chown(g.c_str(), 0, ops->factory), 0);
    ASSERT_EQ(::chmod(g.c_str(), 0770), 0);
    fs::create_directory(g / "sub");
    ASSERT_TRUE(add_device(g / "sub" / "r.xml", "0"));
    ASSERT_TRUE(as_user(ops->a, 022, [&] { return fs::create_directory(g / "his") && add_device(g / "his" / "r.xml", "his"); }));
    struct stat mine {};
    ASSERT_EQ(::stat((g / "sub").c_str(), &mine), 0);

    int saved = 0, failed = 0, batches = 0;
    std::set<std::string> reported_saved;
    Swapper swapper(ops->a, g / "sub", g / "his");
    for (int i = 1; i <= kAttempts; ++i) {
        if (add_device(g / "sub" / "r.xml", std::to_string(i))) {
            ++saved;
            reported_saved.insert(std::to_string(i));
        } else {
            ++failed;
        }
        batches += generate_batch(g / "sub" / "lot", 1).ok();
    }
    const unsigned long swaps = swapper.stop();
    std::printf("%d registry saves (%d ok, %d failed), %d of %d batches ok, %lu exchanges\n", kAttempts, saved, failed,
                batches, kAttempts, swaps);
    EXPECT_GT(swaps, 0u) << "the race never ran";

    // Which of the two is the caller's now, whatever name it has.
    fs::path caller_folder, his_folder;
    for (const char* name : {"sub", "his"}) {
        struct stat st {};
        ASSERT_EQ(::stat((g / name).c_str(), &st), 0);
        (st.st_ino == mine.st_ino ? caller_folder : his_folder) = g / name;
    }
    ASSERT_FALSE(caller_folder.empty());
    ASSERT_FALSE(his_folder.empty());
    const auto his_keys = registry_keys(his_folder / "r.xml");
    EXPECT_EQ(his_keys, std::vector<std::string>{"his"}) << "the caller's entries went into his registry";
    for (const auto& e : fs::directory_iterator(his_folder)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ops->a.uid) << e.path() << ": a file of the caller's in his folder";
    }
    const auto keys = registry_keys(caller_folder / "r.xml");
    ASSERT_TRUE(keys.has_value());
    const std::set<std::string> in_mine(keys->begin(), keys->end());
    EXPECT_EQ(in_mine.count("his"), 0u) << "his entry went into the caller's registry";
    for (const auto& k : reported_saved)
        EXPECT_EQ(in_mine.count(k), 1u) << "entry " << k << " was reported saved and is not there";
    // One run's matching pair (verify itself refuses this group-writable folder).
    if (batches > 0) {
        EXPECT_EQ(batch_ids(caller_folder / "lot" / "privateKeys.csv"), batch_ids(caller_folder / "lot" / "publicKeys.csv"));
    }
}

// ---- A lock file another user planted -------------------------------------------------

// What another user leaves at the lock's name in a shared folder stops saves
// there until it goes; the message names it, its owner and what to do.
TEST(PlantedLock, IsNamedWithItsOwnerAndWhatToDo)
{
    std::string why;
    const auto ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
    struct Row {
        const char* title;
        std::function<void(const fs::path& lock)> plant; // run as the other user
        const char* kind;
    };
    const Row rows[] = {
        {"a file only he may open", [](const fs::path& l) { std::ofstream(l) << ""; ::chmod(l.c_str(), 0600); }, "a file of"},
        {"a folder", [](const fs::path& l) { fs::create_directory(l); }, "a folder of"},
        {"a link", [](const fs::path& l) { fs::create_symlink("/etc/passwd", l); }, "a link of"},
    };
    platform::LockWait wait;
    wait.limit = std::chrono::milliseconds(200);
    WaitSetting quick(wait);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path s_dir = dir / "S";
        fs::create_directory(s_dir);
        ::chmod(s_dir.c_str(), 01777);
        const fs::path lock = s_dir / std::string(platform::kFolderLockName);
        ASSERT_TRUE(as_user(ops->a, 022, [&] { row.plant(lock); return true; }));
        // Saved by the other operator: root may open any file.
        EXPECT_TRUE(as_user(ops->b, 022, [&] {
            GuidPool pool;
            const Status st = generate_guids(pool, s_dir / "g.bin", 1);
            bool named = !st.ok();
            for (const std::string& part : {std::string(lock.string()), std::string(row.kind) + " kl-operator-a",
                                            std::string("ask kl-operator-a or the folder's owner to remove it")})
                named = named && st.message().find(part) != std::string::npos;
            if (!named)
                std::fprintf(stderr, "%s\n", st.message().c_str());
            return named;
        }));
    }
}

// ---- Reaching a folder that nobody else can change ------------------------------------

TEST(CheckedFolder, ListsEveryStepAnotherUserCouldChangeAndFollowsOnlyTrustedLinks)
{
    std::string why;
    const auto ops = operators(why);
    const uid_t other = ops ? ops->a.uid : 0;
    struct Row {
        const char* title;
        bool needs_user;
        // Builds the layout in `d` (the caller's, 0755) and gives the path to walk and the folder it reaches.
        std::function<std::pair<fs::path, fs::path>(const fs::path& d)> plant;
        std::error_code error;
        std::vector<std::pair<const char*, const char*>> untrusted; // name of the step, part of why
    };
    const auto folder = [](const fs::path& p, unsigned mode, uid_t uid) {
        fs::create_directory(p);
        EXPECT_EQ(::chown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    const auto link = [](const fs::path& to, const fs::path& p, uid_t uid) {
        fs::create_symlink(to, p);
        EXPECT_EQ(::lchown(p.c_str(), uid, static_cast<gid_t>(-1)), 0);
        return p;
    };
    const uid_t me = ::geteuid();
    const Row rows[] = {
        {"own folders only", false,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "a", 0700, me) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {}},
        {"a group-writable folder on the way", false,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "G", 0770, me) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {{"G", "sticky"}}},
        {"the folder itself writable by others", false,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0777, me);
             return std::pair{lot, lot};
         },
         {}, {{"lot", "sticky"}}},
        {"a sticky folder of the caller", false,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "S", 01777, me) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {}},
        {"own link with a relative target", false,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0700, me);
             const auto s = folder(d / "S", 0700, me);
             return std::pair{link("../lot", s / "l", me) / "." , lot};
         },
         {}, {}},
        {"a file where a folder belongs", false,
         [&](const fs::path& d) {
             std::ofstream(d / "f") << "x";
             return std::pair{d / "f" / "lot", fs::path()};
         },
         std::make_error_code(std::errc::not_a_directory), {}},
        {"nothing there", false, [&](const fs::path& d) { return std::pair{d / "none", fs::path()}; },
         std::make_error_code(std::errc::no_such_file_or_directory), {}},
        {"a sticky folder of another user", true,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "S", 01777, other) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {{"S", "another user"}}},
        {"a folder of another user as the folder", true,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0755, other);
             return std::pair{lot, lot};
         },
         {}, {{"lot", "another user"}}},
        {"another user's folder above the caller's", true,
         [&](const fs::path& d) {
             const auto lot = folder(folder(d / "his", 0755, other) / "lot", 0700, me);
             return std::pair{lot, lot};
         },
         {}, {{"his", "another user"}}},
        {"another user's link in a root sticky folder", true,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0700, me);
             const auto s = folder(d / "S", 01777, 0);
             return std::pair{link(lot, s / "l", other), fs::path()};
         },
         platform::FileError::foreign_link, {}},
        {"root's link to the caller's folder", true,
         [&](const fs::path& d) {
             const auto lot = folder(d / "lot", 0700, me);
             const auto s = folder(d / "S", 01777, 0);
             return std::pair{link(lot, s / "l", 0), lot};
         },
         {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.title);
        if (row.needs_user && !ops)
            continue;
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const auto [walk, reached] = row.plant(dir.path());
        platform::FileHandle out;
        std::vector<platform::UntrustedStep> untrusted;
        const std::error_code ec = platform::open_checked_folder(walk, out, untrusted);
        EXPECT_EQ(ec, row.error) << ec.message();
        if (ec)
            continue;
        struct stat got {}, want {};
        ASSERT_EQ(::fstat(static_cast<int>(out.native()), &got), 0);
        ASSERT_EQ(::stat(reached.c_str(), &want), 0);
        EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << "reached another folder";
        // Steps above the test's folder (/tmp, say) are the machine's and not the case's.
        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& step : untrusted) {
            const fs::path rel = step.path.lexically_relative(dir.path());
            if (!rel.empty() && *rel.begin() != "..")
                seen.emplace_back(rel.string(), step.why);
        }
        ASSERT_EQ(seen.size(), row.untrusted.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, row.untrusted[i].first);
            EXPECT_NE(seen[i].second.find(row.untrusted[i].second), std::string::npos) << seen[i].second;
        }
    }
}

} // namespace
} // namespace keyloom
