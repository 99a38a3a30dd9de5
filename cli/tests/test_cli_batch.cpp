// keyloom batch through the real binary: files, summary, failures that
// leave earlier files alone, and the progress bar only on a terminal.
#include "cli_runner.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace keyloom::cli::test {
namespace {

using keyloom::test::read_bytes;
using keyloom::test::TempDir;
using keyloom::test::write_bytes;

// Counts newlines, so a last line without one is not counted.
std::size_t line_count(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CliBatch, WritesBothFilesAndOneSummaryLine)
{
    TempDir tmp;
    const auto dir = tmp / "devices";
    const auto r = run_cli({"batch", "-n", "3", "-o", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress bar and no noise on a pipe";
    const std::string summary = "3 devices written to " + dir.string() + " (privateKeys.csv, publicKeys.csv) in ";
    // The elapsed time varies from run to run, so only the text before it and the unit after it
    // are compared.
    EXPECT_TRUE(r.out.starts_with(summary) && r.out.ends_with(" s\n") && line_count(r.out) == 1) << r.out;
    // Each file has one line more than there are devices: 3 devices give 4 lines.
    EXPECT_EQ(line_count(read_bytes(dir / "privateKeys.csv")), 4u);
    EXPECT_EQ(line_count(read_bytes(dir / "publicKeys.csv")), 4u);
}

TEST(CliBatch, JobsOptionTakesAPositiveThreadCount)
{
    TempDir tmp;
    // The number of threads must not change the number of rows: 130 devices give 131 lines each
    // time.
    for (const char* jobs : {"1", "2", "16"}) {
        const auto dir = tmp / (std::string("j") + jobs);
        const auto r = run_cli({"batch", "-n", "130", "-j", jobs, "-o", dir.string()});
        ASSERT_EQ(r.status, 0) << jobs << ": " << r.err;
        EXPECT_EQ(line_count(read_bytes(dir / "privateKeys.csv")), 131u);
    }
    // Refused as a usage error with status 2, before the output folder is created.
    const auto zero = run_cli({"batch", "-n", "1", "--jobs", "0", "-o", (tmp / "zero").string()});
    EXPECT_EQ(zero.status, 2) << zero.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "zero"));
}

TEST(CliBatch, DefaultsToDevicesFolderInWorkingDirectory)
{
    TempDir tmp;
    CliRun run;
    run.args = {"batch", "-n", "1"};
    const auto cwd = std::filesystem::current_path();
    // The child inherits the working directory, which is shared by the whole test process. It is
    // put back before the first ASSERT, which could leave the test early.
    std::filesystem::current_path(tmp.path());
    const auto r = run_cli(run);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line_count(read_bytes(tmp / "devices" / "publicKeys.csv")), 2u);
}

// Starts each test with a good batch of two devices and keeps the bytes of both files, so that a
// failing run can be shown to have changed nothing.
class CliBatchFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tmp_ / "devices";
        ASSERT_EQ(run_cli({"batch", "-n", "2", "-o", dir_.string()}).status, 0);
        private_before_ = read_bytes(dir_ / "privateKeys.csv");
        public_before_ = read_bytes(dir_ / "publicKeys.csv");
    }
    void expect_untouched()
    {
        EXPECT_EQ(read_bytes(dir_ / "privateKeys.csv"), private_before_);
        EXPECT_EQ(read_bytes(dir_ / "publicKeys.csv"), public_before_);
        // Also catches anything left beside the output folder, not only changes inside it.
        EXPECT_EQ(tmp_.entries(), std::vector<std::string>{"devices"});
    }

    TempDir tmp_;
    std::filesystem::path dir_;
    std::string private_before_;
    std::string public_before_;
};

