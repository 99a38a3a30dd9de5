// A lot kept in its batch folder: the history of its burns in
// burns.sqlite beside privateKeys.csv and publicKeys.csv. For stations on
// one machine; SQLite's locks cannot be trusted on a network file system.
#pragma once

#include "lot.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace keyloom {

inline constexpr std::string_view kJournalFile = "burns.sqlite";
// The journal's schema; a journal of another version is refused.
inline constexpr int kJournalVersion = 1;
// "KLOT": marks the file as a lot's journal, so another program's SQLite
// database in its place is refused by name.
inline constexpr std::int32_t kJournalApplicationId = 0x4B4C4F54;

struct LotOpenOptions {
    // A burn creates the journal when it is missing; status, settle and
    // register read a lot without one as a lot never burned from.
    bool create = false;
    // How long to wait for another station's transaction (0: fail at once),
    // and when to say so.
    std::chrono::milliseconds wait{30000};
    std::chrono::milliseconds announce_after{1000};
    std::function<void(const std::filesystem::path& journal)> announce;
    // Polled while waiting; true ends the wait (Ctrl-C).
    std::function<bool()> stop;
    // Tests only: called inside a claim's transaction before it commits.
    std::function<void()> before_claim_commit;
};

// Opens the lot of the batch in `folder`: reads publicKeys.csv (its digest
// and identifiers) and checks privateKeys.csv's size against it, then the
// journal. Refused, with the file's name: a journal that is not a SQLite
// database, another program's or another version's, a damaged one, one
// whose batch files changed since its first claim, and files or a folder
// another user could change.
// Errors: not_found (no batch), invalid_argument (batch files that do not
// parse, or disagree), lot_refused (the journal), io_error.
Status open_sqlite_lot(const std::filesystem::path& folder, const LotOpenOptions& options, std::unique_ptr<Lot>& out);

// Whether the journal in `folder` records any claim; false when there is
// none. A journal that cannot be read is an error: the caller must then
// assume the worst.
Status lot_has_claims(const std::filesystem::path& folder, bool& claimed);

} // namespace keyloom
