#include "verify.h"

#include "batch_format.h"
#include "batch_gcd.h"
#include "folder_safety.h"
#include "hex_codec.h"
#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "secret_int.h"
#include "secure_memory.h"
#include "types.h"
#include "worker_pool.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace keyloom {

namespace fs = std::filesystem;

std::string_view check_name(Check check) noexcept
{
    switch (check) {
    case Check::unreadable: return "unreadable";
    case Check::header: return "header";
    case Check::line_end: return "line_end";
    case Check::line_count: return "line_count";
    case Check::no_devices: return "no_devices";
    case Check::form: return "form";
    case Check::identifier_mismatch: return "identifier_mismatch";
    case Check::public_key_mismatch: return "public_key_mismatch";
    case Check::key_size: return "key_size";
    case Check::modulus: return "modulus";
    case Check::factor_order: return "factor_order";
    case Check::not_prime: return "not_prime";
    case Check::crt: return "crt";
    case Check::duplicate_identifier: return "duplicate_identifier";
    case Check::duplicate_modulus: return "duplicate_modulus";
    case Check::shared_prime: return "shared_prime";
    case Check::foreign_owner: return "foreign_owner";
    case Check::open_mode: return "open_mode";
    case Check::leftover_temporary: return "leftover_temporary";
    }
    return "unknown";
}

namespace {

// GMP runs the Baillie-PSW test for any count up to 24 (no composite is
// known to pass it); each count above adds a Miller-Rabin round at +30% cost.
constexpr int kPrimeReps = 24;
// Lines checked together on the pool's threads, then reported in file order.
constexpr std::size_t kBlock = 8192;

using Prime = std::array<std::uint8_t, 16>;
struct Factors {
    Prime p;
    Prime q;
};

struct Location {
    std::uint32_t folder;
    std::uint64_t line;
};

// Reads one file a line at a time. A line may be at most `max_width`
// characters before its CR LF; a longer one is not read to its end, so a
// file of any size costs only the buffer.
class LineReader {
public:
    enum class Next { line, end, too_long, failed };

    LineReader() : buffer_(64 * 1024) {}
    ~LineReader() { secure_wipe(buffer_.data(), buffer_.size()); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Empty on success, otherwise the reason to report.
    std::string open(const fs::path& path);
    enum class End { crlf, lf, none };
    // `text` receives the line without its line end; `end` tells how it ended.
    Next next(std::string& text, End& end, std::size_t max_width);

private:
    bool fill();

    platform::FileHandle file_;
    std::uint64_t offset_ = 0;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
};

std::string LineReader::open(const fs::path& path)
{
    // Opened without blocking: a FIFO or device is refused, not waited on.
    const std::error_code ec = platform::open_for_reading(path, file_);
    if (ec == platform::FileError::not_regular || ec == std::errc::is_a_directory)
        return "not a regular file";
    if (ec)
        return "cannot read: " + ec.message();
    return {};
}

bool LineReader::fill()
{
    if (at_end_ || failed_)
        return false;
    std::size_t got = 0;
    if (platform::read_at(file_, offset_, std::as_writable_bytes(std::span(buffer_)), got)) {
        failed_ = true;
        return false;
    }
    offset_ += got;
    at_end_ = got < buffer_.size();
    pos_ = 0;
    end_ = got;
    return got > 0;
}

LineReader::Next LineReader::next(std::string& text, End& end, std::size_t max_width)
{
    text.clear();
    end = End::none;
    bool any = false;
    for (;;) {
        if (pos_ == end_ && !fill()) {
            if (failed_)
                return Next::failed;
            if (any && text.size() > max_width)
                return Next::too_long;
            return any ? Next::line : Next::end;
        }
        any = true;
        const char* start = buffer_.data() + pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : end_ - pos_;
        // One more for the CR that may come before the LF.
        if (text.size() + take > max_width + 1)
            return Next::too_long;
        text.append(start, take);
        pos_ += take;
        if (lf != nullptr) {
            ++pos_;
            end = !text.empty() && text.back() == '\r' ? End::crlf : End::lf;
            if (end == End::crlf)
                text.pop_back();
            else if (text.size() > max_width)
                return Next::too_long;
            return Next::line;
        }
    }
}

// The identifier field: 16 upper-case hex digits naming eight characters of
// the device alphabet, then TAB.
std::optional<std::uint64_t> parse_identifier(std::string_view field, std::string& why)
{
    if (field.size() != kIdFieldSize || field.back() != '\t') {
        why = "deviceId field is not 16 hex digits and a TAB";
        return std::nullopt;
    }
    std::array<std::uint8_t, kDeviceIdChars> chars{};
    if (!hex_decode_strict(field.substr(0, kIdDigits), chars, HexCase::upper)) {
        why = "deviceId field has a character that is not an upper-case hex digit";
        return std::nullopt;
    }
    for (std::uint8_t c : chars)
        if (c == 0 || kDeviceIdAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
            why = "deviceId does not encode eight characters of the identifier alphabet";
            return std::nullopt;
        }
    std::uint64_t id = 0;
    std::memcpy(&id, chars.data(), sizeof id);
    return id;
}

std::string identifier_text(std::uint64_t id)
{
    std::string text(kDeviceIdChars, '\0');
    std::memcpy(text.data(), &id, kDeviceIdChars);
    return text;
}

// What the checks of one line pair found; filled without shared state, so
// that devices can be checked in parallel and reported in file order.
struct DeviceResult {
    struct Problem {
        bool in_public_file;
        Check check;
        std::string message;
    };
    std::optional<std::uint64_t> private_id;
    std::vector<Problem> problems;
    // Set when N = P x Q holds, so that N takes part in the checks across keys.
    std::optional<Modulus> modulus;
    // P then Q, when both passed the primality test (key material).
    std::optional<Factors> factors;

