// What a lot's journal needs from the system: a folder no other user can
// change, a journal file made and checked as key files are, and the names
// of this station and its user for the journal's rows.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace keyloom::platform {

// Refuses a lot folder that another user could change, so that what its
// path names stays what we checked and the database may open it by path.
// `why` names the folder and the rule it breaks.
std::error_code check_lot_folder(const std::filesystem::path& folder, std::string& why) noexcept;

// The journal's file (or one of the database's files beside it) before
// the database opens it. A missing file is created owner-only, never
// through a link, when `create` is set; `exists` says whether it is there
// afterwards. An existing one is refused when it is a link, not a regular
// file, has another name as well, belongs to another user or lets group
// or others use it; `why` then says which, with its owner and mode.
std::error_code prepare_journal_file(const std::filesystem::path& path, bool create, bool& exists,
                                     std::string& why) noexcept;

// This machine's name, and the login name of the process's (effective)
// user; the number or "unknown" when the system has no name for it.
std::string host_name();
std::string login_name();

} // namespace keyloom::platform
