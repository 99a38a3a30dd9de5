#include "verify.h"

#include "batch_format.h"
#include "batch_gcd.h"
#include "device_check.h"
#include "folder_safety.h"
#include "lot_sqlite.h"
#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "platform/line_reader.h"
#include "platform/system.h"
#include "secret_int.h"
#include "secure_memory.h"
#include "types.h"
#include "worker_pool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace keyloom {

namespace fs = std::filesystem;

namespace {

// Lines checked together on the pool's threads, then reported in file order.
constexpr std::size_t kBlock = 8192;

// What check_device's frames reach below the pool's task.
constexpr std::size_t kCheckFrameBytes = 8 * 1024;

struct Location {
    std::uint32_t folder;
    std::uint64_t line;
};

// One file of a folder while it is read: its reader, its name and where it is.
struct BatchFile {
    std::string name;
    std::size_t max_width;
    platform::LineReader reader;
    std::uint64_t lines = 0; // lines read so far
    bool ended = false;      // no more lines
    bool stopped = false;    // a line too long or a read error ended it early
};

// Blocks go through a pipeline: while the pool checks block j, the reading
// thread reports block j - 1 and reads block j + 1, so the other threads
// do not wait on the reading and reporting. Two blocks of lines and two of
// results take turns; the private lines are key material, wiped when done.
// Findings met while reading a block wait in its `read_findings` so that
// the report keeps file order.
struct Lines {
    std::vector<std::string> priv;
    std::vector<std::string> pub;
    std::size_t private_count = 0;
    std::size_t public_count = 0;
    std::uint64_t first_line = 0;
    std::vector<Finding> read_findings;
    std::size_t count() const noexcept { return std::max(private_count, public_count); }
};
struct Results {
    std::vector<DeviceResult> devices;
    std::size_t private_count = 0;
    std::uint64_t first_line = 0;
};

class Verifier {
public:
    Verifier(VerifyReport& report, const VerifyOptions& options) : report_(report), options_(options), pool_(options.threads) {}

    void folder(const fs::path& dir);
    void across_folders();

private:
    // Into the report, or into `pending_` while a block is read ahead.
    void add(const std::string& file, std::uint64_t line, Check check, std::string message);
    void lot_findings(const fs::path& dir);
    bool open(BatchFile& file, platform::FileHandle handle, std::error_code ec);
    bool headers(BatchFile& priv, BatchFile& pub);
    void check_devices(BatchFile& priv, BatchFile& pub);
    void compare_lengths(const BatchFile& priv, const BatchFile& pub);
    // Reads the next line into `text`; false at the end or when the file stopped.
    bool read_line(BatchFile& file, std::string& text);
    std::size_t read_lines(BatchFile& file, std::vector<std::string>& lines, std::size_t room);
    void read_block(Lines& block, std::uint64_t first_line, BatchFile& priv, BatchFile& pub);
    void report_read(Lines& block);
    void report_devices(Results& done, const BatchFile& priv, const BatchFile& pub);
    void remember_identifier(std::uint64_t id, std::uint64_t line);
    std::string where(const Location& at) const;
    void shared_primes_by_factors(const std::vector<std::size_t>& distinct);