    void add(bool in_public_file, Check check, std::string message)
    {
        problems.push_back({in_public_file, check, std::move(message)});
    }
};

std::span<const std::uint8_t> field_of(const KeyBlob& blob, BlobField field)
{
    return std::span(blob).subspan(field.offset, field.size);
}

// The arithmetic of one key; true when N = P x Q.
bool check_key(const KeyBlob& blob, DeviceResult& out)
{
    SecretInt n, p, q, dp, dq, qp, t, m;
    n.assign(field_of(blob, kBlobN));
    p.assign(field_of(blob, kBlobP));
    q.assign(field_of(blob, kBlobQ));
    dp.assign(field_of(blob, kBlobDP));
    dq.assign(field_of(blob, kBlobDQ));
    qp.assign(field_of(blob, kBlobQP));

    if (mpz_sizeinbase(n, 2) != kModulusBits) {
        out.add(false, Check::key_size, "N is not a 256-bit number");
        return false;
    }
    bool ok = true;
    if (mpz_sizeinbase(p, 2) != kPrimeBits || mpz_sizeinbase(q, 2) != kPrimeBits) {
        out.add(false, Check::key_size, "P or Q is not a 128-bit number");
        ok = false;
    }
    mpz_mul(t, p, q);
    const bool product = mpz_cmp(t, n) == 0;
    if (!product) {
        out.add(false, Check::modulus, "N is not P x Q");
        ok = false;
    }
    if (mpz_cmp(p, q) <= 0) {
        out.add(false, Check::factor_order, "P is not greater than Q");
        ok = false;
    }
    bool not_prime = false;
    if (mpz_probab_prime_p(p, kPrimeReps) == 0) {
        out.add(false, Check::not_prime, "P is not a probable prime");
        not_prime = true;
    }
    if (mpz_probab_prime_p(q, kPrimeReps) == 0) {
        out.add(false, Check::not_prime, "Q is not a probable prime");
        not_prime = true;
    }
    ok = ok && !not_prime;
    if (product && !not_prime) {
        Factors f{};
        std::copy_n(field_of(blob, kBlobP).begin(), 16, f.p.begin());
        std::copy_n(field_of(blob, kBlobQ).begin(), 16, f.q.begin());
        out.factors = f;
    }
    if (!ok)
        return product;

    // DP and DQ are e's inverses modulo P-1 and Q-1, QP is Q's inverse modulo P.
    const auto inverse_ok = [&](mpz_srcptr value, mpz_srcptr modulus, mpz_srcptr times) {
        if (mpz_cmp(value, modulus) >= 0)
            return false;
        mpz_mul(t, value, times);
        mpz_mod(t, t, modulus);
        return mpz_cmp_ui(t.get(), 1) == 0;
    };
    SecretInt e;
    mpz_set_ui(e, kPublicExponent);
    mpz_sub_ui(m, p, 1);
    if (!inverse_ok(dp, m, e))
        out.add(false, Check::crt, "DP is not 65537^-1 mod (P - 1)");
    mpz_sub_ui(m, q, 1);
    if (!inverse_ok(dq, m, e))
        out.add(false, Check::crt, "DQ is not 65537^-1 mod (Q - 1)");
    if (!inverse_ok(qp, p, q))
        out.add(false, Check::crt, "QP is not Q^-1 mod P");
    return true;
}

// One data line of privateKeys.csv: identifier field, comma, KeyBlob in hex.
// Returns N in decimal for the comparison with publicKeys.csv.
std::optional<std::string> check_private_line(std::string_view text, DeviceResult& out)
{
    std::string why;
    out.private_id = parse_identifier(text.substr(0, std::min(text.size(), kIdFieldSize)), why);
    if (!out.private_id) {
        out.add(false, Check::form, why);
        return std::nullopt;
    }
    if (text.size() != kPrivateLineSize || text[kIdFieldSize] != kCsvSeparator) {
        out.add(false, Check::form,
                "line has " + std::to_string(text.size()) + " characters, expected " + std::to_string(kPrivateLineSize) +
                    " (identifier, comma, 224 hex digits)");
        return std::nullopt;
    }
    KeyBlob blob{};
    WipeOnExit wipe(blob);
    if (!hex_decode_strict(text.substr(kIdFieldSize + 1), blob, HexCase::upper)) {
        out.add(false, Check::form, "privateKey field has a character that is not an upper-case hex digit");
        return std::nullopt;
    }

    Modulus n{};
    std::copy_n(blob.begin() + kBlobN.offset, n.size(), n.begin());
    if (check_key(blob, out))
        out.modulus = n;
    SecretInt modulus;
    modulus.assign(n);
    std::array<char, kModulusDigitsMax + 2> decimal{};
    if (mpz_sizeinbase(modulus, 10) > kModulusDigitsMax)
        return std::string(); // N's width is checked above; matches no public text
    mpz_get_str(decimal.data(), 10, modulus);
    return std::string(decimal.data());
}

// One data line of publicKeys.csv: identifier field, comma, decimal N, TAB.
std::optional<std::uint64_t> check_public_line(std::string_view text, DeviceResult& out, std::string_view& modulus_text)
{
    std::string why;
    const auto id = parse_identifier(text.substr(0, std::min(text.size(), kIdFieldSize)), why);
    if (!id) {
        out.add(true, Check::form, why);
        return std::nullopt;
    }
    if (text.size() < kIdFieldSize + 2 || text[kIdFieldSize] != kCsvSeparator || text.back() != '\t') {
        out.add(true, Check::form, "line is not identifier, comma, decimal modulus and a TAB");
        return std::nullopt;
    }
    modulus_text = text.substr(kIdFieldSize + 1, text.size() - kIdFieldSize - 2);
    const bool digits = std::all_of(modulus_text.begin(), modulus_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || modulus_text.size() < kModulusDigitsMin || modulus_text.size() > kModulusDigitsMax ||
        modulus_text.front() == '0') {
        out.add(true, Check::form, "secretKey field is not a decimal number of 77 or 78 digits");
        return std::nullopt;
    }
    return id;
}

// Both lines of one device; either may be missing when the files differ in length.
DeviceResult check_device(const std::string* private_line, const std::string* public_line)
{
    DeviceResult out;
    std::optional<std::string> decimal;
    if (private_line != nullptr)
        decimal = check_private_line(*private_line, out);
    std::optional<std::uint64_t> public_id;
    std::string_view public_modulus;
    if (public_line != nullptr)
        public_id = check_public_line(*public_line, out, public_modulus);
    if (!out.private_id || !public_id)
        return out;
    if (*out.private_id != *public_id)
        out.add(true, Check::identifier_mismatch,
                "identifier " + identifier_text(*public_id) + " differs from " + identifier_text(*out.private_id) +
                    " on the same line of privateKeys.csv");
    else if (decimal && public_modulus != *decimal)
        out.add(true, Check::public_key_mismatch, "public key is not the modulus N of the same line of privateKeys.csv");
    return out;
}

// One file of a folder while it is read: its reader, its name and where it is.
struct BatchFile {
    std::string name;
    std::size_t max_width;
    LineReader reader;
    std::uint64_t lines = 0; // lines read so far
    bool ended = false;      // no more lines
    bool stopped = false;    // a line too long or a read error ended it early
};

class Verifier {
public:
    Verifier(VerifyReport& report, const VerifyOptions& options) : report_(report), options_(options), pool_(options.threads) {}

