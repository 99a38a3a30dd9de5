// The shared-station tests' users, child processes and saves (shared_station.h).
#include "shared_station.h"

#include "batch.h"
#include "keyloom.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keyloom::test {
namespace {

namespace fs = std::filesystem;

// The call is made during static initialisation; the value itself is not used.
[[maybe_unused]] const bool kOnRamDisk = use_ram_disk_for_temp();

// Runs `command` until `exists` holds: another test process may be making
// the same user at once, and useradd gives up while /etc/passwd is locked.
bool make_if_missing(const std::function<bool()>& exists, const std::string& command)
{
    // Up to 20 attempts with 0.1 s between them, so about two seconds of waiting. The second
    // exists() skips the pause when another process has just made the entry.
    for (int attempt = 0; attempt < 20 && !exists(); ++attempt) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0 && !exists())
            ::usleep(100 * 1000);
    }
    // The entry's presence decides, not the command's exit status.
    return exists();
}

} // namespace

std::optional<Operators> operators(std::string& why)
{
    if (::geteuid() != 0) {
        why = "needs root to make a second user with useradd";
        return std::nullopt;
    }
    // Only a complete success is kept; after a failure the next call tries again.
    static std::optional<Operators> made;
    if (made)
        return made;
    // The group comes first because useradd below names it in --groups.
    if (!make_if_missing([] { return ::getgrnam("kl-factory") != nullptr; }, "groupadd kl-factory")) {
        why = "groupadd kl-factory failed";
        return std::nullopt;
    }
    Operators ops;
    ops.factory = ::getgrnam("kl-factory")->gr_gid;
    for (User* u : {&ops.a, &ops.b}) {
        u->name = u == &ops.a ? "kl-operator-a" : "kl-operator-b";
        // With --user-group each operator gets a primary group of their own, so kl-factory is the
        // group the two share.
        if (!make_if_missing([&] { return ::getpwnam(u->name.c_str()) != nullptr; },
                             "useradd --no-create-home --user-group --groups kl-factory --shell /usr/sbin/nologin " +
                                 u->name)) {
            why = "useradd " + u->name + " failed";
            return std::nullopt;
        }
        // getpwnam may reuse its storage at the next call, so the numbers are copied out at once.
        const passwd* pw = ::getpwnam(u->name.c_str());
        u->uid = pw->pw_uid;
        u->gid = pw->pw_gid;
    }
    made = ops;
    return made;
}

// A skip in SetUp() keeps the test body from running, so a body can rely on ops being set.
void WithOperators::SetUp()
{
    std::string why;
    ops = operators(why);
    if (!ops)
        GTEST_SKIP() << why;
}

// The groups must be set while the process is still root; setuid comes last because it gives up
// that right. There is no way back, so this is called only in a forked child.
void become(const User& user, mode_t mask)
{
    if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
        ::_exit(2);
    ::umask(mask);
}

// Runs body in a child process, and only its bool comes back, as the exit code. Variables that
// body changes stay unchanged in the parent. A failed fork, a signal or a failed become() all
// count as false.
bool as_user(const User& user, mode_t mask, const std::function<bool()>& body)
{
    // Empties the stdio buffers, so the child does not inherit pending output that it could write
    // a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        become(user, mask);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns once the child has reported, so whatever take() acquired is held from then on. The child
// then sleeps in a read until release() closes the other end of the pipe. take() must return at
// least one character, since the parent waits for it; 16 are kept at most.
HeldByUser::HeldByUser(const User& user, mode_t mask, const std::function<std::string()>& take)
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
    // If become() fails, the child exits and this read sees end of file, which leaves report_
    // empty.
    const ssize_t n = ::read(ready[0], report, sizeof report);
    if (n > 0)
        report_.assign(report, static_cast<std::size_t>(n));
    ::close(ready[0]);
}

