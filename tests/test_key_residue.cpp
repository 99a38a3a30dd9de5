// What key generation leaves in the process: after a batch or a key pair
// returns, the last device's P and Q must be nowhere in its memory, not in
// dead stack frames (of the caller's thread or of the pool's threads, whose
// stacks the C library keeps for reuse), not in freed heap blocks and not in
// registers that a signal puts on the stack. A child makes the keys, takes a
// signal and waits; the parent reads the child's whole memory through /proc
// and looks for the primes as bytes (either order, as GMP's limbs hold them
// little-endian) and as hex text (either case).
#include "batch.h"
#include "batch_format.h"
#include "hex_codec.h"
#include "keyloom.h"
#include "test_util.h"
#include "verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

#if defined(KEYLOOM_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every readable mapping of process `pid`, as one list of byte blocks.
std::vector<std::string> memory_of(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::string> blocks;
    if (mem < 0)
        return blocks;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.empty() || perms[0] != 'r' || line.find("[vvar]") != std::string::npos ||
            line.find("[vsyscall]") != std::string::npos)
            continue;
        const auto dash = range.find('-');
        const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        std::string block(end - begin, '\0');
        std::size_t got = 0;
        while (got < block.size()) {
            const ssize_t n = ::pread(mem, block.data() + got, block.size() - got, static_cast<off_t>(begin + got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        block.resize(got);
        blocks.push_back(std::move(block));
        if (std::getenv("KEYLOOM_RESIDUE_MAPS"))
            std::fprintf(stderr, "%zu: %s\n", blocks.size() - 1, line.c_str());
    }
    ::close(mem);
    return blocks;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The forms a prime takes in memory, each with its name.
std::vector<std::pair<std::string, std::string>> forms_of(const char* name, std::span<const std::uint8_t> prime)
{
    const std::string big(reinterpret_cast<const char*>(prime.data()), prime.size());
    const std::string little(big.rbegin(), big.rend());
    const std::string hex = hex_encode(prime);
    return {{std::string(name) + " big-endian", big},
            {std::string(name) + " little-endian", little},
            {std::string(name) + " hex", hex},
            {std::string(name) + " lower-case hex", lower(hex)}};
}

// Runs `make` in a child that then waits; `make` writes the key blob whose
// primes are looked for to `blob_out`. Returns the forms found in the
// child's memory.
std::vector<std::string> residue_after(const std::function<void(int blob_out)>& make)
{
    int blob_pipe[2];
    int go_pipe[2];
    if (::pipe(blob_pipe) != 0 || ::pipe(go_pipe) != 0)
        return {"no pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(blob_pipe[0]);
        ::close(go_pipe[1]);
        make(blob_pipe[1]);
        // A signal now makes the system save every register on the stack,
        // as any signal may at any time: what the call left in them shows.
        ::signal(SIGUSR1, [](int) {});
        ::raise(SIGUSR1);
        ::close(blob_pipe[1]);
        char c;
        while (::read(go_pipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(blob_pipe[1]);
    ::close(go_pipe[0]);
    std::array<std::uint8_t, kKeyBlobSize> blob{};
    std::size_t got = 0;
    while (got < blob.size()) {
        const ssize_t n = ::read(blob_pipe[0], blob.data() + got, blob.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // The end of the pipe, not the blob, says that `make` has returned and
    // wiped its own copies: scanned any earlier, they would be found.
    for (char rest; ::read(blob_pipe[0], &rest, 1) > 0;) {
    }
    ::close(blob_pipe[0]);
    std::vector<std::string> found;
    if (got != blob.size()) {
        found.push_back("no key from the child");
    } else {
        const auto blocks = memory_of(pid);
        if (blocks.empty())
            found.push_back("the child's memory could not be read");
        auto forms = forms_of("P", std::span(blob).subspan(kBlobP.offset, kBlobP.size));
        const auto q = forms_of("Q", std::span(blob).subspan(kBlobQ.offset, kBlobQ.size));
        forms.insert(forms.end(), q.begin(), q.end());
        for (const auto& [name, bytes] : forms)
            for (std::size_t k = 0; k < blocks.size(); ++k)
                if (blocks[k].find(bytes) != std::string::npos) {
                    found.push_back(name + " in mapping " + std::to_string(k));
                    break;
                }
    }
    ::close(go_pipe[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return found;
}

void write_all(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

struct ResidueCase {
    const char* title;
    std::function<void(int blob_out)> make;
};

class KeyResidue : public testing::TestWithParam<ResidueCase> {
protected:
    void expect_no_residue()
    {
        if (kSanitized)
            GTEST_SKIP() << "the sanitizer keeps its own copies of stack frames and freed blocks";
        if (::access("/proc/self/mem", R_OK) != 0)
            GTEST_SKIP() << "/proc is not mounted";
        EXPECT_EQ(residue_after(GetParam().make), std::vector<std::string>{});
    }
};

TEST_P(KeyResidue, LastPrimesAreNowhereInMemory) { expect_no_residue(); }

// Hands the batch's last blob to the parent. The file is read with plain
// system calls into buffers wiped at once: the test's own copy must not be
// what is found.
void last_blob_of(const fs::path& dir, int blob_out)
{
    const int fd = ::open((dir / kPrivateKeysFile).c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> text(1 << 16);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text.data(), text.size());
    if (fd >= 0)
        ::close(fd);
    std::array<std::uint8_t, kKeyBlobSize> blob{};
    if (n > 0) {
        const std::string_view all(text.data(), static_cast<std::size_t>(n));
        const auto start = all.rfind('\n', all.size() - 2) + 1;
        const std::string_view line = all.substr(start);
        if (line.size() >= kPrivateLineSize && hex_decode_strict(line.substr(kIdFieldSize + 1, kBlobDigits), blob))
            write_all(blob_out, blob.data(), blob.size());
    }
    ::explicit_bzero(text.data(), text.size());
    ::explicit_bzero(blob.data(), blob.size());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KeyResidue,
    testing::Values(ResidueCase{"key_pair",
                                [](int blob_out) {
                                    std::array<char, kPublicKeyTextSize> text{};
                                    std::array<std::uint8_t, kKeyBlobSize> blob{};
                                    if (RSA_GeneratePairKey(text.data(), blob.data()))
                                        write_all(blob_out, blob.data(), blob.size());
                                    // What the caller asked for is the caller's to wipe.
                                    ::explicit_bzero(blob.data(), blob.size());
                                }}),
    [](const auto& row) { return std::string(row.param.title); });

// A batch formats every row as hex and copies it through the C library,
// whose copies leave it in vector registers that a later save puts on the
// stack; the rows go through the pool's threads and the write buffers too.
class BatchResidue : public KeyResidue {};
TEST_P(BatchResidue, LastPrimesAreNowhereInMemory) { expect_no_residue(); }
INSTANTIATE_TEST_SUITE_P(
    Calls, BatchResidue,
    testing::Values(ResidueCase{"batch_on_one_thread",
                                [](int blob_out) {
                                    const TempDir dir;
                                    if (generate_batch(dir.path(), 20, {}, 1))
                                        last_blob_of(dir.path(), blob_out);
                                }},
                    ResidueCase{"batch_on_three_threads",
                                [](int blob_out) {
                                    const TempDir dir;
                                    if (generate_batch(dir.path(), 200, {}, 3))
                                        last_blob_of(dir.path(), blob_out);
                                }},
                    ResidueCase{"batch_through_the_c_boundary",
                                [](int blob_out) {
                                    const TempDir dir;
                                    if (RSA_BatchGenerateDevices(dir.path().c_str(), 20, "", "", "") == 20)
                                        last_blob_of(dir.path(), blob_out);
                                }}),
    [](const auto& row) { return std::string(row.param.title); });

// Verify reads every device's P and Q and checks them on the pool's
// threads; once it returns, none of them may be left in the process.
TEST(VerifyResidue, NoDevicesPrimesAreLeftInMemory)
{
    if (kSanitized)
        GTEST_SKIP() << "the sanitizer keeps its own copies of stack frames and freed blocks";
    if (::access("/proc/self/mem", R_OK) != 0)
        GTEST_SKIP() << "/proc is not mounted";
    constexpr int kDevices = 150;
    const TempDir dir;
    ASSERT_TRUE(generate_batch(dir.path(), kDevices).ok());
    int done[2], go[2];
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        ::close(go[1]);
        const fs::path folders[] = {dir.path()};
        const bool ok = verify_batches(folders, {.max_findings = 10, .threads = 2}).ok();
        ::signal(SIGUSR1, [](int) {});
        ::raise(SIGUSR1);
        [[maybe_unused]] auto n = ::write(done[1], ok ? "y" : "n", 1);
        ::close(done[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(done[1]);
    ::close(go[0]);
    // Every device's primes, read by the parent once the child is on its own,
    // so that the child holds no copy of them but what verify left.
    std::vector<std::pair<std::string, std::string>> forms;
    {
        std::ifstream in(dir.path() / kPrivateKeysFile, std::ios::binary);
        std::string line;
        std::getline(in, line);
        for (int device = 1; std::getline(in, line); ++device) {
            std::array<std::uint8_t, kKeyBlobSize> blob{};
            ASSERT_TRUE(hex_decode_strict(std::string_view(line).substr(kIdFieldSize + 1, kBlobDigits), blob));
            for (const auto& [name, bytes] : forms_of("P", std::span(blob).subspan(kBlobP.offset, kBlobP.size)))
                forms.emplace_back("device " + std::to_string(device) + " " + name, bytes);
            for (const auto& [name, bytes] : forms_of("Q", std::span(blob).subspan(kBlobQ.offset, kBlobQ.size)))
                forms.emplace_back("device " + std::to_string(device) + " " + name, bytes);
        }
    }
    char verdict = 0;
    ASSERT_EQ(::read(done[0], &verdict, 1), 1);
    ::close(done[0]);
    const auto blocks = memory_of(pid);
    std::vector<std::string> found;
    for (const auto& [name, bytes] : forms)
        for (const auto& block : blocks)
            if (block.find(bytes) != std::string::npos) {
                found.push_back(name);
                break;
            }
    ::close(go[1]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(verdict, 'y');
    EXPECT_FALSE(blocks.empty());
    EXPECT_EQ(found.size(), 0u) << found.size() << " forms of " << kDevices << " devices' primes left, first: "
                                << (found.empty() ? "" : found.front());
}

} // namespace
} // namespace keyloom
