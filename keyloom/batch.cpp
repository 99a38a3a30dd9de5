#include "batch.h"

#include "csv.h"
#include "device_key.h"
#include "hex_codec.h"
#include "lot_sqlite.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/ownership.h"
#include "platform/save_target.h"
#include "platform/system.h"
#include "secure_memory.h"
#include "worker_pool.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace keyloom {

namespace fs = std::filesystem;

namespace {

// Feeds a CsvWriter into an AtomicFileWriter and keeps the first error.
class FileSink final : public ByteSink {
public:
    explicit FileSink(platform::AtomicFileWriter& file) noexcept : file_(file) {}
    void append(std::string_view bytes) override
    {
        if (!error_)
            error_ = file_.write(bytes);
    }
    const std::error_code& error() const noexcept { return error_; }

private:
    platform::AtomicFileWriter& file_;
    std::error_code error_;
};

Status io_failure(std::string_view what, const fs::path& path, const std::error_code& ec)
{
    return {Errc::io_error, std::string(what) + " " + platform::text_from_path(path) + ": " + platform::save_error_text(ec)};
}

// Devices per thread in one block: enough to keep every thread busy between
// the writes, few enough that a block's memory is small.
constexpr std::size_t kDevicesPerThreadAndBlock = 64;

// One device of a block. Everything but `status` is key material.
struct Device {
    std::array<char, kIdFieldSize> id_field{};
    PublicKeyText public_text{};
    std::array<char, kBlobDigits> blob_hex{};
    Status status;
};

struct DeviceFailed {};

// Wipes a block's GUIDs and the key material of its devices, after each
// block and on every way out.
struct WipeDevices {
    std::vector<DeviceGuid>& guids;
    std::vector<Device>& devices;
    void now(std::size_t n) noexcept
    {
        secure_wipe(guids.data(), std::min(n, guids.size()) * sizeof(DeviceGuid));
        for (std::size_t k = 0; k < n && k < devices.size(); ++k) {
            secure_wipe(std::span(devices[k].public_text));
            secure_wipe(std::span(devices[k].blob_hex));
        }
    }
    ~WipeDevices() { now(devices.size()); }
};

// Identifier and key of one device; runs on any thread of the pool.
Status make_device(Device& d, const DeviceGuid& guid) noexcept
{
    const auto id = MakeDeviceId(guid);
    hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), kDeviceIdChars),
               std::span(d.id_field.data(), kIdDigits));
    d.id_field[kIdDigits] = '\t';

    KeyBlob blob{};
    WipeOnExit wipe_blob(blob);
    d.public_text.fill('\0');
    if (Status s = GenerateDeviceKey(d.public_text, blob); !s)
        return s;
    hex_encode(blob, d.blob_hex);
    return {};
}

// What make_device's frame and hex_encode's reach below the device job:
// GenerateDeviceKey has wiped the deeper frames of key generation itself.
constexpr std::size_t kDeviceFrameBytes = 4 * 1024;

} // namespace

std::array<char, 9> MakeDeviceId(const DeviceGuid& guid) noexcept
{
    std::array<char, 9> id{};
    for (std::size_t k = 0; k < kDeviceIdChars; ++k) {
        const unsigned word = guid[2 * k] + 256u * guid[2 * k + 1];
        id[k] = kDeviceIdAlphabet[word % kDeviceIdAlphabet.size()];
    }
    return id;
}

bool DirectoryExists(const fs::path& path) noexcept
{
    platform::PathKind kind = platform::PathKind::missing;
    return !path.empty() && !platform::path_kind(path, kind) && kind == platform::PathKind::directory;
}