    void folder(const fs::path& dir);
    void across_folders();

private:
    void add(const std::string& file, std::uint64_t line, Check check, std::string message);
    bool open(BatchFile& file);
    // Reads the next line into `text`; false at the end or when the file stopped.
    bool read_line(BatchFile& file, std::string& text);
    void remember_identifier(std::uint64_t id, std::uint64_t line);
    std::string where(const Location& at) const;
    void shared_primes_by_factors(const std::vector<std::size_t>& distinct);

    VerifyReport& report_;
    const VerifyOptions& options_;
    WorkerPool pool_;
    std::vector<std::string> private_files_; // by folder index
    std::uint32_t folder_index_ = 0;
    std::unordered_map<std::uint64_t, Location> identifiers_;
    std::vector<Modulus> moduli_;
    std::vector<Location> modulus_locations_;
    // The primes of each modulus, kept while every modulus has prime factors.
    std::vector<Factors> factors_;
    bool all_factored_ = true;
    struct WipeFactors {
        std::vector<Factors>& f;
        ~WipeFactors() { secure_wipe(f.data(), f.size() * sizeof(Factors)); }
    } wipe_factors_{factors_};
};

void Verifier::add(const std::string& file, std::uint64_t line, Check check, std::string message)
{
    ++report_.problems;
    if (report_.findings.size() < options_.max_findings)
        report_.findings.push_back({file, line, check, std::move(message)});
}

bool Verifier::open(BatchFile& file)
{
    const std::string why = file.reader.open(platform::path_from_text(file.name));
    if (why.empty())
        return true;
    add(file.name, 0, Check::unreadable, why);
    return false;
}

bool Verifier::read_line(BatchFile& file, std::string& text)
{
    if (file.ended)
        return false;
    LineReader::End end{};
    switch (file.reader.next(text, end, file.max_width)) {
    case LineReader::Next::line:
        break;
    case LineReader::Next::end:
        file.ended = true;
        return false;
    case LineReader::Next::too_long:
        add(file.name, file.lines + 1, Check::form,
            "line is longer than " + std::to_string(file.max_width) + " characters; the rest of the file is not read");
        file.ended = file.stopped = true;
        return false;
    case LineReader::Next::failed:
        add(file.name, file.lines + 1, Check::unreadable, "read error; the rest of the file is not read");
        file.ended = file.stopped = true;
        return false;
    }
    ++file.lines;
    if (end == LineReader::End::lf)
        add(file.name, file.lines, Check::line_end, "line does not end in CR LF");
    else if (end == LineReader::End::none)
        add(file.name, file.lines, Check::line_end, "last line has no CR LF (file cut off?)");
    return true;
}

void Verifier::remember_identifier(std::uint64_t id, std::uint64_t line)
{
    const auto [it, fresh] = identifiers_.try_emplace(id, Location{folder_index_, line});
    if (!fresh)
        add(private_files_[folder_index_], line, Check::duplicate_identifier,
            "identifier " + identifier_text(id) + " also on " + where(it->second));
}

std::string Verifier::where(const Location& at) const
{
    return private_files_[at.folder] + ":" + std::to_string(at.line);
}

void Verifier::folder(const fs::path& dir)
{
    folder_index_ = static_cast<std::uint32_t>(private_files_.size());
    BatchFile priv{platform::text_from_path(dir / kPrivateKeysFile), kPrivateLineSize, {}};
    BatchFile pub{platform::text_from_path(dir / kPublicKeysFile), kPublicLineMax, {}};
    private_files_.push_back(priv.name);
    report_.folders.push_back(platform::text_from_path(dir));
    for (auto& f : folder_safety_findings(dir, priv.name))
        add(f.file, 0, f.check, std::move(f.message));

    const bool have_private = open(priv);
    const bool have_public = open(pub);
    if (!have_private || !have_public)
        return;

    // A file whose header is wrong may not be a batch file at all: its
    // lines would only repeat the same complaint.
    std::string header;
    bool headers_ok = true;
    for (auto [file, expected] : {std::pair{&priv, kPrivateHeader}, std::pair{&pub, kPublicHeader}}) {
        if (!read_line(*file, header) || header != expected) {
            if (!file->stopped)
                add(file->name, 1, Check::header, "header is not \"" + std::string(expected) + "\"");
            headers_ok = false;
        }
    }
    if (!headers_ok)
        return;

    // Lines of a block; the private ones are key material, wiped when done.
    std::vector<std::string> private_lines(kBlock);
    std::vector<std::string> public_lines(kBlock);
    struct Wipe {
        std::vector<std::string>& lines;
        ~Wipe()
        {
            for (auto& l : lines)
                secure_wipe(l.data(), l.capacity());
        }
    } wipe{private_lines};
    for (auto& l : private_lines)
        l.reserve(kPrivateLineSize + 2); // grown once, so no copy is left behind in freed memory
    std::vector<DeviceResult> results;
    std::uint64_t first_line = 2;
    for (;;) {
        std::size_t private_count = 0;
        std::size_t public_count = 0;
        while (private_count < kBlock && read_line(priv, private_lines[private_count]))
            ++private_count;
        while (public_count < kBlock && read_line(pub, public_lines[public_count]))
            ++public_count;
        const std::size_t count = std::max(private_count, public_count);
        if (count == 0)
            break;
        results.assign(count, {});
        pool_.run(count, 64, [&](std::size_t k) {
            results[k] = check_device(k < private_count ? &private_lines[k] : nullptr,
                                      k < public_count ? &public_lines[k] : nullptr);
        });
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t number = first_line + k;
            DeviceResult& r = results[k];
            if (k < private_count)
                ++report_.devices;
            for (auto& problem : r.problems)
                add(problem.in_public_file ? pub.name : priv.name, number, problem.check, std::move(problem.message));
            if (r.private_id)
                remember_identifier(*r.private_id, number);
            if (r.modulus) {
                moduli_.push_back(*r.modulus);
                modulus_locations_.push_back({folder_index_, number});
                if (r.factors)
                    factors_.push_back(*r.factors);
                else
                    all_factored_ = false;
            }
        }
        for (auto& r : results)
            if (r.factors)
                secure_wipe(&*r.factors, sizeof(Factors));
        first_line += count;
    }
    if (priv.stopped || pub.stopped)
        return;