TEST_F(CliBatchFailure, CountZeroFailsAndKeepsEarlierFiles)
{
    // A count of 0 gets through option parsing and fails in the command itself, hence status 1 and
    // not 2.
    const auto r = run_cli({"batch", "-n", "0", "-o", dir_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "keyloom: count must be positive\n");
    expect_untouched();
}

TEST_F(CliBatchFailure, NegativeCountFails)
{
    // Joined with "=" so that -5 cannot be taken for an option of its own.
    const auto r = run_cli({"batch", "--count=-5", "-o", dir_.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    expect_untouched();
}

TEST_F(CliBatchFailure, UnwritableFolderFailsAndKeepsEarlierFiles)
{
    // Readable and searchable for everyone, writable by nobody but root,
    // and the run drops root when it has it.
    std::filesystem::permissions(tmp_.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(dir_, std::filesystem::perms(0555));
    CliRun run;
    run.args = {"batch", "-n", "2", "-o", dir_.string()};
    run.as_unprivileged = true;
    const auto r = run_cli(run);
    // Write permission comes back before the checks, so a failed one cannot leave a folder that
    // resists cleanup.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_error_line(r.err, "Permission denied")) << r.err;
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    expect_untouched();
}

// Every signal that ends the tool by default and can be caught: the
// temporary files hold private keys, so none may stay behind; then the
// tool dies by that signal, so that a shell loop of batches stops too.
class CliBatchInterrupt : public CliBatchFailure, public ::testing::WithParamInterface<int> {};

TEST_P(CliBatchInterrupt, RemovesTemporaryFilesAndKeepsEarlierFiles)
{
    // Interrupted once the bar shows progress, long before the end.
    CliRun run;
    // A million devices keep the run busy long enough for the signal to land in the middle of it.
    run.args = {"batch", "-n", "1000000", "-o", dir_.string()};
    run.stderr_terminal = true;
    run.signal = GetParam();
    // Each full progress line ends with this text, so the signal goes out once the first one has
    // been read.
    run.signal_after = " left";
    const auto r = run_cli(run);
    EXPECT_EQ(r.status, 128 + GetParam());
    EXPECT_NE(r.err.find("keyloom: interrupted; no files were changed"), std::string::npos) << r.err;
    expect_untouched();
    // expect_untouched compares the two files but does not list their folder, so leftover
    // temporary files are looked for here.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, CliBatchInterrupt,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                           SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int>& row) {
                             // Real-time signals have no abbreviation and yield null, so their
                             // number is used to keep the test names distinct; SIGINT becomes
                             // "INT".
                             const char* name = sigabbrev_np(row.param);
                             return name != nullptr ? std::string(name) : "SIG" + std::to_string(row.param);
                         });

TEST(CliBatch, MissingParentFolderFails)
{
    TempDir tmp;
    // Neither "no" nor "such" exists; the run must name the path and must not create the missing
    // parent.
    const auto r = run_cli({"batch", "-n", "1", "-o", (tmp / "no" / "such").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, "no/such")) << r.err;
    EXPECT_TRUE(tmp.entries().empty());
}

TEST(CliBatch, ProgressBarOnTerminalIsErasedAtTheEnd)
{
    TempDir tmp;
    CliRun run;
    run.args = {"batch", "-n", "5", "-o", (tmp / "d").string()};
    run.stderr_terminal = true;
    const auto r = run_cli(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("devices"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" left"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find('['), std::string::npos) << r.err;
    // Erased: the last thing on the line is blanks and a carriage return.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\r');
    // The search starts before the final carriage return and so finds the one that precedes the
    // blanks. With 10 characters and that one at index 5, the tail starts at 6 and has 10 - 5 - 2
    // = 3 characters, leaving out both carriage returns.
    const auto last_draw = r.err.rfind('\r', r.err.size() - 2);
    ASSERT_NE(last_draw, std::string::npos);
    const std::string tail = r.err.substr(last_draw + 1, r.err.size() - last_draw - 2);
    EXPECT_EQ(tail.find_first_not_of(' '), std::string::npos) << tail;
    // The summary goes to standard output, apart from the bar on standard error.
    EXPECT_EQ(line_count(r.out), 1u);
}

} // namespace
} // namespace keyloom::cli::test