namespace {

// The folder is reached from handles and held: another user's folder or
// link on the way is refused (he could swap the keys after verify has
// passed them), and every step below happens in the folder checked here
// even if someone renames the folders above it meanwhile. Another batch
// into this folder waits for the lock until this one has renamed both
// files in, so the folder always holds one run's matching pair.
Status lock_output_folder(const fs::path& given, platform::FolderLock& lock, fs::path& directory, bool& exists)
{
    const auto unavailable = [&given](std::string why) {
        return Status{Errc::directory_unavailable, "output folder " + platform::text_from_path(given) + ": " + why};
    };
    if (auto ec = platform::resolve_folder(given, directory, exists))
        return unavailable(platform::save_error_text(ec));
    if (auto ec = platform::lock_save_folder(given, true, lock, directory)) {
        if (ec == platform::FileError::foreign_folder)
            return unavailable(platform::save_error_text(ec) + "; use a folder of your own");
        if (ec == platform::FileError::foreign_link || ec == std::errc::not_a_directory)
            return unavailable(platform::save_error_text(ec));
        if (!exists) // one level only: a missing parent is an error
            return {Errc::directory_unavailable,
                    "cannot create directory " + platform::text_from_path(given) + ": " + platform::save_error_text(ec)};
        return io_failure("cannot lock", given, ec);
    }
    return {};
}

// A folder burned from holds the only copies of keys that are inside
// devices now; a journal we cannot read may say so too.
Status refuse_burned_folder(const fs::path& given, const fs::path& directory)
{
    bool burned = false;
    if (Status s = lot_has_claims(directory, burned); !s)
        return {Errc::lot_in_use, "output folder " + platform::text_from_path(given) + ": " + s.message() +
                                      "; nothing generated"};
    if (burned)
        return {Errc::lot_in_use, "output folder " + platform::text_from_path(given) + ": its lot journal " +
                                      std::string(kJournalFile) +
                                      " records burns, and a new batch would lose the private keys of devices "
                                      "already made; nothing generated. Use a new folder"};
    return {};
}

// With the lock held no save of this folder is at work, so this user's
// temporary files here are those of runs that were killed. Returns how
// many were removed.
std::size_t remove_leftovers(const platform::FolderLock& lock, const fs::path& directory)
{
    std::size_t removed = 0;
    std::vector<platform::Leftover> leftovers;
    if (!platform::leftovers_in(lock.folder_handle(), directory, leftovers)) {
        for (const auto& leftover : leftovers)
            if (leftover.mine && !platform::remove_file(lock.through(leftover.path.filename())))
                ++removed;
    }
    return removed;
}

// The batch's two files in the locked folder, written a row at a time and
// put in place together.
class BatchWriter {
public:
    explicit BatchWriter(const fs::path& given)
        : given_(given), private_path_(given / kPrivateKeysFile), public_path_(given / kPublicKeysFile)
    {
    }

    // Creates both files and writes their headers.
    Status open(const platform::FolderLock& lock)
    {
        if (auto ec = private_file_.open(lock.through(kPrivateKeysFile), platform::FileAccess::owner_only))
            return io_failure("cannot create", private_path_, ec);
        if (auto ec = public_file_.open(lock.through(kPublicKeysFile), platform::FileAccess::shared))
            return io_failure("cannot create", public_path_, ec);
        private_csv_.write_field(kIdHeaderField);
        private_csv_.write_field(kPrivateKeyHeaderField);
        private_csv_.write_char('\n');
        public_csv_.write_field(kIdHeaderField);
        public_csv_.write_field(kPublicKeyHeaderField);
        public_csv_.write_char('\n');
        return {};
    }

    Status write(const Device& d)
    {
        const std::string_view id_text(d.id_field.data(), d.id_field.size());
        public_csv_.write_field(id_text);
        public_csv_.write_field(std::string_view(d.public_text.data()));
        public_csv_.write_char('\t');
        public_csv_.write_char('\n');
        private_csv_.write_field(id_text);
        private_csv_.write_field(std::string_view(d.blob_hex.data(), d.blob_hex.size()));
        private_csv_.write_char('\n');

        if (private_sink_.error())
            return io_failure("cannot write", private_path_, private_sink_.error());
        if (public_sink_.error())
            return io_failure("cannot write", public_path_, public_sink_.error());
        return {};
    }