    VerifyReport& report_;
    const VerifyOptions& options_;
    WorkerPool pool_;
    std::vector<Finding>* pending_ = nullptr;
    std::vector<std::string> private_files_; // by folder index
    std::uint32_t folder_index_ = 0;
    std::unordered_map<std::uint64_t, Location> identifiers_;
    std::vector<Modulus> moduli_;
    std::vector<Location> modulus_locations_;
    // The primes of each modulus, kept while every modulus has prime factors.
    // Grows a block at a time: each block it leaves is wiped as it goes.
    std::vector<Factors, WipingAllocator<Factors>> factors_;
    bool all_factored_ = true;
    WipeStorageOnExit<std::vector<Factors, WipingAllocator<Factors>>> wipe_factors_{factors_};
};

void Verifier::add(const std::string& file, std::uint64_t line, Check check, std::string message)
{
    if (pending_ != nullptr) {
        pending_->push_back({file, line, check, std::move(message)});
        return;
    }
    ++report_.problems;
    if (report_.findings.size() < options_.max_findings)
        report_.findings.push_back({file, line, check, std::move(message)});
}

bool Verifier::open(BatchFile& file, platform::FileHandle handle, std::error_code ec)
{
    // Opened without blocking: a FIFO or device is refused, not waited on.
    if (!ec) {
        file.reader.adopt(std::move(handle));
        return true;
    }
    if (ec == platform::FileError::not_regular || ec == std::errc::is_a_directory)
        add(file.name, 0, Check::unreadable, "not a regular file");
    else
        add(file.name, 0, Check::unreadable, "cannot read: " + ec.message());
    return false;
}

bool Verifier::read_line(BatchFile& file, std::string& text)
{
    if (file.ended)
        return false;
    platform::LineReader::End end{};
    switch (file.reader.next(text, end, file.max_width)) {
    case platform::LineReader::Next::line:
        break;
    case platform::LineReader::Next::end:
        file.ended = true;
        return false;
    case platform::LineReader::Next::too_long:
        add(file.name, file.lines + 1, Check::form,
            "line is longer than " + std::to_string(file.max_width) + " characters; the rest of the file is not read");
        file.ended = file.stopped = true;
        return false;
    case platform::LineReader::Next::failed:
        add(file.name, file.lines + 1, Check::unreadable, "read error; the rest of the file is not read");
        file.ended = file.stopped = true;
        return false;
    }
    ++file.lines;
    if (end == platform::LineReader::End::lf)
        add(file.name, file.lines, Check::line_end, "line does not end in CR LF");
    else if (end == platform::LineReader::End::none)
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

// A folder burned from: its journal must be ours, agree with the batch and
// leave no device in doubt or holding a key another device holds too.
void Verifier::lot_findings(const fs::path& dir)
{
    const fs::path journal = dir / kJournalFile;
    platform::PathKind kind{};
    if (platform::path_kind(journal, kind) || kind == platform::PathKind::missing)
        return;
    const std::string name = platform::text_from_path(journal);
    std::unique_ptr<Lot> lot;
    LotOpenOptions options;
    options.wait = std::chrono::milliseconds(0);
    if (Status s = open_sqlite_lot(dir, options, lot); !s) {
        add(name, 0, Check::lot_journal, s.message());
        return;
    }
    LotStatus status;
    if (Status s = lot->status(status); !s) {
        add(name, 0, Check::lot_journal, s.message());
        return;
    }
    for (const LotProblem& p : status.problems) {
        if (p.kind == "failed")
            continue; // a recorded outcome; lot status lists it
        add(name, 0, Check::lot_journal,
            p.kind + (p.device.id.empty() ? std::string() : " " + p.device.id + " (line " +
                                                                std::to_string(p.device.index + 2) + ")") +
                ": " + p.message);
    }
}

void Verifier::folder(const fs::path& dir)
{
    folder_index_ = static_cast<std::uint32_t>(private_files_.size());
    BatchFile priv{platform::text_from_path(dir / kPrivateKeysFile), kPrivateLineSize, {}};
    BatchFile pub{platform::text_from_path(dir / kPublicKeysFile), kPublicLineMax, {}};
    private_files_.push_back(priv.name);
    report_.folders.push_back(platform::text_from_path(dir));
    // Both files are read through the folder checked here, never by path again.
    CheckedBatch batch;
    for (auto& f : open_checked_batch(dir, priv.name, pub.name, batch))
        add(f.file, 0, f.check, std::move(f.message));
    if (batch.refused)
        return;
    lot_findings(dir);

    const bool have_private = open(priv, std::move(batch.private_file), batch.private_error);
    const bool have_public = open(pub, std::move(batch.public_file), batch.public_error);
    if (!have_private || !have_public || !headers(priv, pub))
        return;
    check_devices(priv, pub);
    if (!priv.stopped && !pub.stopped)
        compare_lengths(priv, pub);
}

// A file whose header is wrong may not be a batch file at all: its lines
// would only repeat the same complaint.
bool Verifier::headers(BatchFile& priv, BatchFile& pub)
{
    std::string header;
    bool headers_ok = true;
    for (auto [file, expected] : {std::pair{&priv, kPrivateHeader}, std::pair{&pub, kPublicHeader}}) {
        if (!read_line(*file, header) || header != expected) {
            if (!file->stopped)
                add(file->name, 1, Check::header, "header is not \"" + std::string(expected) + "\"");
            headers_ok = false;
        }
    }
    return headers_ok;
}

// The data lines, a block at a time through the pipeline (see Lines).
void Verifier::check_devices(BatchFile& priv, BatchFile& pub)
{
    std::array<Lines, 2> blocks;
    std::array<Results, 2> results;
    WipeStorageOnExit wipe_first(blocks[0].priv);
    WipeStorageOnExit wipe_second(blocks[1].priv);

    read_block(blocks[0], 2, priv, pub);
    report_read(blocks[0]);
    for (std::size_t j = 0;; ++j) {
        Lines& block = blocks[j % 2];
        Results& out = results[j % 2];
        Results& previous = results[(j + 1) % 2];
        Lines& following = blocks[(j + 1) % 2];
        const std::size_t count = block.count();
        if (count == 0) {
            report_devices(previous, priv, pub);
            report_read(block);
            break;
        }
        out.devices.assign(count, {});
        out.private_count = block.private_count;
        out.first_line = block.first_line;
        pool_.run(
            count, 64,
            [&](std::size_t k) {
                out.devices[k] = check_device(k < block.private_count ? &block.priv[k] : nullptr,
                                              k < block.public_count ? &block.pub[k] : nullptr);
                // The device's P and Q passed through check_device's frames.
                wipe_dead_stack(kCheckFrameBytes);
            },
            [&] {
                report_devices(previous, priv, pub);
                report_read(block);
                read_block(following, block.first_line + count, priv, pub);
            });
    }
}

// Up to a block of lines of `file` into `lines`, whose strings are reused
// from block to block; returns how many were read. A line's string is made
// when a line first needs it, as most batches are small, with `room`
// reserved at once: a private line is then never copied into a larger
// buffer, and the vector's growth moves only the pointer, so no copy of key
// material is left in freed memory.
std::size_t Verifier::read_lines(BatchFile& file, std::vector<std::string>& lines, std::size_t room)
{
    std::size_t count = 0;
    while (count < kBlock) {
        if (lines.size() == count)
            lines.emplace_back().reserve(room);
        if (!read_line(file, lines[count]))
            break;
        ++count;
    }
    return count;
}

void Verifier::read_block(Lines& block, std::uint64_t first_line, BatchFile& priv, BatchFile& pub)
{
    block.first_line = first_line;
    block.read_findings.clear();
    pending_ = &block.read_findings;
    block.private_count = read_lines(priv, block.priv, kPrivateLineSize + 2);
    block.public_count = read_lines(pub, block.pub, 0);
    pending_ = nullptr;
}

void Verifier::report_read(Lines& block)
{
    for (auto& f : block.read_findings)
        add(f.file, f.line, f.check, std::move(f.message));
    block.read_findings.clear();
}

void Verifier::report_devices(Results& done, const BatchFile& priv, const BatchFile& pub)
{
    for (std::size_t k = 0; k < done.devices.size(); ++k) {
        const std::uint64_t number = done.first_line + k;
        DeviceResult& r = done.devices[k];
        if (k < done.private_count)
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
    for (auto& r : done.devices)
        if (r.factors)
            secure_wipe(&*r.factors, sizeof(Factors));
    done.devices.clear();
}

// Both files read to their ends: the same number of devices, and some.
void Verifier::compare_lengths(const BatchFile& priv, const BatchFile& pub)
{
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

    if (all_factored_) {
        // The primes tell all; the moduli are not needed any more.
        std::vector<Modulus>().swap(moduli_);
        shared_primes_by_factors(distinct);
        return;
    }
    std::vector<Modulus> unique_moduli;
    unique_moduli.reserve(distinct.size());
    for (std::size_t index : distinct)
        unique_moduli.push_back(moduli_[index]);
    std::vector<Modulus>().swap(moduli_);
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
    WipeStorageOnExit wipe(entries);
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
    // Sorting the primes swapped them through this thread's stack.
    wipe_dead_stack();
    return report;
}

} // namespace keyloom
