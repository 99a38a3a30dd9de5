// Helpers shared by the POSIX files of the platform layer only.
#pragma once

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <vector>

#include "file_handle.h"

namespace keyloom::platform::posix {

// Calls `call` again while it fails with EINTR: a signal that the process
// handles must not turn into a failed open, lock or read.
template <class Call>
auto retry_interrupted(Call&& call) noexcept -> decltype(call())
{
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// open(2), never inherited by a child process; -1 with errno on failure.
inline int open_file(const char* path, int flags, mode_t mode = 0) noexcept
{
    return retry_interrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// open_for_reading for `name` under the folder `at` (AT_FDCWD: the current
// one), with `flags` added (O_NOFOLLOW, say): a FIFO cannot hang the open, a
// directory gives is_a_directory, anything else not a regular file
// FileError::not_regular. Defined in file_handle_posix.cpp.
std::error_code open_for_reading_at(int at, const char* name, int flags, FileHandle& out) noexcept;

// flock(2) with `operation`; -1 with errno on failure.
inline int lock_file(int fd, int operation) noexcept
{
    return retry_interrupted([&] { return ::flock(fd, operation); });
}

// Room for a link's target: its size, and at least PATH_MAX for the
// links of /proc, whose size reads as 0; one more to see it did not grow.
inline std::size_t link_room(const struct stat& st)
{
    return std::max<std::size_t>(static_cast<std::size_t>(st.st_size), PATH_MAX) + 1;
}

// The user's name, or the number when it has none.
inline std::string user_name(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// A mode's permission bits as an operator reads them, e.g. 0644.
inline std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace keyloom::platform::posix
