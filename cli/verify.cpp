/*
 * Checks batches of generated RSA keys, reporting problems as findings with a file and line. For
 * each folder it reads the private and public CSV files, splits them into lines, and checks line
 * pairs in parallel; the workers fill separate results, which one thread then adds to the report
 * in file order. That serial step also records identifiers and moduli, which pile up over all
 * folders. Once the last folder is read, the moduli are compared with each other for repeats and,
 * through a product tree and greatest common divisors, for shared prime factors. Private key text
 * and the secret numbers taken from it are wiped after use.
 */
#include "verify.h"

#include "batch.h"
#include "platform/file_append.h"
#include "secure_memory.h"
#include "types.h"

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

namespace keyloom::cli {

namespace fs = std::filesystem;

// The views point at string literals, so they stay valid for the life of the program. A value
// outside the listed cases falls out of the switch and gives "unknown".
std::string_view check_name(Check check) noexcept
{
    switch (check) {
    case Check::unreadable: return "unreadable";
    case Check::header: return "header";
    case Check::line_end: return "line_end";
    case Check::line_count: return "line_count";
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
    }
    return "unknown";
}

namespace {

constexpr std::string_view kPrivateHeader = "deviceId,privateKey";
constexpr std::string_view kPublicHeader = "deviceId,secretKey";
constexpr std::string_view kDeviceIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kIdDigits = 16;
constexpr std::size_t kBlobDigits = 2 * kKeyBlobSize;
// The key blob holds N, P, Q, DP, DQ and QP but no public exponent, so DP and DQ are tested
// against this fixed value.
constexpr unsigned long kExponent = 65537;
// GMP runs the Baillie-PSW test for any count up to 24 (no composite is
// known to pass it); each count above adds a Miller-Rabin round at +30% cost.
constexpr int kPrimeReps = 24;

using Modulus = std::array<std::uint8_t, 32>;

// mpz_t with one exit path; `secret` values have their limbs wiped first.
class Mpz {
public:
    explicit Mpz(bool secret = false) : secret_(secret) { mpz_init(v_); }
    ~Mpz()
    {
        // The whole allocation is wiped, not just the limbs in use, because a value that shrank
        // leaves old limbs behind. An allocation of 0 means there is no limb storage to wipe. This
        // must come before mpz_clear, which gives the memory back.
        if (secret_ && v_->_mp_alloc > 0)
            secure_wipe(v_->_mp_d, static_cast<std::size_t>(v_->_mp_alloc) * sizeof(mp_limb_t));
        mpz_clear(v_);
    }
    Mpz(const Mpz&) = delete;
    Mpz& operator=(const Mpz&) = delete;
    // The new value is initialised and then swapped, so the source is left holding a valid zero
    // that its destructor can clear. Copying is deleted, so vectors of Mpz depend on this move.
    Mpz(Mpz&& other) noexcept : secret_(other.secret_)
    {
        mpz_init(v_);
        mpz_swap(v_, other.v_);
    }
    Mpz& operator=(Mpz&& other) noexcept
    {
        mpz_swap(v_, other.v_);
        return *this;
    }
    mpz_ptr get() noexcept { return v_; }
    mpz_srcptr get() const noexcept { return v_; }
    // Reads the bytes as one unsigned number, most significant byte first: 01 02 gives 258.
    // Leading zero bytes are accepted and simply make the number smaller, which is why check_key
    // tests bit lengths separately.
    void import(const std::uint8_t* bytes, std::size_t size) { mpz_import(v_, size, 1, 1, 1, 0, bytes); }

private:
    mpz_t v_;
    bool secret_;
};

struct Location {
    std::uint32_t folder;
    std::uint64_t line;
};

int hex_digit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // the files carry upper-case digits only
}

// Writes text.size() / 2 bytes, so out must have that much room; an odd last character would be
// ignored, and callers fix the length beforehand. On false, the bytes before the bad pair have
// already been written. "4B" gives 4 * 16 + 11 = 75.
bool decode_upper_hex(std::string_view text, std::uint8_t* out) noexcept
{
    for (std::size_t i = 0; i < text.size() / 2; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

// The text is a view into the file's data, so that string must stay alive and unchanged while its
// lines are in use.
struct Line {
    std::string_view text;
    bool crlf;
};

// Splits at LF; a line's CR before the LF is taken off and noted. A last
// line without LF is kept (a cut-off file) and marked as not ending in CR LF.
std::vector<Line> split_lines(std::string_view data)
{
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t lf = data.find('\n', pos);
        // "a\r\nb" gives "a" with crlf true and "b" with crlf false. A file that ends in LF gets
        // no extra empty line, because pos then equals the size and the loop ends; empty data
        // gives no lines at all.
        if (lf == std::string_view::npos) {
            lines.push_back({data.substr(pos), false});
            break;
        }
        std::string_view text = data.substr(pos, lf - pos);
        const bool crlf = !text.empty() && text.back() == '\r';
        if (crlf)
            text.remove_suffix(1);
        lines.push_back({text, crlf});
        pos = lf + 1;
    }
    return lines;
}

// The identifier field: 16 upper-case hex digits naming eight characters of
// the device alphabet, then TAB.
std::optional<std::uint64_t> parse_identifier(std::string_view field, std::string& why)
{
    if (field.size() != kIdDigits + 1 || field.back() != '\t') {
        why = "deviceId field is not 16 hex digits and a TAB";
        return std::nullopt;
    }
    std::array<std::uint8_t, 8> chars{};
    if (!decode_upper_hex(field.substr(0, kIdDigits), chars.data())) {
        why = "deviceId field has a character that is not an upper-case hex digit";
        return std::nullopt;
    }
    for (std::uint8_t c : chars)
        if (c == 0 || kDeviceIdAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
            why = "deviceId does not encode eight characters of the identifier alphabet";
            return std::nullopt;
        }
    // The eight characters are packed into an integer in memory order, which makes a cheap map
    // key. The number itself depends on the machine's byte order, so it should be turned back into
    // text only through identifier_text, which copies the same way.
    std::uint64_t id = 0;
    std::memcpy(&id, chars.data(), sizeof id);
    return id;
}

std::string identifier_text(std::uint64_t id)
{
    std::string text(8, '\0');
    std::memcpy(text.data(), &id, 8);
    return text;
}

// Runs body(i) for i in [0, count) on the machine's cores. The checks of
// one device and the nodes of one tree level are independent of each other.
// `grain` indexes are taken at a time; 0 spreads them evenly over the threads.
template <class Body>
void parallel_for(std::size_t count, std::size_t grain, Body&& body)
{
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1. The
    // count includes the calling thread and stops at 8.
    const std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
    // About 16 chunks per thread, so that a slow chunk does not leave the other threads idle for
    // long. With 8 threads and 10000 indexes a chunk is 10000 / 128 = 78; small counts are raised
    // to 1.
    if (grain == 0)
        grain = std::max<std::size_t>(1, count / (threads * 16));
    // Work that fits in one chunk runs on the calling thread, which spares starting threads for
    // the top levels of a tree.
    if (threads == 1 || count <= grain) {
        for (std::size_t i = 0; i < count; ++i)
            body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto worker = [&] {
        try {
            for (;;) {
                // The atomic add hands each chunk to one worker, so body never runs twice for an
                // index. The counter may run past count, which just tells the worker to stop.
                const std::size_t first = next.fetch_add(grain);
                if (first >= count)
                    return;
                for (std::size_t i = first; i < std::min(count, first + grain); ++i)
                    body(i);
            }
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is kept for
            // the caller. If several workers fail, the last one stored wins. Setting next to count
            // stops new chunks from being taken, while chunks already started run on.
            const std::lock_guard guard(failure_lock);
            failure = std::current_exception();
            next = count;
        }
    };
    {
        // The calling thread works as well, so the pool has threads - 1 members. Leaving this
        // block joins them, and that is what allows failure to be read below without the lock and
        // keeps the captured locals alive long enough.
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t)
            pool.emplace_back(worker);
        worker();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// What the checks of one line pair found; filled without shared state, so
// that devices can be checked in parallel and reported in file order.
struct DeviceResult {
    // The file is noted as a flag because the line checks do not know paths or line numbers;
    // Verifier::folder adds both when it reports.
    struct Problem {
        bool in_public_file;
        Check check;
        std::string message;
    };
    // Set as soon as the identifier field parses, even when the rest of the line is bad, so such a
    // line still takes part in the duplicate identifier check.
    std::optional<std::uint64_t> private_id;
    std::vector<Problem> problems;
    // Set when N = P x Q holds, so that N takes part in the checks across keys.
    std::optional<Modulus> modulus;

    void add(bool in_public_file, Check check, std::string message)
    {
        problems.push_back({in_public_file, check, std::move(message)});
    }
};

// The arithmetic of one key; true when N = P x Q.
bool check_key(const KeyBlob& blob, DeviceResult& out)
{
    // The blob is N in 32 bytes followed by P, Q, DP, DQ and QP in 16 bytes each, 112 in total. N
    // is public and is not wiped; t and m are scratch values that hold products and P - 1 or Q -
    // 1, so they count as secret.
    Mpz n, p(true), q(true), dp(true), dq(true), qp(true), t(true), m(true);
    n.import(blob.data(), 32);
    p.import(blob.data() + 32, 16);
    q.import(blob.data() + 48, 16);
    dp.import(blob.data() + 64, 16);
    dq.import(blob.data() + 80, 16);
    qp.import(blob.data() + 96, 16);

    // Returning false here also keeps a short or zero N out of the checks across keys, where
    // moduli serve as divisors.
    if (mpz_sizeinbase(n.get(), 2) != 256) {
        out.add(false, Check::key_size, "N is not a 256-bit number");
        return false;
    }
    bool ok = true;
    if (mpz_sizeinbase(p.get(), 2) != 128 || mpz_sizeinbase(q.get(), 2) != 128) {
        out.add(false, Check::key_size, "P or Q is not a 128-bit number");
        ok = false;
    }
    mpz_mul(t.get(), p.get(), q.get());
    const bool product = mpz_cmp(t.get(), n.get()) == 0;
    if (!product) {
        out.add(false, Check::modulus, "N is not P x Q");
        ok = false;
    }
    // Equal factors are refused too, as the comparison must be strictly greater.
    if (mpz_cmp(p.get(), q.get()) <= 0) {
        out.add(false, Check::factor_order, "P is not greater than Q");
        ok = false;
    }
    if (mpz_probab_prime_p(p.get(), kPrimeReps) == 0) {
        out.add(false, Check::not_prime, "P is not a probable prime");
        ok = false;
    }
    if (mpz_probab_prime_p(q.get(), kPrimeReps) == 0) {
        out.add(false, Check::not_prime, "Q is not a probable prime");
        ok = false;
    }
    // The tests above gather all their findings before stopping here, but the CRT values mean
    // little with wrong factors. The product result is still returned: a key whose P is composite,
    // for example, can have N = P x Q, and its N is then compared with other keys.
    if (!ok)
        return product;

    // DP and DQ are e's inverses modulo P-1 and Q-1, QP is Q's inverse modulo P.
    const auto inverse_ok = [&](const Mpz& value, mpz_srcptr modulus, mpz_srcptr times) {
        // The range test comes first because a value that is too large can still satisfy the
        // equation. For modulus 10 and times 3, both 7 and 17 leave remainder 1 (21 and 51), but
        // only 7 is the reduced inverse.
        if (mpz_cmp(value.get(), modulus) >= 0)
            return false;
        mpz_mul(t.get(), value.get(), times);
        mpz_mod(t.get(), t.get(), modulus);
        return mpz_cmp_ui(t.get(), 1) == 0;
    };
    Mpz e;
    mpz_set_ui(e.get(), kExponent);
    mpz_sub_ui(m.get(), p.get(), 1);
    if (!inverse_ok(dp, m.get(), e.get()))
        out.add(false, Check::crt, "DP is not 65537^-1 mod (P - 1)");
    mpz_sub_ui(m.get(), q.get(), 1);
    if (!inverse_ok(dq, m.get(), e.get()))
        out.add(false, Check::crt, "DQ is not 65537^-1 mod (Q - 1)");
    if (!inverse_ok(qp, p.get(), q.get()))
        out.add(false, Check::crt, "QP is not Q^-1 mod P");
    return true;
}

// One data line of privateKeys.csv: identifier field, comma, KeyBlob in hex.
// Returns N in decimal for the comparison with publicKeys.csv.
std::optional<std::string> check_private_line(std::string_view text, DeviceResult& out)
{
    std::string why;
    // Taking at most 17 characters keeps substr in range on a short line, which parse_identifier
    // then refuses by its length.
    out.private_id = parse_identifier(text.substr(0, std::min(text.size(), kIdDigits + 1)), why);
    if (!out.private_id) {
        out.add(false, Check::form, why);
        return std::nullopt;
    }
    // The exact length is 16 + 1 + 1 + 224 = 242: digits, TAB, comma and blob. Testing it first
    // makes index 17 valid and guarantees that the decode below fills the blob without overrunning
    // it.
    if (text.size() != kIdDigits + 2 + kBlobDigits || text[kIdDigits + 1] != ',') {
        out.add(false, Check::form,
                "line has " + std::to_string(text.size()) + " characters, expected " +
                    std::to_string(kIdDigits + 2 + kBlobDigits) + " (identifier, comma, 224 hex digits)");
        return std::nullopt;
    }
    KeyBlob blob{};
    WipeOnExit wipe(blob);
    if (!decode_upper_hex(text.substr(kIdDigits + 2), blob.data())) {
        out.add(false, Check::form, "privateKey field has a character that is not an upper-case hex digit");
        return std::nullopt;
    }

    // N is copied out because the blob is wiped on return. The decimal text is made even when
    // check_key finds faults, so the public file is still compared with the N that the private
    // file holds.
    Modulus n{};
    std::copy_n(blob.begin(), n.size(), n.begin());
    if (check_key(blob, out))
        out.modulus = n;
    Mpz modulus;
    modulus.import(n.data(), n.size());
    // mpz_get_str needs room for the digits, a possible sign and a NUL. mpz_sizeinbase may be one
    // too high for base 10, so the real length is taken from the NUL afterwards.
    std::string decimal(mpz_sizeinbase(modulus.get(), 10) + 2, '\0');
    mpz_get_str(decimal.data(), 10, modulus.get());
    decimal.resize(std::strlen(decimal.c_str()));
    return decimal;
}

// One data line of publicKeys.csv: identifier field, comma, decimal N, TAB.
std::optional<std::uint64_t> check_public_line(std::string_view text, DeviceResult& out, std::string_view& modulus_text)
{
    std::string why;
    const auto id = parse_identifier(text.substr(0, std::min(text.size(), kIdDigits + 1)), why);
    if (!id) {
        out.add(true, Check::form, why);
        return std::nullopt;
    }
    // At least 19 characters are needed for 16 digits, TAB, comma and the closing TAB. This makes
    // index 17 valid and keeps the subtraction of 19 below from wrapping around.
    if (text.size() < kIdDigits + 3 || text[kIdDigits + 1] != ',' || text.back() != '\t') {
        out.add(true, Check::form, "line is not identifier, comma, decimal modulus and a TAB");
        return std::nullopt;
    }
    modulus_text = text.substr(kIdDigits + 2, text.size() - kIdDigits - 3);
    const bool digits = std::all_of(modulus_text.begin(), modulus_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A number with its top bit at position 255 lies between 2^255, which has 77 digits, and 2^256
    // - 1, which has 78. A leading zero is refused because the later comparison is of text, not of
    // value. The length tests come before front(), which needs a non-empty view.
    if (!digits || modulus_text.size() < 77 || modulus_text.size() > 78 || modulus_text.front() == '0') {
        out.add(true, Check::form, "secretKey field is not a decimal number of 77 or 78 digits");
        return std::nullopt;
    }
    return id;
}

// Both lines of one device; either may be missing when the files differ in length.
DeviceResult check_device(const Line* private_line, const Line* public_line)
{
    DeviceResult out;
    std::optional<std::string> decimal;
    if (private_line != nullptr)
        decimal = check_private_line(private_line->text, out);
    std::optional<std::uint64_t> public_id;
    std::string_view public_modulus;
    if (public_line != nullptr)
        public_id = check_public_line(public_line->text, out, public_modulus);
    // A missing line adds no problem here, since Verifier::folder reports the difference in length
    // once for the whole file. Without both identifiers there is no pair to compare.
    if (!out.private_id || !public_id)
        return out;
    // When the identifiers differ, the moduli are not compared: a shifted line would otherwise be
    // reported twice for one cause. The moduli are also skipped when the private line gave no
    // decimal text.
    if (*out.private_id != *public_id)
        out.add(true, Check::identifier_mismatch,
                "identifier " + identifier_text(*public_id) + " differs from " + identifier_text(*out.private_id) +
                    " on the same line of privateKeys.csv");
    else if (decimal && public_modulus != *decimal)
        out.add(true, Check::public_key_mismatch, "public key is not the modulus N of the same line of privateKeys.csv");
    return out;
}

// Collects state over several folders, so folder() must be called for all of them before
// across_folders(). Its members are not locked; the parallel parts must not touch them. The report
// and options are held by reference and must outlive it.
class Verifier {
public:
    Verifier(VerifyReport& report, const VerifyOptions& options) : report_(report), options_(options) {}

    void folder(const fs::path& dir);
    void across_folders();

private:
    void add(const std::string& file, std::uint64_t line, Check check, std::string message);
    bool read(const fs::path& path, std::string& data);
    bool header(const std::string& file, const std::vector<Line>& lines, std::string_view expected);
    void line_ends(const std::string& file, const std::vector<Line>& lines);
    void remember_identifier(std::uint64_t id, std::uint64_t line);
    std::string where(const Location& at) const;

    VerifyReport& report_;
    const VerifyOptions& options_;
    std::vector<std::string> private_files_; // by folder index
    std::uint32_t folder_index_ = 0;
    // Maps each identifier to the first place it was seen, in any folder.
    std::unordered_map<std::uint64_t, Location> identifiers_;
    // moduli_ and modulus_locations_ run in parallel: entry i of one belongs to entry i of the
    // other, so they must grow together.
    std::vector<Modulus> moduli_;
    std::vector<Location> modulus_locations_;
};

void Verifier::add(const std::string& file, std::uint64_t line, Check check, std::string message)
{
    // Problems are counted without limit while stored findings stop at max_findings, so the count
    // can be larger than the list.
    ++report_.problems;
    if (report_.findings.size() < options_.max_findings)
        report_.findings.push_back({file, line, check, std::move(message)});
}

bool Verifier::read(const fs::path& path, std::string& data)
{
    if (auto ec = platform::read_file(path, data)) {
        add(path.string(), 0, Check::unreadable, "cannot read: " + ec.message());
        return false;
    }
    return true;
}

bool Verifier::header(const std::string& file, const std::vector<Line>& lines, std::string_view expected)
{
    // The comparison is made after CR was taken off, so a header with a wrong line end passes here
    // and is reported by line_ends instead. An empty file has no lines and fails.
    if (!lines.empty() && lines[0].text == expected)
        return true;
    add(file, 1, Check::header, "header is not \"" + std::string(expected) + "\"");
    return false;
}

void Verifier::line_ends(const std::string& file, const std::vector<Line>& lines)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!lines[i].crlf)
            add(file, i + 1, Check::line_end,
                i + 1 == lines.size() ? "last line has no CR LF (file cut off?)" : "line does not end in CR LF");
}

void Verifier::remember_identifier(std::uint64_t id, std::uint64_t line)
{
    // try_emplace keeps the existing entry, so a third occurrence also names the first one, not
    // the second.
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
    // The index is taken before the path is added, so it points at this folder's entry. The entry
    // is made before reading, which keeps index and path matched even when the files turn out to
    // be unreadable.
    folder_index_ = static_cast<std::uint32_t>(private_files_.size());
    const std::string private_file = (dir / kPrivateKeysFile).string();
    const std::string public_file = (dir / kPublicKeysFile).string();
    private_files_.push_back(private_file);
    report_.folders.push_back(dir.string());

    std::string private_data;
    std::string public_data;
    // The private file's text is key material: wiped however this returns.
    struct Wipe {
        std::string& s;
        ~Wipe() { secure_wipe(s.data(), s.size()); }
    } wipe{private_data};
    // Both files are read before giving up, so that two unreadable files give two findings.
    const bool have_private = read(private_file, private_data);
    const bool have_public = read(public_file, public_data);
    if (!have_private || !have_public)
        return;

    const auto private_lines = split_lines(private_data);
    const auto public_lines = split_lines(public_data);
    const bool private_header = header(private_file, private_lines, kPrivateHeader);
    const bool public_header = header(public_file, public_lines, kPublicHeader);
    line_ends(private_file, private_lines);
    line_ends(public_file, public_lines);

    // A file whose header is wrong may not be a batch file at all: its
    // lines would only repeat the same complaint.
    if (!private_header || !public_header)
        return;
    if (private_lines.size() != public_lines.size()) {
        const auto devices = [](std::size_t lines) { return std::to_string(lines - 1); };
        const bool public_short = public_lines.size() < private_lines.size();
        add(public_short ? public_file : private_file, std::min(private_lines.size(), public_lines.size()) + 1,
            Check::line_count,
            "privateKeys.csv has " + devices(private_lines.size()) + " devices, publicKeys.csv has " +
                devices(public_lines.size()));
    }

    // Checked in parallel a block at a time, reported in file order.
    constexpr std::size_t kBlock = 8192;
    const std::size_t devices = std::max(private_lines.size(), public_lines.size()) - 1;
    std::vector<DeviceResult> results;
    // Working in blocks limits how many results are held at once. Each worker writes only its own
    // slot results[k], so no lock is needed; assign clears the slots left from the previous block.
    for (std::size_t first = 0; first < devices; first += kBlock) {
        const std::size_t count = std::min(kBlock, devices - first);
        results.assign(count, {});
        parallel_for(count, 64, [&](std::size_t k) {
            const std::size_t i = first + k + 1;
            results[k] = check_device(i < private_lines.size() ? &private_lines[i] : nullptr,
                                      i < public_lines.size() ? &public_lines[i] : nullptr);
        });
        for (std::size_t k = 0; k < count; ++k) {
            // Index 0 is the header and line numbers start at 1, so slot k of the first block is
            // index k + 1 and line k + 2. The longer file sets the loop's length, hence the test
            // that the private file has this line before a device is counted.
            const std::uint64_t number = first + k + 2;
            DeviceResult& r = results[k];
            if (number <= private_lines.size())
                ++report_.devices;
            for (auto& problem : r.problems)
                add(problem.in_public_file ? public_file : private_file, number, problem.check, std::move(problem.message));
            if (r.private_id)
                remember_identifier(*r.private_id, number);
            if (r.modulus) {
                moduli_.push_back(*r.modulus);
                modulus_locations_.push_back({folder_index_, number});
            }
        }
    }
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
    // The list is in order of modulus here; sorting by place brings the findings back to reading
    // order.
    std::sort(duplicates.begin(), duplicates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.folder, a.first.line) < std::tie(b.first.folder, b.first.line);
    });
    for (auto& [at, message] : duplicates)
        add(private_files_[at.folder], at.line, Check::duplicate_modulus, std::move(message));

    std::vector<Modulus> unique_moduli;
    unique_moduli.reserve(distinct.size());
    for (std::size_t index : distinct)
        unique_moduli.push_back(moduli_[index]);
    // The result indexes unique_moduli, so distinct[sharing[k]] is needed to get back to moduli_
    // and its location.
    auto sharing = moduli_sharing_primes(unique_moduli);
    if (sharing.empty())
        return;

    // Name a partner for each: pairwise among the few flagged moduli. With a
    // great many (a broken random source) the pairs would cost too much.
    constexpr std::size_t kMaxPairwise = 2000;
    std::vector<std::pair<Location, std::string>> shared;
    std::vector<Mpz> values(sharing.size());
    for (std::size_t k = 0; k < sharing.size(); ++k)
        values[k].import(unique_moduli[sharing[k]].data(), 32);
    Mpz g;
    for (std::size_t k = 0; k < sharing.size(); ++k) {
        const Location at = modulus_locations_[distinct[sharing[k]]];
        std::string partner;
        // Searching the flagged moduli is enough, because a modulus that shares a prime with a
        // flagged one is flagged itself. The size test sits in the loop condition, so above the
        // limit the loop never starts and the message names no partner.
        for (std::size_t j = 0; j < sharing.size() && sharing.size() <= kMaxPairwise; ++j) {
            if (j == k)
                continue;
            mpz_gcd(g.get(), values[k].get(), values[j].get());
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

} // namespace

// Returns the indexes, in ascending order, of the moduli that share a factor with another. The
// moduli must not be zero, as each is used as a divisor. Two equal moduli are both flagged: the
// product of the others is then 0 modulo the value, and gcd(0, v) is v.
std::vector<std::size_t> moduli_sharing_primes(std::span<const Modulus> moduli)
{
    const std::size_t count = moduli.size();
    if (count < 2)
        return {};

    // Product tree: level 0 holds the moduli, each level above the products
    // of pairs; an odd one out moves up alone.
    std::vector<std::vector<Mpz>> tree(1);
    tree[0].resize(count);
    for (std::size_t i = 0; i < count; ++i)
        tree[0][i].import(moduli[i].data(), moduli[i].size());
    // Five moduli give levels of 5, 3, 2 and 1 nodes. Node i has children 2i and 2i + 1 in the
    // level below, and the walk down relies on this numbering.
    while (tree.back().size() > 1) {
        const auto& below = tree.back();
        std::vector<Mpz> level((below.size() + 1) / 2);
        parallel_for(level.size(), 0, [&](std::size_t i) {
            if (2 * i + 1 < below.size())
                mpz_mul(level[i].get(), below[2 * i].get(), below[2 * i + 1].get());
            else
                mpz_set(level[i].get(), below[2 * i].get());
        });
        tree.push_back(std::move(level));
    }

    // Cofactor tree, top down: for each node v, c(v) = (product of all the
    // moduli outside v) mod v. A child's is its parent's times its sibling,
    // reduced mod the child, which needs no squares of the tree's nodes.
    std::vector<Mpz> cofactors(1);
    mpz_set_ui(cofactors[0].get(), 1);
    // Starts just below the root, whose cofactor is 1. For 15, 21 and 22 the next level is 315 and
    // 22, with cofactors 22 and 315 mod 22 = 7. Below that, 15 gets (22 mod 15) * (21 mod 15) = 42
    // mod 15 = 12, 21 gets 15 and 22 keeps 7.
    for (std::size_t depth = tree.size() - 1; depth-- > 0;) {
        auto& level = tree[depth];
        std::vector<Mpz> next(level.size());
        parallel_for(level.size(), 0, [&](std::size_t i) {
            // Flipping the lowest bit gives the other child of the same parent. A node that moved
            // up alone has no sibling and just takes its parent's cofactor.
            const std::size_t sibling = i ^ 1;
            mpz_ptr c = next[i].get();
            // Both factors are reduced first: two divisions of half the size
            // cost less than one of a product three times the child's size.
            mpz_mod(c, cofactors[i / 2].get(), level[i].get());
            if (sibling < level.size()) {
                Mpz s;
                mpz_mod(s.get(), level[sibling].get(), level[i].get());
                mpz_mul(c, c, s.get());
                mpz_mod(c, c, level[i].get());
            }
        });
        cofactors = std::move(next);
        // The level's numbers are not needed further down, so their memory is freed early. Level 0
        // is kept for the final gcd.
        if (depth > 0)
            std::vector<Mpz>().swap(level);
    }

    // A modulus shares a prime with another exactly when it has a common
    // factor with the product of all the others.
    std::vector<char> shares(count, 0);
    parallel_for(count, 0, [&](std::size_t i) {
        Mpz g;
        // In the example above, gcd(12, 15) and gcd(15, 21) are both 3, so those two are flagged,
        // while gcd(7, 22) is 1.
        mpz_gcd(g.get(), cofactors[i].get(), tree[0][i].get());
        shares[i] = mpz_cmp_ui(g.get(), 1) != 0;
    });
    std::vector<std::size_t> sharing;
    for (std::size_t i = 0; i < count; ++i)
        if (shares[i])
            sharing.push_back(i);
    return sharing;
}

// The folders are handled in the order given, which decides which occurrence of a repeated
// identifier or modulus counts as the first. A folder that cannot be read adds findings but does
// not stop the others.
VerifyReport verify_batches(std::span<const fs::path> folders, const VerifyOptions& options)
{
    VerifyReport report;
    Verifier verifier(report, options);
    for (const auto& dir : folders)
        verifier.folder(dir);
    verifier.across_folders();
    return report;
}

} // namespace keyloom::cli