// Waits for the child to exit, so what it held is gone on return. The fields go back to -1, which
// makes a second call do nothing.
void HeldByUser::release()
{
    if (stop_ >= 0)
        ::close(stop_);
    stop_ = -1;
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Swapper::Swapper(const User& user, const fs::path& a, const fs::path& b)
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
        // poll() with a zero timeout returns 0 until the parent closes its end; the hang-up then
        // ends the loop. RENAME_EXCHANGE swaps both names in one step, so neither is ever missing
        // in between.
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

// Closing the pipe ends the loop, and the read then waits for the child's count. Later calls
// return the stored count.
unsigned long Swapper::stop()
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

// Puts the process in byte 0 and i in bytes 1 and 2, low byte first: process 1 with i = 300 gives
// 1, 44, 1 and then zeros. Different pairs stay distinct while process is below 256 and i below
// 65536.
std::array<unsigned char, 16> guid_of(int process, int i)
{
    std::array<unsigned char, 16> g{};
    g[0] = static_cast<unsigned char>(process);
    g[1] = static_cast<unsigned char>(i);
    g[2] = static_cast<unsigned char>(i >> 8);
    return g;
}

// Each call uses the same GUID, so entries can be told apart only by their key.
bool add_device(const fs::path& file, const std::string& key)
{
    const auto id = guid_of(0, 0);
    return RSA_SavePublicKeyXml(file.c_str(), id.data(), key.c_str(), "other", "V1.0.0", "V1.0.0", 0) == 1;
}

bool save_config(const fs::path& file, int number)
{
    // The setters take no path for the configuration, so they must come before the save that
    // writes it.
    return RSA_SetGuidConfiguration(1, number, "guids.bin") && RSA_SetDeviceConfiguration(0, 5, 3, "fmt") &&
           RSA_SaveConfiguration(file.c_str()) == 1;
}

// The batch takes a folder, not a file, so the last entry passes the parent and must name the file
// as the batch does.
const SavedKind kKinds[6] = {
    {"registry", "registry.xml", [](const fs::path& f) { return add_device(f, "123"); }},
    {"configuration", "config.xml", [](const fs::path& f) { return save_config(f, 7); }},
    {"guid_file", "guids.bin", [](const fs::path& f) { return RSA_GenerateGuids(f.c_str(), 2) == 2; }},
    {"private_key_lines", "keys.csv",
     [](const fs::path& f) { return RSA_SavePrivateKeyCsv(f.c_str(), guid_of(1, 1).data(), kBlob) == 1; }},
    {"private_key_records", "keys.bin",
     [](const fs::path& f) { return RSA_SavePrivateKeyBin(f.c_str(), guid_of(1, 1).data(), kBlob) == 1; }},
    {"batch_public_keys", "publicKeys.csv", [](const fs::path& f) { return generate_batch(f.parent_path(), 1).ok(); }},
};

// An unreadable file gives nullopt, while a registry without devices gives an empty list.
std::optional<std::vector<std::string>> registry_keys(const fs::path& file)
{
    TiXmlDocument doc;
    if (!doc.LoadFile(file.c_str()) || doc.RootElement() == nullptr)
        return std::nullopt;
    std::vector<std::string> keys;
    for (const TiXmlElement* d = doc.RootElement()->FirstChildElement("Device"); d; d = d->NextSiblingElement("Device")) {
        const TiXmlElement* k = d->FirstChildElement("PublicKey");
        // A device without a key adds an empty string, so the list keeps one entry per device.
        keys.push_back(k && k->GetText() ? k->GetText() : "");
    }
    return keys;
}

// An id is all the text before the first comma, including a tab that stands there.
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

// lstat does not follow links, so a link is reported as a link and not as its target.
std::string describe(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return "missing";
    const char* type = S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISDIR(st.st_mode) ? "directory" : S_ISCHR(st.st_mode) ? "char device" : "other";
    return std::string(type) + (S_ISREG(st.st_mode) ? " of " + std::to_string(st.st_size) + " bytes" : "");
}

std::ostream& operator<<(std::ostream& os, const Ownership& o)
{
    // std::dec puts the stream back, or later numbers would print in octal.
    return os << "uid " << o.uid << " gid " << o.gid << " mode " << std::oct << o.mode << std::dec;
}

// Follows links, unlike describe(). The mask drops the file type and keeps the permission and
// special bits: 0100640 becomes 0640.
Ownership ownership(const fs::path& p)
{
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

} // namespace keyloom::test
