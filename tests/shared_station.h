// What the shared-station tests share: the two operators they make and act
// as, the child processes that act for them beside the test, every kind
// of saved file with the save it goes through, and the readers of what a
// save left behind.
#pragma once

#include "test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keyloom::test {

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

// The two operators, made with useradd the first time; nullopt with the
// reason in `why` when the suite does not run as root or useradd fails.
std::optional<Operators> operators(std::string& why);

// A test that acts as the two operators: SetUp makes them, or skips the
// test with the reason. A suite names its own fixture after it
// (class FolderLockRights : public WithOperators {};), adding
// testing::WithParamInterface<T> when it takes a parameter.
class WithOperators : public ::testing::Test {
protected:
    void SetUp() override;
    std::optional<Operators> ops;
};

// Turns this child process into `user`, with their groups and `mask`;
// ends it when that fails.
void become(const User& user, mode_t mask);

// Runs `body` in a child process as `user`; true when it returned true.
bool as_user(const User& user, mode_t mask, const std::function<bool()>& body);

// A child process as `user` that runs `take` (which takes a lock, say),
// hands its short report to the parent and keeps what it took until
// released: another user at work beside the test. What `take` takes must
// live in the test's own variables: the child keeps its copies of them.
class HeldByUser {
public:
    HeldByUser(const User& user, mode_t mask, const std::function<std::string()>& take);
    ~HeldByUser() { release(); }
    HeldByUser(const HeldByUser&) = delete;
    HeldByUser& operator=(const HeldByUser&) = delete;

    // What `take` returned; empty when the child did not get that far.
    const std::string& report() const noexcept { return report_; }
    void release();

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    std::string report_;
};

// A child process as `user` that exchanges two names (two folders, say) over
// and over until stopped, as a hostile user racing a save or a check would.
class Swapper {
public:
    Swapper(const User& user, const std::filesystem::path& a, const std::filesystem::path& b);
    ~Swapper() { stop(); }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    // Ends the loop; how many exchanges it made.
    unsigned long stop();

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int done_ = -1;
    unsigned long swaps_ = 0;
};

// ---- What is saved ----------------------------------------------------------

inline constexpr unsigned char kBlob[112] = {7, 7, 7};

std::array<unsigned char, 16> guid_of(int process, int i);
bool add_device(const std::filesystem::path& file, const std::string& key);
bool save_config(const std::filesystem::path& file, int number);

// Every kind of saved file, each under the name its save uses.
struct SavedKind {
    const char* title;
    const char* name;
    std::function<bool(const std::filesystem::path& file)> save;
};

// Registry, configuration, GUID file, private key lines, private key
// records, a batch's public keys: in that order.
extern const SavedKind kKinds[6];

// ---- What a save left behind ------------------------------------------------

// The PublicKey texts of a registry, or nullopt when it does not load.
std::optional<std::vector<std::string>> registry_keys(const std::filesystem::path& file);

// The device ids of one batch file, in order.
std::vector<std::string> batch_ids(const std::filesystem::path& file);

// What lies at `p` without following a link: "missing", "link", "fifo",
// "directory", "char device", "other", or "file of N bytes".
std::string describe(const std::filesystem::path& p);

struct Ownership {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool operator==(const Ownership&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ownership& o);
Ownership ownership(const std::filesystem::path& p);

} // namespace keyloom::test
