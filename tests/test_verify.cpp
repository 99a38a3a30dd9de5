// Batch verification on folders with one fault planted in each: every
// fault is reported as the problem it is, on the file and line it is on.
#include "verify.h"

#include "batch.h"
#include "test_util.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>

namespace keyloom {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::crlf_lines;
using test::join_crlf;
using test::TempDir;
using test::write_bytes;

// Four sound devices, made once for the whole suite.
const TempDir& sound_batch()
{
    // Both statics are made on the first call, so key generation runs once and the folder lasts
    // until the process ends. The expectation below runs on each call, so a failed generation
    // shows in every test that asks for the batch. Tests work on copies and must not change this
    // folder.
    static const TempDir dir;
    static const bool made = generate_batch(dir / "b", 4).ok();
    EXPECT_TRUE(made);
    return dir;
}

// A batch folder as two vectors of lines without their CR LF.
struct Batch {
    std::vector<std::string> priv = crlf_lines(read_bytes(sound_batch() / "b" / "privateKeys.csv"));
    std::vector<std::string> pub = crlf_lines(read_bytes(sound_batch() / "b" / "publicKeys.csv"));
};

// Upper-case hex, padded with zeros on the left to exactly `digits` characters: 255 with 4 digits
// gives "00FF". The value must fit, because `digits - text.size()` is unsigned and would wrap
// around for a longer number.
std::string mpz_hex(mpz_srcptr v, std::size_t digits)
{
    // Two more than the digit count, as mpz_get_str asks for: room for a sign and the closing NUL.
    // The resize below cuts off what was not used.
    std::string text(mpz_sizeinbase(v, 16) + 2, '\0');
    mpz_get_str(text.data(), -16, v);
    text.resize(std::strlen(text.c_str()));
    return std::string(digits - text.size(), '0') + text;
}

std::string mpz_dec(mpz_srcptr v)
{
    // In base 10 the size can come out one too large, so the real length is taken from the NUL
    // after the conversion. Unlike the hex form, the result has no padding.
    std::string text(mpz_sizeinbase(v, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, v);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Device `index` (0-based) becomes a key that is sound on its own line, made
// of primes `p` and `q` given in hex.
void plant_key(Batch& batch, std::size_t index, const std::string& p_hex, const std::string& q_hex)
{
    mpz_t p, q, n, e, t, dp, dq, qp;
    mpz_inits(p, q, n, e, t, dp, dq, qp, nullptr);
    mpz_set_str(p, p_hex.c_str(), 16);
    mpz_set_str(q, q_hex.c_str(), 16);
    // P must be the greater factor, or the planted key would itself be reported for its factor
    // order. Callers can therefore pass the primes either way round.
    if (mpz_cmp(p, q) < 0)
        mpz_swap(p, q);
    mpz_mul(n, p, q);
    mpz_set_ui(e, 65537);
    // DP is the inverse of e modulo P - 1, DQ the inverse modulo Q - 1, and QP the inverse of Q
    // modulo P. They are computed after the swap, since each depends on which prime is P.
    mpz_sub_ui(t, p, 1);
    mpz_invert(dp, e, t);
    mpz_sub_ui(t, q, 1);
    mpz_invert(dq, e, t);
    mpz_invert(qp, q, p);
    // The first 18 characters hold the identifier field and what separates it from the key.
    // Keeping them leaves the two files in agreement on the identifier. The key then adds 64 + 5 x
    // 32 = 224 digits, for a line of 242.
    const std::string id = batch.priv[1 + index].substr(0, 18);
    batch.priv[1 + index] = id + mpz_hex(n, 64) + mpz_hex(p, 32) + mpz_hex(q, 32) + mpz_hex(dp, 32) + mpz_hex(dq, 32) +
                            mpz_hex(qp, 32);
    // The public file holds the same modulus in decimal, followed by a TAB, so it must be
    // rewritten together with the private line.
    batch.pub[1 + index] = id + mpz_dec(n) + "\t";
    mpz_clears(p, q, n, e, t, dp, dq, qp, nullptr);
}

// P follows the 64 digits of N, at characters 82 to 113 of the line, and Q follows P at 114 to
// 145. Both functions return copies, which stay valid when the line is changed afterwards.
std::string p_of(const Batch& b, std::size_t index) { return b.priv[1 + index].substr(18 + 64, 32); }
std::string q_of(const Batch& b, std::size_t index) { return b.priv[1 + index].substr(18 + 96, 32); }

// Device `index` gets P = 2^128 - 1 (composite, above every Q) and N = P x Q.
void plant_composite_p(Batch& batch, std::size_t index)
{
    mpz_t p, q, n;
    mpz_inits(p, q, n, nullptr);
    // 2^128 - 1 is 32 digits F, the greatest value the field can hold, and is divisible by 3. N is
    // recomputed in both files, so the product and the public key still agree and the fault is
    // left to the prime test.
    mpz_ui_pow_ui(p, 2, 128);
    mpz_sub_ui(p, p, 1);
    mpz_set_str(q, q_of(batch, index).c_str(), 16);
    mpz_mul(n, p, q);
    std::string& line = batch.priv[1 + index];
    // Keeps everything from Q onwards, so DP and QP still belong to the old P. Further findings on
    // this line do no harm, since the test looks for one particular finding.
    line = line.substr(0, 18) + mpz_hex(n, 64) + mpz_hex(p, 32) + line.substr(18 + 96);
    batch.pub[1 + index] = batch.pub[1 + index].substr(0, 18) + mpz_dec(n) + "\t";
    mpz_clears(p, q, n, nullptr);
}

// The result always differs from the old character and is a digit valid in both hex and decimal,
// so the line keeps its form and only its value becomes wrong.
void change_digit(std::string& line, std::size_t at) { line[at] = line[at] == '7' ? '8' : '7'; }

// Offsets of the blob's fields in a private line.
constexpr std::size_t kN = 18, kP = 18 + 64, kDP = 18 + 128, kDQ = 18 + 160, kQP = 18 + 192;

// One row of the table: a change to a sound batch and the finding it must cause. File, line, check
// and message must all match on the same finding.
struct BrokenFolder {
    // Also the name of the generated test, so it must be unique and use only letters, digits and
    // underscores.
    const char* title;
    std::function<void(Batch&)> plant;
    const char* file; // the file the problem is reported on
    int line;
    Check check;
    const char* message; // a part of the finding's message
};

class VerifyBrokenFolder : public ::testing::TestWithParam<BrokenFolder> {};

TEST_P(VerifyBrokenFolder, ReportsItsProblem)
{
    const auto& row = GetParam();
    TempDir tmp;
    Batch batch;
    // The fault goes in before the lines are joined and written, so the files carry proper CR LF
    // ends and differ from the sound batch only by what the row planted.
    row.plant(batch);
    fs::create_directory(tmp / "b");
    write_bytes(tmp / "b" / "privateKeys.csv", join_crlf(batch.priv));
    fs::permissions(tmp / "b" / "privateKeys.csv", fs::perms::owner_read | fs::perms::owner_write);
    write_bytes(tmp / "b" / "publicKeys.csv", join_crlf(batch.pub));

    const fs::path folders[] = {tmp / "b"};
    const auto report = verify_batches(folders);
    EXPECT_FALSE(report.ok());
    const std::string file = (tmp / "b" / row.file).string();
    // One fault can cause several findings, so the test asks that the expected one is among them
    // and not that it is alone. On failure, the text built below lists them all.
    bool found = false;
    for (const auto& f : report.findings)
        found |= f.file == file && f.line == static_cast<std::uint64_t>(row.line) && f.check == row.check &&
                 f.message.find(row.message) != std::string::npos;
    std::string all;
    for (const auto& f : report.findings)
        all += f.file + ":" + std::to_string(f.line) + " " + std::string(check_name(f.check)) + " " + f.message + "\n";
    EXPECT_TRUE(found) << all;
}

// Each row starts from its own fresh Batch, so rows do not affect one another and can run alone or
// in any order.
INSTANTIATE_TEST_SUITE_P(
    Verify, VerifyBrokenFolder,
    ::testing::Values(
        BrokenFolder{"private_header", [](Batch& b) { b.priv[0] = "deviceId,secretKey"; }, "privateKeys.csv", 1,
                     Check::header, "header is not \"deviceId,privateKey\""},
        BrokenFolder{"public_header", [](Batch& b) { b.pub[0] = "deviceId,publicKey"; }, "publicKeys.csv", 1,
                     Check::header, "header is not \"deviceId,secretKey\""},
        BrokenFolder{"key_field_one_digit_short", [](Batch& b) { b.priv[2].pop_back(); }, "privateKeys.csv", 3,
                     Check::form, "line has 241 characters, expected 242"},
        BrokenFolder{"identifier_field_without_tab", [](Batch& b) { b.priv[1][16] = ' '; }, "privateKeys.csv", 2,
                     Check::form, "16 hex digits and a TAB"},
        BrokenFolder{"modulus_two_digits_short", [](Batch& b) { b.pub[2].erase(20, 2); }, "publicKeys.csv", 3,
                     Check::form, "77 or 78 digits"},
        BrokenFolder{"mismatched_identifiers", [](Batch& b) { std::swap(b.pub[2], b.pub[3]); }, "publicKeys.csv", 3,
                     Check::identifier_mismatch, " differs from "},
        BrokenFolder{"changed_digit_in_p", [](Batch& b) { change_digit(b.priv[3], kP + 10); }, "privateKeys.csv", 4,
                     Check::modulus, "N is not P x Q"},
        BrokenFolder{"changed_digit_in_n", [](Batch& b) { change_digit(b.priv[1], kN + 40); }, "privateKeys.csv", 2,
                     Check::modulus, "N is not P x Q"},
        BrokenFolder{"composite_factor", [](Batch& b) { plant_composite_p(b, 1); }, "privateKeys.csv", 3,
                     Check::not_prime, "P is not a probable prime"},
        BrokenFolder{"dp_wrong", [](Batch& b) { change_digit(b.priv[2], kDP + 5); }, "privateKeys.csv", 3, Check::crt,
                     "DP is not"},
        BrokenFolder{"dq_wrong", [](Batch& b) { change_digit(b.priv[3], kDQ + 5); }, "privateKeys.csv", 4, Check::crt,
                     "DQ is not"},
        BrokenFolder{"qp_wrong", [](Batch& b) { change_digit(b.priv[4], kQP + 5); }, "privateKeys.csv", 5, Check::crt,
                     "QP is not"},
        // Inverses out of range, which a reduction would wrongly bring back.
        BrokenFolder{"qp_zero", [](Batch& b) { b.priv[4].replace(kQP, 32, std::string(32, '0')); }, "privateKeys.csv",
                     5, Check::crt, "QP is not"},
        BrokenFolder{"qp_equal_to_p", [](Batch& b) { b.priv[4].replace(kQP, 32, p_of(b, 3)); }, "privateKeys.csv", 5,
                     Check::crt, "QP is not"},
        BrokenFolder{"dp_equal_to_p", [](Batch& b) { b.priv[2].replace(kDP, 32, p_of(b, 1)); }, "privateKeys.csv", 3,
                     Check::crt, "DP is not"},
        BrokenFolder{"p_not_above_q",
                     [](Batch& b) {
                         // P must be copied out before Q is written over it. Swapping the factors
                         // leaves N = P x Q true, so the order of the factors is what is wrong
                         // here.
                         const std::string p = p_of(b, 2);
                         b.priv[3].replace(kP, 32, q_of(b, 2));
                         b.priv[3].replace(kP + 32, 32, p);
                     },
                     "privateKeys.csv", 4, Check::factor_order, "P is not greater than Q"},
        BrokenFolder{"public_key_not_n", [](Batch& b) { b.pub[3][30] = b.pub[3][30] == '1' ? '2' : '1'; },
                     "publicKeys.csv", 4, Check::public_key_mismatch, "not the modulus"},
        BrokenFolder{"public_key_above_256_bits",
                     [](Batch& b) { b.pub[3] = b.pub[3].substr(0, 18) + std::string(78, '9') + "\t"; }, "publicKeys.csv",
                     4, Check::public_key_mismatch, "not the modulus"},
        BrokenFolder{"duplicate_identifier",
                     [](Batch& b) {
                         b.priv[4].replace(0, 16, b.priv[2].substr(0, 16));
                         b.pub[4].replace(0, 16, b.pub[2].substr(0, 16));
                     },
                     "privateKeys.csv", 5, Check::duplicate_identifier, "privateKeys.csv:3"},
        BrokenFolder{"duplicate_modulus",
                     [](Batch& b) {
                         b.priv[4].replace(16, std::string::npos, b.priv[1].substr(16));
                         b.pub[4].replace(16, std::string::npos, b.pub[1].substr(16));
                     },
                     "privateKeys.csv", 5, Check::duplicate_modulus, "privateKeys.csv:2"},
        BrokenFolder{"two_moduli_share_a_prime", [](Batch& b) { plant_key(b, 3, p_of(b, 0), q_of(b, 2)); },
                     "privateKeys.csv", 5, Check::shared_prime, "shares a prime factor with the modulus on "},
        // A factor that is not prime leaves only the batch GCD to find what is shared.
        BrokenFolder{"shared_prime_beside_a_composite_factor",
                     [](Batch& b) {
                         // The composite P goes to device 1, while device 3 takes P from device 0
                         // and Q from device 2. The sources are untouched by the first call, so
                         // device 3 really shares a prime with each of them.
                         plant_composite_p(b, 1);
                         plant_key(b, 3, p_of(b, 0), q_of(b, 2));
                     },
                     "privateKeys.csv", 5, Check::shared_prime, "shares a prime factor with the modulus on "},
        BrokenFolder{"missing_public_line", [](Batch& b) { b.pub.pop_back(); }, "publicKeys.csv", 5, Check::line_count,
                     "privateKeys.csv has 4 devices, publicKeys.csv has 3"},
        BrokenFolder{"only_the_headers",
                     [](Batch& b) {
                         b.priv.resize(1);
                         b.pub.resize(1);
                     },
                     "privateKeys.csv", 2, Check::no_devices, "at least one"},
        BrokenFolder{"over_long_line", [](Batch& b) { b.priv[2] += std::string(5000, 'A'); }, "privateKeys.csv", 3,
                     Check::form, "longer than 242 characters"}),
    [](const auto& row) { return std::string(row.param.title); });

struct Lines {
    std::string priv;
    std::string pub;
};

// Builds the full text of both files for tests that write one of them unchanged beside a faulty
// partner.
Lines sound_lines()
{
    const Batch b;
    return {join_crlf(b.priv), join_crlf(b.pub)};
}

TEST(Verify, SoundBatchPasses)
{
    const fs::path folders[] = {sound_batch() / "b"};
    const auto report = verify_batches(folders);
    EXPECT_TRUE(report.ok()) << (report.findings.empty() ? "" : report.findings[0].message);
    EXPECT_EQ(report.devices, 4u);
}

TEST(Verify, DuplicatesAcrossFoldersAreFound)
{
    TempDir tmp;
    // Copying a folder with the default options takes the files directly inside it, which is all
    // that is needed here.
    fs::copy(sound_batch() / "b", tmp / "copy");
    const fs::path folders[] = {sound_batch() / "b", tmp / "copy"};
    const auto report = verify_batches(folders);
    EXPECT_EQ(report.devices, 8u);
    std::size_t ids = 0;
    std::size_t moduli = 0;
    for (const auto& f : report.findings) {
        // The folder given first counts as the original, so each finding must name the copy. All 4
        // devices appear twice, which makes 8 devices, 4 repeated identifiers and 4 repeated
        // moduli.
        EXPECT_EQ(f.file, (tmp / "copy" / "privateKeys.csv").string());
        ids += f.check == Check::duplicate_identifier;
        moduli += f.check == Check::duplicate_modulus;
    }
    EXPECT_EQ(ids, 4u);
    EXPECT_EQ(moduli, 4u);
}

// A block of lines is read while the one before it is checked; the findings
// still come as if one block were done after the other: a block's reading
// first, then its devices. The 4 sound devices repeat to fill two blocks
// (their repeats only add duplicate findings, left out here).
TEST(Verify, FindingsKeepTheirOrderAcrossBlocks)
{
    constexpr std::size_t kDevices = 8192 + 100;
    const Batch sound;
    std::vector<std::string> priv{sound.priv[0]};
    std::vector<std::string> pub{sound.pub[0]};
    for (std::size_t i = 0; i < kDevices; ++i) {
        // Device i lands on element i + 1 and file line i + 2. The strings are copies, so changing
        // one below leaves the other repeats of that device sound.
        priv.push_back(sound.priv[1 + i % 4]);
        pub.push_back(sound.pub[1 + i % 4]);
    }
    change_digit(priv[3], kDP + 5);    // line 4, first block
    change_digit(priv[8194], kDP + 5); // line 8195, second block
    std::string priv_text;
    for (std::size_t i = 0; i < priv.size(); ++i)
        priv_text += priv[i] + (i == 2 || i == 8195 ? "\n" : "\r\n"); // lines 3 and 8196 end in LF alone
    TempDir tmp;
    fs::create_directory(tmp / "b");
    write_bytes(tmp / "b" / "privateKeys.csv", priv_text);
    fs::permissions(tmp / "b" / "privateKeys.csv", fs::perms::owner_read | fs::perms::owner_write);
    write_bytes(tmp / "b" / "publicKeys.csv", join_crlf(pub));

    const fs::path folders[] = {tmp / "b"};
    VerifyOptions options;
    // The 8288 repeated devices can give two duplicate findings each, 16576 in all. The limit is
    // set far above that so the few findings of interest are not cut off.
    options.max_findings = 100000;
    const auto report = verify_batches(folders, options);
    EXPECT_EQ(report.devices, kDevices);
    std::vector<std::pair<std::uint64_t, Check>> seen;
    for (const auto& f : report.findings)
        if (f.check == Check::line_end || f.check == Check::crt)
            seen.emplace_back(f.line, f.check);
    const std::vector<std::pair<std::uint64_t, Check>> expected{
        {3, Check::line_end}, {4, Check::crt}, {8196, Check::line_end}, {8195, Check::crt}};
    EXPECT_EQ(seen, expected);
}

// What stands where a batch file should be: each is refused without being
// read, and without hanging on a FIFO that no one writes.
TEST(Verify, RefusesWhatIsNotARegularFile)
{
    TempDir tmp;
    const Lines sound = sound_lines();
    struct Case {
        const char* title;
        // Receives the path where the private file belongs and puts something else there, or
        // nothing at all for the missing file.
        std::function<void(const fs::path&)> make;
        const char* message;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"missing", [](const fs::path&) {}, "cannot read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const fs::path dir = tmp / c.title;
        fs::create_directory(dir);
        // The public file is sound, so the one finding can only come from what stands at the
        // private path.
        write_bytes(dir / "publicKeys.csv", sound.pub);
        c.make(dir / "privateKeys.csv");
        const fs::path folders[] = {dir};
        const auto report = verify_batches(folders);
        // Must be an ASSERT, since element 0 is read next. Exactly one finding also means that the
        // refused file brings no follow-up problems, such as a differing number of devices.
        ASSERT_EQ(report.findings.size(), 1u);
        EXPECT_EQ(report.findings[0].check, Check::unreadable);
        EXPECT_EQ(report.findings[0].file, (dir / "privateKeys.csv").string());
        EXPECT_NE(report.findings[0].message.find(c.message), std::string::npos) << report.findings[0].message;
    }
}

// A large file without line ends costs one bounded read, not its size in memory.
TEST(Verify, StopsAtTheFirstOverLongLine)
{
    TempDir tmp;
    fs::create_directory(tmp / "b");
    // 8 MiB of zeros with no line end, so the first line is far over the limit of 242 characters.
    write_bytes(tmp / "b" / "privateKeys.csv", std::string(8 << 20, '0'));
    fs::permissions(tmp / "b" / "privateKeys.csv", fs::perms::owner_read | fs::perms::owner_write);
    write_bytes(tmp / "b" / "publicKeys.csv", sound_lines().pub);
    const fs::path folders[] = {tmp / "b"};
    const auto report = verify_batches(folders);
    // One problem in total shows that checking ends at the long line: neither the missing devices
    // nor the sound public file beside it adds another.
    ASSERT_EQ(report.problems, 1u);
    EXPECT_EQ(report.findings[0].line, 1u);
    EXPECT_NE(report.findings[0].message.find("the rest of the file is not read"), std::string::npos);
}

} // namespace
} // namespace keyloom
