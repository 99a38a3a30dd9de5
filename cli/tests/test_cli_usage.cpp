// Command-line conventions: usage errors exit 2 with one line, help and
// version exit 0.
#include "cli_runner.h"
#include "keyloom_version.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace keyloom::cli::test {
namespace {

// Runs the tool through run_cli with chosen arguments and compares the exit status, standard
// output and standard error it returns. Rows of argument lists feed two parameterised tests: one
// expects each command line to be refused, the other appends --help to a subcommand and expects
// usage text. Three plain tests then pin the batch help's note, the version line and the shape of
// a new key pair's output. The tests share no state, so they can run in any order, and a new rule
// for the command line usually needs just one more row.
struct UsageCase {
    const char* title;
    std::vector<std::string> args;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// Standard output must stay empty, so a script that pipes the result gets no stray text; the
// reason goes to standard error alone.
TEST_P(UsageErrors, ExitTwoWithOneLineOnStandardError)
{
    const auto r = run_cli(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // Stops here on empty text, where the prefix and line count below would only add noise to the
    // failure.
    ASSERT_FALSE(r.err.empty());
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the rest of the text.
    EXPECT_EQ(r.err.rfind("keyloom: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A well-formed identifier, 32 hex digits, for rows that must fail for some other reason.
const std::string kGuid(32, 'A');

// Each row should break one rule and keep the others, or it may pass for the wrong reason: the
// short GUID "ABCD" comes with a full 224-digit blob, and the identifier of 32 letters G has the
// right length but no hex digit. Titles become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cli, UsageErrors,
    ::testing::Values(UsageCase{"no_subcommand", {}}, UsageCase{"unknown_subcommand", {"frobnicate"}},
                      UsageCase{"count_not_a_number", {"batch", "-n", "many"}},
                      UsageCase{"unknown_option", {"batch", "--colour"}},
                      UsageCase{"verify_without_folder", {"verify"}},
                      UsageCase{"privkey_without_action", {"privkey"}},
                      UsageCase{"privkey_unknown_format", {"privkey", "get", "--format", "xml", "f", "0"}},
                      UsageCase{"privkey_negative_index", {"privkey", "get", "--format", "bin", "f", "-1"}},
                      UsageCase{"privkey_guid_too_short", {"privkey", "save", "--format", "bin", "f", "ABCD", std::string(224, '0')}},
                      UsageCase{"privkey_blob_file_without_guid", {"privkey", "save", "--format", "csv", "f", "--blob-file", "b"}},
                      UsageCase{"registry_missing_public_key",
                                {"registry", "add", "r.xml", "--id", kGuid, "--module-type", "t", "--module-version", "v",
                                 "--ota-version", "o"}},
                      UsageCase{"registry_missing_id",
                                {"registry", "add", "r.xml", "--public-key", "1", "--module-type", "t", "--module-version",
                                 "v", "--ota-version", "o"}},
                      UsageCase{"registry_id_not_hex",
                                {"registry", "add", "r.xml", "--id", std::string(32, 'G'), "--public-key", "1",
                                 "--module-type", "t", "--module-version", "v", "--ota-version", "o"}},
                      UsageCase{"guids_negative_count", {"guids", "generate", "g.bin", "-3"}},
                      UsageCase{"guids_get_without_index", {"guids", "get", "g.bin"}},
                      UsageCase{"config_set_bad_flag", {"config", "set", "c.xml", "--burn-device", "yes"}},
                      UsageCase{"burn_without_bytes", {"burn", "--port", "1"}},
                      UsageCase{"burn_file_and_hex", {"burn", "--port", "1", "--file", "x", "--hex", "00"}},
                      UsageCase{"burn_odd_hex", {"burn", "--port", "1", "--hex", "ABC"}},
                      UsageCase{"burn_lot_and_hex", {"burn", "--lot", "d", "--hex", "00"}},
                      UsageCase{"burn_format_without_lot", {"burn", "--port", "1", "--hex", "00", "--format", "x"}},
                      UsageCase{"burn_bytes_without_port", {"burn", "--hex", "00"}},
                      UsageCase{"burn_count_zero", {"burn", "--lot", "d", "--count", "0"}},
                      UsageCase{"lot_without_command", {"lot"}},
                      UsageCase{"lot_settle_both", {"lot", "settle", "d", "abcdefgh", "--sent", "--unsent"}},
                      UsageCase{"lot_settle_neither", {"lot", "settle", "d", "abcdefgh"}},
                      UsageCase{"lot_register_without_module", {"lot", "register", "d", "r.xml"}}),
    [](const auto& row) { return std::string(row.param.title); });

class Help : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Help, ExitsZeroWithUsage)
{
    // A copy, because GetParam returns a const reference and --help has to be appended.
    auto args = GetParam();
    args.push_back("--help");
    const auto r = run_cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Usage: keyloom"), std::string::npos) << r.out;
}

// The empty vector stands for plain "keyloom --help". Without a name generator the rows are
// numbered from 0, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cli, Help,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"batch"},
                                           std::vector<std::string>{"verify"}, std::vector<std::string>{"keypair"},
                                           std::vector<std::string>{"privkey", "save"},
                                           std::vector<std::string>{"privkey", "get"},
                                           std::vector<std::string>{"registry", "add"},
                                           std::vector<std::string>{"guids", "generate"},
                                           std::vector<std::string>{"guids", "get"},
                                           std::vector<std::string>{"config", "show"},
                                           std::vector<std::string>{"config", "set"},
                                           std::vector<std::string>{"burn"}, std::vector<std::string>{"ports"},
                                           std::vector<std::string>{"ports", "link"},
                                           std::vector<std::string>{"lot", "status"},
                                           std::vector<std::string>{"lot", "settle"},
                                           std::vector<std::string>{"lot", "register"}));

// The operator learns what the contract's key size is worth where he starts batches.
TEST(Cli, BatchHelpStatesTheKeysStrength)
{
    // The exit status is left to the "batch" row of Help.
    const auto r = run_cli({"batch", "--help"});
    EXPECT_NE(r.out.find("Note: a 256-bit RSA modulus can be factored on one PC in minutes"), std::string::npos) << r.out;
}

TEST(Cli, VersionPrintsNameAndVersion)
{
    const auto r = run_cli({"--version"});
    EXPECT_EQ(r.status, 0);
    // The literals are joined at compile time, so KEYLOOM_VERSION must be a string literal.
    EXPECT_EQ(r.out, "keyloom " KEYLOOM_VERSION "\n");
}

TEST(Cli, KeypairPrintsPublicTextAndBlob)
{
    const auto r = run_cli({"keypair"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto newline = r.out.find('\n');
    // Must hold before the split: npos + 1 wraps to 0, and the whole output would pass as the
    // blob.
    ASSERT_NE(newline, std::string::npos);
    const std::string text = r.out.substr(0, newline);
    const std::string blob = r.out.substr(newline + 1);
    // A 256-bit modulus lies between 2^255, about 5.8 x 10^76 with 77 digits, and 2^256, about 1.2
    // x 10^77 with 78.
    EXPECT_TRUE(text.size() == 77 || text.size() == 78) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // 224 hex digits and the line feed.
    ASSERT_EQ(blob.size(), 225u);
    EXPECT_EQ(blob.back(), '\n');
    // The first character that is no upper-case hex digit is the final line feed at 224, so all
    // before it are.
    EXPECT_EQ(blob.find_first_not_of("0123456789ABCDEF"), 224u);
}

} // namespace
} // namespace keyloom::cli::test