    Status commit()
    {
        if (auto ec = platform::commit_together(private_file_, public_file_))
            return io_failure("cannot save", given_, ec);
        return {};
    }

private:
    fs::path given_;
    fs::path private_path_;
    fs::path public_path_;
    platform::AtomicFileWriter private_file_;
    platform::AtomicFileWriter public_file_;
    FileSink private_sink_{private_file_};
    FileSink public_sink_{public_file_};
    CsvWriter private_csv_{private_sink_};
    CsvWriter public_csv_{public_sink_};
};

// The first `n` devices of a block, made on the pool's threads; the first
// failure stops the others.
Status make_block(WorkerPool& pool, std::vector<Device>& devices, std::vector<DeviceGuid>& guids, std::size_t n)
{
    // One draw for the block's GUIDs: a system call per device cost more
    // than the rest of the batch's work outside key generation.
    if (auto ec = platform::new_device_guids(std::span(guids.data(), n)))
        return {Errc::guid_source_failed, "GUID generator failed: " + ec.message()};
    try {
        pool.run(n, 1, [&devices, &guids](std::size_t k) {
            devices[k].status = make_device(devices[k], guids[k]);
            // The key's text forms passed through make_device's frame too.
            wipe_dead_stack(kDeviceFrameBytes);
            if (!devices[k].status)
                throw DeviceFailed{}; // stops the other threads at their next device
        });
    } catch (const DeviceFailed&) {
        for (std::size_t k = 0; k < n; ++k)
            if (!devices[k].status)
                return devices[k].status;
    }
    return {};
}

// Devices are made a block at a time on the pool's threads, then written
// in order by this thread, so the files are those one thread would write
// and memory stays that of one block whatever the count.
Status write_devices(BatchWriter& files, std::int32_t count, const BatchProgress& progress, unsigned jobs)
{
    WorkerPool pool(jobs);
    const std::size_t block = kDevicesPerThreadAndBlock * pool.size();
    std::vector<Device> devices(std::min<std::size_t>(block, static_cast<std::size_t>(count)));
    std::vector<DeviceGuid> guids(devices.size());
    WipeDevices wipe{guids, devices};

    std::int32_t done = 0;
    while (done < count) {
        const std::size_t n = std::min<std::size_t>(devices.size(), static_cast<std::size_t>(count - done));
        if (Status s = make_block(pool, devices, guids, n); !s)
            return s;
        for (std::size_t k = 0; k < n; ++k) {
            if (Status s = files.write(devices[k]); !s)
                return s;
            ++done;
            if (progress)
                progress(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(count));
        }
        wipe.now(n);
    }
    return {};
}

// Not inlined, so that its frames and those of everything it calls lie below
// generate_batch's, where the wipe on the way out reaches them.
[[gnu::noinline]] Status make_batch(const fs::path& given, std::int32_t count, const BatchProgress& progress,
                                    unsigned jobs, std::size_t* leftovers_removed)
{
    if (leftovers_removed != nullptr)
        *leftovers_removed = 0;
    if (count <= 0)
        return {Errc::invalid_argument, "count must be positive"};

    platform::FolderLock lock;
    fs::path directory;
    bool exists = false;
    if (Status s = lock_output_folder(given, lock, directory, exists); !s)
        return s;
    if (Status s = exists ? refuse_burned_folder(given, directory) : Status{}; !s)
        return s;
    const std::size_t removed = remove_leftovers(lock, directory);
    if (leftovers_removed != nullptr)
        *leftovers_removed = removed;

    BatchWriter files(given);
    if (Status s = files.open(lock); !s)
        return s;
    if (Status s = write_devices(files, count, progress, jobs); !s)
        return s;
    if (Status s = files.commit(); !s)
        return s;
    if (auto ec = lock.confirm())
        return io_failure("cannot save", given, ec);
    return {};
}

} // namespace

Status generate_batch(const fs::path& given, std::int32_t count, const BatchProgress& progress, unsigned jobs,
                      std::size_t* leftovers_removed)
{
    // The rows' digits pass through vector registers on their way into the
    // file buffers, and the system saves those registers on this thread's
    // stack (the resolver of a library's first call, a signal): the last
    // device's primes would stay there as hex once the batch is over.
    const WipeDeadStackOnExit wipe_frames;
    return make_batch(given, count, progress, jobs, leftovers_removed);
}

} // namespace keyloom
