// keyloom verify through the real binary: a sound batch passes, and each
// fixture with one fault planted in it fails, naming the file and line.
#include "cli_runner.h"

#include "test_util.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <functional>

namespace keyloom::cli::test {
namespace {

namespace fs = std::filesystem;
using keyloom::test::read_bytes;
using keyloom::test::crlf_lines;
using keyloom::test::join_crlf;
using keyloom::test::TempDir;
using keyloom::test::write_bytes;

// data/good: four devices written by `keyloom batch`.
const fs::path kGood = fs::path(KEYLOOM_CLI_TEST_DATA) / "good";

// The checked-in sound batch with its private keys owner-only, as a batch
// writes them: a checkout gives them the umask's mode, which verify refuses.
const fs::path& good_batch()
{
    // Both statics are built once, on the first call, and dir must come first because the lambda
    // for copy uses it. The folder stays until the process ends, so tests share it and must not
    // change it; those that need a fault work on a Batch of their own.
    static const TempDir dir;
    static const fs::path copy = [] {
        // Without the recursive option, fs::copy takes the files directly inside the folder, which
        // is all a batch needs.
        fs::copy(kGood, dir / "good");
        fs::permissions(dir / "good" / "privateKeys.csv", fs::perms::owner_read | fs::perms::owner_write);
        return dir / "good";
    }();
    return copy;
}

// A batch folder as two vectors of lines without their CR LF.
struct Batch {
    // Element 0 is the header, so device d (0-based) is element 1 + d and stands on line d + 2 of
    // the file. Each Batch reads the files anew, so a planted fault stays within its test.
    std::vector<std::string> priv = crlf_lines(read_bytes(kGood / "privateKeys.csv"));
    std::vector<std::string> pub = crlf_lines(read_bytes(kGood / "publicKeys.csv"));
};

// Gives v as upper-case hex, padded with zeros on the left to exactly `digits` characters, since
// the fields of a private line are found by position. A 31-digit value asked for at 32 gets one
// leading 0. The value must fit: a longer one would make the unsigned subtraction wrap.
std::string mpz_hex(mpz_srcptr v, std::size_t digits)
{
    // GMP asks for two characters beyond mpz_sizeinbase, for a sign and the terminating NUL; the
    // resize below cuts the text back to what was written.
    std::string text(mpz_sizeinbase(v, 16) + 2, '\0');
    // The negative base selects upper-case digits, the only case verify accepts.
    mpz_get_str(text.data(), -16, v);
    text.resize(std::strlen(text.c_str()));
    return std::string(digits - text.size(), '0') + text;
}

std::string mpz_dec(mpz_srcptr v)
{
    // For base 10 mpz_sizeinbase may be one too large, so the real length is taken from the NUL
    // afterwards.
    std::string text(mpz_sizeinbase(v, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, v);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Rewrites device `index` (0-based) as a sound key made of the larger prime
// of device `a` and the smaller prime of device `b`: every check on its own
// line passes, only the batch GCD can see the shared prime.
void plant_shared_prime(Batch& batch, std::size_t index, std::size_t a, std::size_t b)
{
    mpz_t p, q, n, e, t, dp, dq, qp;
    mpz_inits(p, q, n, e, t, dp, dq, qp, nullptr);
    // After 18 leading characters a private line holds N in 64 hex digits, then P, Q, DP, DQ and
    // QP in 32 each. P therefore starts at 18 + 64 and Q at 18 + 96.
    mpz_set_str(p, batch.priv[1 + a].substr(18 + 64, 32).c_str(), 16);
    mpz_set_str(q, batch.priv[1 + b].substr(18 + 96, 32).c_str(), 16);
    // The primes come from two different devices, so their order is not given. P must be the
    // greater, or verify would report factor_order as well.
    if (mpz_cmp(p, q) < 0)
        mpz_swap(p, q);
    mpz_mul(n, p, q);
    mpz_set_ui(e, 65537);
    mpz_sub_ui(t, p, 1);
    // DP is the inverse of e modulo P - 1, DQ that modulo Q - 1, and QP the inverse of Q modulo P.
    // mpz_invert returns 0 when there is no inverse, and its result is then not usable.
    ASSERT_NE(mpz_invert(dp, e, t), 0);
    mpz_sub_ui(t, q, 1);
    ASSERT_NE(mpz_invert(dq, e, t), 0);
    ASSERT_NE(mpz_invert(qp, q, p), 0);
    // Two 128-bit primes can multiply to only 255 bits, for example when both are just above
    // 2^127. Such a modulus would not have the full key size, so the chosen devices must give 256.
    ASSERT_EQ(mpz_sizeinbase(n, 2), 256u);

    // The first 18 characters are kept, so the device stays the same in both files and only its
    // key changes.
    const std::string id = batch.priv[1 + index].substr(0, 18);
    batch.priv[1 + index] = id + mpz_hex(n, 64) + mpz_hex(p, 32) + mpz_hex(q, 32) + mpz_hex(dp, 32) + mpz_hex(dq, 32) +
                            mpz_hex(qp, 32);
    // The public line has to carry the new modulus too, or the fault would show up as
    // public_key_mismatch.
    batch.pub[1 + index] = id + mpz_dec(n) + "\t";
    mpz_clears(p, q, n, e, t, dp, dq, qp, nullptr);
}

// Device `index` gets P = 2^128 - 1 (composite, above every Q) and N = P x Q,
// so that only the primality test can object.
void plant_composite_p(Batch& batch, std::size_t index)
{
    mpz_t p, q, n;
    mpz_inits(p, q, n, nullptr);
    // 2^128 - 1 is 32 digits F in hex, so it fills the P field exactly; it is divisible by 3.
    mpz_ui_pow_ui(p, 2, 128);
    mpz_sub_ui(p, p, 1);
    mpz_set_str(q, batch.priv[1 + index].substr(18 + 96, 32).c_str(), 16);
    mpz_mul(n, p, q);
    std::string& line = batch.priv[1 + index];
    // Replaces N and P, the first 96 digits after the leading 18 characters, and carries the rest
    // over from the old line.
    line = line.substr(0, 18) + mpz_hex(n, 64) + mpz_hex(p, 32) + line.substr(18 + 96);
    batch.pub[1 + index] = batch.pub[1 + index].substr(0, 18) + mpz_dec(n) + "\t";
    mpz_clears(p, q, n, nullptr);
}

// Replaces one hex digit of a private line by a different one.
void change_digit(std::string& line, std::size_t at)
{
    // A fixed replacement would change nothing where that digit already stands; with two to choose
    // from, the result differs whatever was there. Both are valid hex digits, so the line keeps
    // its form and the fault is one of value.
    line[at] = line[at] == '7' ? '8' : '7';
}

// One row of the fault table: plant edits a fresh Batch in memory, and the other fields say where
// and how both reports must name the result.
struct FaultCase {
    const char* title;
    std::function<void(Batch&)> plant;
    std::string file;    // "privateKeys.csv" or "publicKeys.csv"
    int line;            // the line the report must name
    std::string message; // a text the finding must contain
    std::string check;   // its name in the JSON report
};

class VerifyFault : public ::testing::TestWithParam<FaultCase> {};

// Plants the fault, writes the two files into a new folder and runs verify twice, once for the
// text report and once for JSON. Both must exit 1 and name the same line.
TEST_P(VerifyFault, IsFoundAndNamed)
{
    TempDir tmp;
    Batch batch;
    GetParam().plant(batch);
    std::string priv = join_crlf(batch.priv);
    std::string pub = join_crlf(batch.pub);
    // This fault cannot be planted in the vectors, which hold lines without their ends, so the
    // joined text is cut instead.
    if (std::string(GetParam().title) == "truncated_line")
        priv.resize(priv.size() - 12); // cut inside the last line's key
    fs::create_directory(tmp / "b");
    write_bytes(tmp / "b" / "privateKeys.csv", priv);
    // Owner-only, as verify demands; otherwise the file's mode would be a second fault beside the
    // planted one.
    fs::permissions(tmp / "b" / "privateKeys.csv", fs::perms::owner_read | fs::perms::owner_write);
    write_bytes(tmp / "b" / "publicKeys.csv", pub);

    const auto r = run_cli({"verify", (tmp / "b").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, "verify found ")) << r.err;
    const std::string where = (tmp / "b" / GetParam().file).string() + ":" + std::to_string(GetParam().line) + ": ";
    const auto at = r.out.find(where);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Takes the rest of that one line, so the message must belong to this location and not to
    // another finding further down.
    const std::string finding = r.out.substr(at + where.size(), r.out.find('\n', at) - at - where.size());
    EXPECT_NE(finding.find(GetParam().message), std::string::npos) << finding;

    const auto json = run_cli({"verify", "--json", (tmp / "b").string()});
    EXPECT_EQ(json.status, 1);
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["ok"], false);
    // One fault may cause several findings, so it is enough that one of them has both the line and
    // the check name.
    bool found = false;
    for (const auto& f : report["findings"])
        found |= f["line"] == GetParam().line && f["check"] == GetParam().check;
    EXPECT_TRUE(found) << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, VerifyFault,
    ::testing::Values(
        FaultCase{"swapped_line", [](Batch& b) { std::swap(b.pub[2], b.pub[3]); }, "publicKeys.csv", 3,
                  " differs from ", "identifier_mismatch"},
        FaultCase{"wrong_digit_in_modulus", [](Batch& b) { change_digit(b.priv[2], 18 + 40); }, "privateKeys.csv", 3,
                  "N is not P x Q", "modulus"},
        FaultCase{"wrong_digit_in_qp", [](Batch& b) { change_digit(b.priv[4], 18 + 200); }, "privateKeys.csv", 5,
                  "QP is not", "crt"},
        FaultCase{"wrong_digit_in_dp", [](Batch& b) { change_digit(b.priv[2], 18 + 140); }, "privateKeys.csv", 3,
                  "DP is not", "crt"},
        FaultCase{"wrong_digit_in_public_key", [](Batch& b) { b.pub[3][30] = b.pub[3][30] == '1' ? '2' : '1'; },
                  "publicKeys.csv", 4, "not the modulus", "public_key_mismatch"},
        FaultCase{"duplicate_identifier",
                  [](Batch& b) {
                      b.priv[4].replace(0, 16, b.priv[2].substr(0, 16));
                      b.pub[4].replace(0, 16, b.pub[2].substr(0, 16));
                  },
                  "privateKeys.csv", 5, "privateKeys.csv:3", "duplicate_identifier"},
        FaultCase{"duplicate_modulus",
                  [](Batch& b) {
                      b.priv[4].replace(16, std::string::npos, b.priv[1].substr(16));
                      b.pub[4].replace(16, std::string::npos, b.pub[1].substr(16));
                  },
                  "privateKeys.csv", 5, "privateKeys.csv:2", "duplicate_modulus"},
        FaultCase{"shared_prime", [](Batch& b) { plant_shared_prime(b, 3, 0, 2); }, "privateKeys.csv", 5,
                  "shares a prime factor with the modulus on ", "shared_prime"},
        FaultCase{"factors_swapped",
                  [](Batch& b) {
                      // Saved first, because the next statement overwrites P with Q. The product
                      // stays the same, so N still matches.
                      const std::string p = b.priv[3].substr(18 + 64, 32);
                      b.priv[3].replace(18 + 64, 32, b.priv[3].substr(18 + 96, 32));
                      b.priv[3].replace(18 + 96, 32, p);
                  },
                  "privateKeys.csv", 4, "P is not greater than Q", "factor_order"},
        FaultCase{"composite_p", [](Batch& b) { plant_composite_p(b, 1); }, "privateKeys.csv", 3,
                  "P is not a probable prime", "not_prime"},
        FaultCase{"truncated_line", [](Batch&) {}, "privateKeys.csv", 5, "no CR LF", "line_end"},
        FaultCase{"missing_public_line", [](Batch& b) { b.pub.pop_back(); }, "publicKeys.csv", 5,
                  "privateKeys.csv has 4 devices, publicKeys.csv has 3", "line_count"},
        FaultCase{"wrong_header", [](Batch& b) { b.pub[0] = "deviceId,publicKey"; }, "publicKeys.csv", 1,
                  "header is not \"deviceId,secretKey\"", "header"},
        FaultCase{"lower_case_hex",
                  [](Batch& b) {
                      // The cast matters: std::tolower is undefined for a negative char.
                      for (auto& c : b.priv[2])
                          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                  },
                  "privateKeys.csv", 3, "not an upper-case hex digit", "form"},
        FaultCase{"identifier_outside_alphabet", [](Batch& b) { b.priv[3].replace(0, 2, "2D"); }, "privateKeys.csv", 4,
                  "identifier alphabet", "form"},
        FaultCase{"public_line_without_tab", [](Batch& b) { b.pub[2].pop_back(); }, "publicKeys.csv", 3,
                  "decimal modulus and a TAB", "form"},
        FaultCase{"bare_line_feed", [](Batch& b) { b.priv[1] += "\n" + b.priv[2]; b.priv.erase(b.priv.begin() + 2); },
                  "privateKeys.csv", 2, "does not end in CR LF", "line_end"}),
    [](const auto& row) { return std::string(row.param.title); });

TEST(CliVerify, SoundBatchPasses)
{
    const auto r = run_cli({"verify", good_batch().string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Only the two ends are compared, since what stands between them can differ from run to run.
    EXPECT_TRUE(r.out.starts_with("4 devices in 1 folder checked in ") && r.out.ends_with(": all checks passed\n"))
        << r.out;

    const auto json = run_cli({"verify", "--json", good_batch().string()});
    EXPECT_EQ(json.status, 0);
    const auto report = nlohmann::json::parse(json.out);
    EXPECT_EQ(report["ok"], true) << json.out;
    EXPECT_EQ(report["devices"], 4) << json.out;
    EXPECT_EQ(report["findings"], nlohmann::json::array()) << json.out;
}

// No permissions are set here, so the test also shows that batch itself writes files with a mode
// verify accepts.
TEST(CliVerify, FreshBatchPasses)
{
    TempDir tmp;
    ASSERT_EQ(run_cli({"batch", "-n", "64", "-o", (tmp / "b").string()}).status, 0);
    const auto r = run_cli({"verify", (tmp / "b").string()});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Under address-space limits from far too little to enough, on a batch
// whose composite prime sends verify down the batch-GCD path: the tool
// reports, or says "out of memory" and exits 1; it never dies by a signal.
TEST(CliVerify, OutOfMemoryIsAnErrorNeverACrash)
{
#if defined(KEYLOOM_SANITIZED)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    if (std::system("prlimit --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "prlimit (util-linux) is not installed";
    TempDir tmp;
    const fs::path dir = tmp / "b";
    CliRun make;
    make.args = {"batch", "-n", "10000", "-o", dir.string()};
    make.timeout_seconds = 600; // a second or two, but the machine may be shared
    ASSERT_EQ(run_cli(make).status, 0);
    Batch batch;
    batch.priv = crlf_lines(read_bytes(dir / "privateKeys.csv"));
    batch.pub = crlf_lines(read_bytes(dir / "publicKeys.csv"));
    plant_composite_p(batch, 7);
    write_bytes(dir / "privateKeys.csv", join_crlf(batch.priv));
    write_bytes(dir / "publicKeys.csv", join_crlf(batch.pub));

    bool reported = false;
    // The shift turns megabytes into the bytes prlimit expects: 30 << 20 is 31457280.
    for (const int megabytes : {30, 40, 60, 100, 140, 400}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const fs::path err = tmp / "err";
        const std::string command = "prlimit --as=" + std::to_string(megabytes << 20) + " " + cli_binary().string() +
                                    " verify " + dir.string() + " >/dev/null 2>" + err.string();
        const int raw = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(raw));
        const std::string said = read_bytes(err);
        EXPECT_EQ(WEXITSTATUS(raw), 1) << said; // the shell gives 128 + the signal of a crash
        // Compared as a whole, so a half-written message or a second line does not count as a
        // clean report of the failure.
        const bool out_of_memory = said == "keyloom: out of memory\n";
        const bool found = said.starts_with("keyloom: verify found ");
        EXPECT_TRUE(out_of_memory || found) << said;
        // Without this, running out of memory at every limit would pass, and the batch-GCD path
        // might never have run to its end.
        reported = reported || found;
    }
    EXPECT_TRUE(reported) << "no limit was high enough to finish";
}

TEST(CliVerify, SameBatchTwiceIsCaughtAcrossFolders)
{
    TempDir tmp;
    fs::copy(good_batch(), tmp / "copy");
    const auto r = run_cli({"verify", good_batch().string(), (tmp / "copy").string()});
    EXPECT_EQ(r.status, 1);
    const std::string copy = (tmp / "copy" / "privateKeys.csv").string();
    EXPECT_NE(r.out.find(copy + ":2: identifier "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(copy + ":5: modulus also on "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("8 devices in 2 folders"), std::string::npos) << r.out;
}

// Both names are expected, so a private file that cannot be read must not end the run before the
// public one is tried.
TEST(CliVerify, MissingFilesAreNamed)
{
    TempDir tmp;
    const auto r = run_cli({"verify", tmp.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find((tmp / "privateKeys.csv").string() + ": cannot read: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find((tmp / "publicKeys.csv").string() + ": cannot read: "), std::string::npos) << r.out;
}

// Looks for the P of every device, not just the altered one, in the JSON report. The loop starts
// at 1 to skip the header.
TEST(CliVerify, ReportNeverShowsPrivateKeyMaterial)
{
    TempDir tmp;
    Batch batch;
    change_digit(batch.priv[2], 18 + 40);
    fs::create_directory(tmp / "b");
    write_bytes(tmp / "b" / "privateKeys.csv", join_crlf(batch.priv));
    write_bytes(tmp / "b" / "publicKeys.csv", join_crlf(batch.pub));
    const auto r = run_cli({"verify", "--json", (tmp / "b").string()});
    for (std::size_t i = 1; i < batch.priv.size(); ++i)
        EXPECT_EQ(r.out.find(batch.priv[i].substr(18 + 64, 32)), std::string::npos) << "P of line " << i + 1;
}

} // namespace
} // namespace keyloom::cli::test

namespace keyloom::cli::test {
namespace {

TEST(CliVerify, ColourOnlyOnTerminalWithoutNoColor)
{
    CliRun run;
    run.args = {"verify", good_batch().string()};
    run.stdout_terminal = true;
    // Escape code 32 switches to green and 0 resets, so the colour ends with the phrase.
    EXPECT_NE(run_cli(run).out.find("\033[32mall checks passed\033[0m"), std::string::npos);
    // The same run, still on a terminal, so the missing escape codes can only be due to NO_COLOR.
    run.env = {"NO_COLOR=1"};
    const auto plain = run_cli(run);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find('\033'), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("all checks passed"), std::string::npos) << plain.out;
}

} // namespace
} // namespace keyloom::cli::test

namespace keyloom::cli::test {
namespace {

// Hostile folders: each ends with exit 1 and the reason on the file's line,
// never a hang on a FIFO or a read of /dev/zero until memory runs out.
TEST(CliVerify, HostileFoldersFailWithTheirReason)
{
    TempDir tmp;
    // make is a plain function pointer, so the lambdas below cannot capture anything and get the
    // folder as an argument.
    struct Case {
        const char* title;
        void (*make)(const fs::path& dir);
        const char* reason;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "privateKeys.csv").c_str(), 0600), 0); },
         "privateKeys.csv: not a regular file"},
        {"dev_zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "privateKeys.csv"); },
         "privateKeys.csv: not a regular file"},
        {"headers_only", [](const fs::path& d) { write_bytes(d / "privateKeys.csv", "deviceId,privateKey\r\n"); },
         "privateKeys.csv:2: no device after the header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const fs::path dir = tmp / c.title;
        fs::create_directory(dir);
        // A readable public file with a correct header goes in first, leaving the private file as
        // the one with the reason looked for.
        write_bytes(dir / "publicKeys.csv", "deviceId,secretKey\r\n");
        c.make(dir);
        const auto r = run_cli({"verify", dir.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    }
}

// Names are bytes; the JSON report stays valid JSON whatever they hold.
TEST(CliVerify, JsonReportReplacesBytesThatAreNotUtf8)
{
    TempDir tmp;
    // Neither 0xFF nor 0xFE can occur in UTF-8. Linux allows both in a file name, and the batch
    // itself is sound, hence status 0.
    const fs::path dir = tmp / "lot-\xff\xfe-7";
    fs::copy(good_batch(), dir);
    const auto r = run_cli({"verify", "--json", dir.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto report = nlohmann::json::parse(r.out); // throws on invalid UTF-8
    // Each bad byte becomes one U+FFFD, which is EF BF BD in UTF-8; two bytes give two of them,
    // and the rest of the name is kept.
    EXPECT_EQ(report["folders"][0], (tmp / "lot-\xEF\xBF\xBD\xEF\xBF\xBD-7").string());
}

} // namespace
} // namespace keyloom::cli::test
