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

std::error_code owner_facts(const fs::path& path, OwnerFacts& out) noexcept
{
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return last_system_error();
        out.known = true;
        out.regular = S_ISREG(st.st_mode);
        out.caller_or_root = st.st_uid == ::geteuid() || st.st_uid == 0;
        out.owner = user_name(st.st_uid);
        out.group_or_others = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
        out.permissions = st.st_mode & 07777;
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code leftovers_in(const fs::path& folder, std::vector<Leftover>& out) noexcept
{
    try {
        out.clear();
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return last_system_error();
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
        if (!dir) {
            const auto ec = last_system_error();
            ::close(fd);
            return ec;
        }
        errno = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (is_temporary_name(entry->d_name)) {
                struct stat st {};
                const bool mine = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                                  st.st_uid == ::geteuid();
                out.push_back({folder / entry->d_name, mine});
            }
            errno = 0;
        }
        if (errno != 0)
            return last_system_error();
        return {};
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

} // namespace keyloom::platform
