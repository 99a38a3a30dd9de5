/*
 * Reads owner and mode facts from stat results, and lists the temporary files that unfinished
 * saves left in a folder. Each question can be asked by path or by open handle, and both forms
 * meet in one helper, facts_from or leftovers_of. The helpers may throw when memory runs out, so
 * the public functions catch that and return it as an error code.
 */
#include "ownership.h"

#include "file_system.h"
#include "posix_support.h"
#include "temp_name.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

using posix::user_name;

namespace {

// The mask 07777 drops the file type: a regular file of mode 0100640 gives permissions 0640, and
// its group read bit sets group_or_others.
void facts_from(const struct stat& st, OwnerFacts& out)
{
    out.known = true;
    out.regular = S_ISREG(st.st_mode);
    out.caller_or_root = st.st_uid == ::geteuid() || st.st_uid == 0;
    out.owner = user_name(st.st_uid);
    out.group_or_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    out.permissions = st.st_mode & 07777;
    out.names = st.st_nlink;
}

// Lists the leftovers in the folder open as `fd`, which it takes.
std::error_code leftovers_of(int fd, const fs::path& folder, std::vector<Leftover>& out)
{
    out.clear();
    // On success the stream owns `fd` and closedir closes it, while fstatat below may still use
    // it. If fdopendir fails the descriptor is still ours, hence the close in that branch, after
    // the error has been saved.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        const auto ec = last_system_error();
        ::close(fd);
        return ec;
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before every call because the work in the loop may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (is_temporary_name(entry->d_name)) {
            // A second name would be someone's file linked here, never one a save made.
            struct stat st {};
            // A link is judged as itself and so is never `mine`. An entry that cannot be examined,
            // perhaps already gone, is still listed, with `mine` false.
            const bool mine = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                              st.st_uid == ::geteuid() && st.st_nlink == 1;
            out.push_back({folder / entry->d_name, mine});
        }
        errno = 0;
    }
    if (errno != 0)
        return last_system_error();
    return {};
}

} // namespace

std::error_code owner_facts(const fs::path& path, OwnerFacts& out) noexcept
{
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return last_system_error();
        facts_from(st, out);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code owner_facts(const FileHandle& file, OwnerFacts& out) noexcept
{
    try {
        struct stat st {};
        if (::fstat(static_cast<int>(file.native()), &st) != 0)
            return last_system_error();
        facts_from(st, out);
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code leftovers_in(const fs::path& folder, std::vector<Leftover>& out) noexcept
{
    try {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return last_system_error();
        // An empty `folder` is opened as "." but passed on as it is, so the listed paths are then
        // bare names.
        return leftovers_of(fd, folder, out);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code leftovers_in(const FileHandle& handle, const fs::path& folder, std::vector<Leftover>& out) noexcept
{
    try {
        // Opens the folder anew instead of using the caller's descriptor, which leftovers_of would
        // close. Going through the handle also reaches the same folder if its path has since been
        // renamed, and gives a readable descriptor even where the handle is an O_PATH one.
        const int fd = ::openat(static_cast<int>(handle.native()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return last_system_error();
        return leftovers_of(fd, folder, out);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
