#include "file_append.h"

#include "fault_seam.h"
#include "file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code append_record(const fs::path& path, std::span<const std::byte> data, FileAccess access) noexcept
{
    // A failed first append must not leave an empty file where there was none.
    struct stat pre {};
    const bool existed = ::stat(path.c_str(), &pre) == 0;
    if (auto ec = injected_fault(FileOp::open))
        return ec;
    const mode_t create_mode = access == FileAccess::owner_only ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return last_system_error();
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_system_error();
    if (!S_ISREG(st.st_mode)) {
        // Appending to a device or pipe is fine; there is nothing to roll back.
        if (auto ec = write_all(file, data))
            return ec;
        return file.close();
    }
    const off_t before = st.st_size;
    const auto roll_back = [&](int target) noexcept {
        if (!existed) {
            ::unlink(path.c_str());
        } else if (::ftruncate(target, before) == 0) {
            ::fsync(target);
        }
    };
    std::error_code ec = write_all(file, data);
    if (!ec)
        ec = sync_file(file);
    if (ec) {
        // Cut back what the failed append wrote: records stay whole.
        roll_back(fd);
        return ec;
    }
    if ((ec = file.close())) {
        // The data was synced but close reported an error; undo the append all the same.
        const int again = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (again >= 0) {
            FileHandle guard(again);
            roll_back(again);
        }
    }
    return ec;
}

std::error_code append_record(const fs::path& path, std::string_view data, FileAccess access) noexcept
{
    return append_record(path, std::as_bytes(std::span(data.data(), data.size())), access);
}

} // namespace keyloom::platform