    if (priv.lines != pub.lines) {
        const auto devices = [](std::uint64_t lines) { return std::to_string(lines - 1); };
        const bool public_short = pub.lines < priv.lines;
        add(public_short ? pub.name : priv.name, std::min(priv.lines, pub.lines) + 1, Check::line_count,
            "privateKeys.csv has " + devices(priv.lines) + " devices, publicKeys.csv has " + devices(pub.lines));
    }
    if (priv.lines == 1)
        add(priv.name, 2, Check::no_devices, "no device after the header; a batch holds at least one");
}

void Verifier::across_folders()
{
    // Equal moduli first; the batch GCD then runs on distinct ones only.
    std::vector<std::size_t> order(moduli_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(moduli_[a], modulus_locations_[a].folder, modulus_locations_[a].line) <
               std::tie(moduli_[b], modulus_locations_[b].folder, modulus_locations_[b].line);
    });
    std::vector<std::size_t> distinct;
    distinct.reserve(order.size());
    std::vector<std::pair<Location, std::string>> duplicates;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && moduli_[order[k]] == moduli_[distinct.back()])
            duplicates.emplace_back(modulus_locations_[order[k]],
                                    "modulus also on " + where(modulus_locations_[distinct.back()]));
        else
            distinct.push_back(order[k]);
    }
    std::vector<std::size_t>().swap(order);
    std::sort(duplicates.begin(), duplicates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.folder, a.first.line) < std::tie(b.first.folder, b.first.line);
    });
    for (auto& [at, message] : duplicates)
        add(private_files_[at.folder], at.line, Check::duplicate_modulus, std::move(message));

    std::vector<Modulus> unique_moduli;
    unique_moduli.reserve(distinct.size());
    for (std::size_t index : distinct)
        unique_moduli.push_back(moduli_[index]);
    std::vector<Modulus>().swap(moduli_);
    if (all_factored_) {
        shared_primes_by_factors(distinct);
        return;
    }
    // Some factor is not prime: only the batch GCD sees what it shares.
    auto sharing = moduli_sharing_primes(unique_moduli, pool_);
    if (sharing.empty())
        return;

    // Name a partner for each: pairwise among the few flagged moduli. With a
    // great many (a broken random source) the pairs would cost too much.
    constexpr std::size_t kMaxPairwise = 2000;
    std::vector<std::pair<Location, std::string>> shared;
    std::vector<SecretInt> values(sharing.size());
    for (std::size_t k = 0; k < sharing.size(); ++k)
        values[k].assign(unique_moduli[sharing[k]]);
    SecretInt g;
    for (std::size_t k = 0; k < sharing.size(); ++k) {
        const Location at = modulus_locations_[distinct[sharing[k]]];
        std::string partner;
        for (std::size_t j = 0; j < sharing.size() && sharing.size() <= kMaxPairwise; ++j) {
            if (j == k)
                continue;
            mpz_gcd(g, values[k], values[j]);
            if (mpz_cmp_ui(g.get(), 1) != 0) {
                partner = where(modulus_locations_[distinct[sharing[j]]]);
                break;
            }
        }
        shared.emplace_back(at, partner.empty() ? "modulus shares a prime factor with another modulus"
                                                : "modulus shares a prime factor with the modulus on " + partner);
    }
    std::sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.folder, a.first.line) < std::tie(b.first.folder, b.first.line);
    });
    for (auto& [at, message] : shared)
        add(private_files_[at.folder], at.line, Check::shared_prime, std::move(message));
}

