/*
 * Fills the in-memory pool from the system's generator or from a GUID file, and copies single
 * records out of it. Both ways of filling clear the pool first, so old and new records never mix.
 * Generation completes the pool before it resolves, locks, writes and commits the file, while
 * loading appends records as chunks arrive. Failures come back as a Status, and those of the file
 * carry its path and the system's reason.
 */
#include "guid_pool.h"

#include "platform/atomic_file.h"
#include "platform/file_handle.h"
#include "platform/save_target.h"
#include "platform/system.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace keyloom {

namespace fs = std::filesystem;

namespace {


Status io_failure(std::string_view what, const fs::path& path, const std::error_code& ec)
{
    return {Errc::io_error, std::string(what) + " " + platform::text_from_path(path) + ": " + platform::save_error_text(ec)};
}

} // namespace

Status generate_guids(GuidPool& pool, const fs::path& path, std::int32_t count)
{
    pool.clear();
    // Many GUIDs a draw: one system call each would dominate the time.
    std::array<DeviceGuid, 256> drawn;
    for (std::int32_t done = 0; done < count;) {
        // The smaller of what is left and the array size, so the last draw does not overshoot: a
        // count of 600 is drawn as 256, 256 and 88.
        const auto n = static_cast<std::size_t>(std::min(count - done, static_cast<std::int32_t>(drawn.size())));
        if (auto ec = platform::new_device_guids(std::span(drawn.data(), n)))
            return {Errc::guid_source_failed, "GUID generator failed: " + ec.message()};
        for (std::size_t k = 0; k < n; ++k)
            pool.append(drawn[k]);
        done += static_cast<std::int32_t>(n);
    }

    // Opened only once every GUID exists, so a generator failure leaves the
    // old file. Saves of this file from other processes wait for the lock.
    platform::FolderLock lock;
    platform::SaveTarget target;
    // The target must be resolved before the lock call, which takes it, and the lock must be held
    // before the writer opens target.path.
    if (auto ec = platform::resolve_save_target(path, target))
        return io_failure("cannot save", path, ec);
    if (auto ec = platform::lock_for_update(path, lock, target))
        return io_failure("cannot create", path, ec);
    platform::AtomicFileWriter file;
    if (auto ec = file.open(target.path, platform::FileAccess::shared))
        return io_failure("cannot create", path, ec);
    for (const DeviceGuid& guid : pool.records()) {
        if (auto ec = file.write(std::string_view(reinterpret_cast<const char*>(guid.data()), guid.size())))
            return io_failure("cannot write", path, ec);
    }
    if (auto ec = file.commit())
        return io_failure("cannot save", path, ec);
    // Runs after the commit, so an error here is returned even though the commit itself reported
    // success.
    if (auto ec = lock.confirm())
        return io_failure("cannot save", path, ec);
    return {};
}

Status load_guids(GuidPool& pool, const fs::path& path)
{
    pool.clear();
    platform::FileHandle file;
    if (auto ec = platform::open_for_reading(path, file)) {
        if (ec == std::errc::is_a_directory)
            return io_failure("cannot read", path, ec);
        return {ec == std::errc::no_such_file_or_directory ? Errc::not_found : Errc::io_error,
                "cannot open " + platform::text_from_path(path) + ": " + ec.message()};
    }

    // Whole records only: a partial one waits in `chunk` for the rest of its bytes.
    std::array<std::uint8_t, 4096> chunk;
    std::size_t held = 0;
    std::uint64_t offset = 0;
    for (;;) {
        std::size_t n = 0;
        // New bytes go behind the held ones. If the first read brings 20 bytes, one record is
        // appended and 4 bytes move to the front; the next read then fills from chunk position 4
        // at file offset 20.
        const auto room = std::as_writable_bytes(std::span(chunk)).subspan(held);
        if (auto ec = platform::read_at(file, offset, room, n))
            return io_failure("cannot read", path, ec);
        if (n == 0)
            break;
        offset += n;
        held += n;
        std::size_t at = 0;
        for (; held - at >= sizeof(DeviceGuid); at += sizeof(DeviceGuid)) {
            DeviceGuid guid;
            std::memcpy(guid.data(), chunk.data() + at, guid.size());
            pool.append(guid);
        }
        // With less than one record held, `at` is 0 and source and destination are the same, which
        // memcpy does not allow. Fewer than 16 bytes remain afterwards, so the next read has room.
        std::memmove(chunk.data(), chunk.data() + at, held - at);
        held -= at;
    }
    return {};
}

Status get_guid(const GuidPool& pool, std::int64_t index, std::span<std::uint8_t, sizeof(DeviceGuid)> out) noexcept
{
    if (index < 0)
        return Errc::invalid_argument;
    // The cast is sound only after the negative test: -1 would turn into a huge value and come
    // back as out_of_range instead of invalid_argument.
    if (static_cast<std::uint64_t>(index) >= pool.size())
        return Errc::out_of_range;
    const DeviceGuid& guid = pool.records()[static_cast<std::size_t>(index)];
    std::memcpy(out.data(), guid.data(), guid.size());
    return {};
}

} // namespace keyloom
