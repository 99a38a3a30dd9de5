/*
 * Checks a lot's folder and journal file before SQLite opens the journal by its path, and names
 * the machine and user. The folder check walks the path and refuses it at the first step another
 * user could change; the file check creates the journal or examines what already has its name.
 * Both return an error code and turn a failed allocation into one. `why` is filled only when a
 * rule is broken, so a plain system error leaves it empty.
 */
#include "lot_files.h"

#include "folder_walk.h"

#include "file_system.h"
#include "posix_support.h"
#include "system.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code check_lot_folder(const fs::path& folder, std::string& why) noexcept
{
    try {
        why.clear();
        // SQLite opens the journal by path: that is sound only when no
        // other user can rename or replace any folder on the way.
        FileHandle handle;
        // Steps that break the rule arrive here while the call itself succeeds, so an empty error
        // code alone does not mean the folder passed.
        std::vector<UntrustedStep> untrusted;
        if (auto ec = open_checked_folder(folder.empty() ? fs::path(".") : folder, handle, untrusted))
            return ec;
        if (!untrusted.empty()) {
            const UntrustedStep& step = untrusted.front();
            why = text_from_path(step.path) + " (" + step.owner + ", mode " + posix::mode_text(step.mode) + ") " +
                  step.why + ": another user could replace the lot or its journal";
            return make_error_code(FileError::unprotected);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

// Tries to create first and examines second, so there is no gap between looking for the name and
// making it. A missing file with `create` unset is no error: the result is success with `exists`
// false.
std::error_code prepare_journal_file(const fs::path& path, bool create, bool& exists, std::string& why) noexcept
{
    try {
        why.clear();
        exists = false;
        const std::string name = text_from_path(path);
        if (create) {
            // O_EXCL makes an existing name fail with EEXIST, even a dangling link, and that case
            // falls through to the checks below.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // The umask cannot widen 0600, but an inherited default ACL could.
                const int changed = ::fchmod(fd, 0600);
                // Saved at once, as close may overwrite errno.
                const int err = errno;
                ::close(fd);
                exists = true;
                if (changed != 0)
                    return {err, std::generic_category()};
                // The new name is an entry in the parent folder, so that is what gets synced; a
                // bare file name has an empty parent, meaning the current folder. A failure here
                // is returned with `exists` already true.
                return sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
            }
            if (errno != EEXIST)
                return last_system_error();
        }
        struct stat st {};
        // lstat describes a link itself; stat would report its target and the link test below
        // could never match.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return {};
            return last_system_error();
        }
        exists = true;
        const auto refuse = [&](FileError e, const std::string& reason) {
            why = name + " (owner " + posix::user_name(st.st_uid) + ", mode " + posix::mode_text(st.st_mode) + ") " + reason;
            return make_error_code(e);
        };
        if (S_ISLNK(st.st_mode))
            return refuse(FileError::foreign_link, "is a symbolic link, not the lot's own file");
        if (!S_ISREG(st.st_mode))
            return refuse(FileError::not_regular, "is not a regular file");
        if (st.st_nlink != 1)
            return refuse(FileError::foreign_link, "has another name too (a hard link)");
        if (st.st_uid != ::geteuid())
            return refuse(FileError::foreign_owner, "belongs to another user");
        // Any bit for group or others refuses the file: 0640 leaves 0040 and fails, 0600 leaves
        // nothing and passes.
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            return refuse(FileError::unprotected, "lets group or others use it");
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::string host_name()
{
    // Zeroed and passed one byte short, so the name stays terminated even if the system cuts it.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "unknown";
    return name;
}

std::string login_name() { return posix::user_name(::geteuid()); }

} // namespace keyloom::platform