// Every modulus is the product of its two primes, so two distinct moduli
// share a prime exactly when the same prime appears in both: sorting the
// primes finds them, with the partner, and costs far less than a batch GCD.
void Verifier::shared_primes_by_factors(const std::vector<std::size_t>& distinct)
{
    struct Entry {
        Prime prime;
        std::uint32_t modulus; // index into `distinct`
    };
    std::vector<Entry> entries;
    entries.reserve(2 * distinct.size());
    struct Wipe {
        std::vector<Entry>& e;
        ~Wipe() { secure_wipe(e.data(), e.capacity() * sizeof(Entry)); }
    } wipe{entries};
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        entries.push_back({factors_[distinct[k]].p, static_cast<std::uint32_t>(k)});
        entries.push_back({factors_[distinct[k]].q, static_cast<std::uint32_t>(k)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.prime, a.modulus) < std::tie(b.prime, b.modulus);
    });
    // For each modulus sharing a prime, the first other modulus with that prime.
    std::unordered_map<std::uint32_t, std::uint32_t> partner;
    for (std::size_t first = 0; first < entries.size();) {
        std::size_t end = first + 1;
        while (end < entries.size() && entries[end].prime == entries[first].prime)
            ++end;
        for (std::size_t a = first; a < end && end - first > 1; ++a)
            for (std::size_t b = first; b < end; ++b)
                if (entries[b].modulus != entries[a].modulus) {
                    partner.try_emplace(entries[a].modulus, entries[b].modulus);
                    break;
                }
        first = end;
    }
    std::vector<std::pair<Location, std::string>> shared;
    for (const auto& [k, other] : partner)
        shared.emplace_back(modulus_locations_[distinct[k]],
                            "modulus shares a prime factor with the modulus on " +
                                where(modulus_locations_[distinct[other]]));
    std::sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.folder, a.first.line) < std::tie(b.first.folder, b.first.line);
    });
    for (auto& [at, message] : shared)
        add(private_files_[at.folder], at.line, Check::shared_prime, std::move(message));
}

} // namespace

VerifyReport verify_batches(std::span<const fs::path> folders, const VerifyOptions& options)
{
    VerifyReport report;
    Verifier verifier(report, options);
    for (const auto& dir : folders)
        verifier.folder(dir);
    verifier.across_folders();
    return report;
}

} // namespace keyloom
