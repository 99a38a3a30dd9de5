#include "batch.h"

#include "csv.h"
#include "device_key.h"
#include "hex_codec.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/guid_source.h"
#include "platform/path_text.h"
#include "secure_memory.h"

#include <cstring>
#include <string>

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
    return {Errc::io_error, std::string(what) + " " + platform::text_from_path(path) + ": " + ec.message()};
}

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

Status generate_batch(const fs::path& directory, std::int32_t count, const BatchProgress& progress)
{
    if (count <= 0)
        return {Errc::invalid_argument, "count must be positive"};

    // One level only: a missing parent is an error, as is a path naming a file.
    if (!DirectoryExists(directory)) {
        if (auto ec = platform::make_directory(directory))
            return {Errc::directory_unavailable, "cannot create directory " + platform::text_from_path(directory) + ": " + ec.message()};
    }

    platform::AtomicFileWriter private_file;
    platform::AtomicFileWriter public_file;
    const fs::path private_path = directory / kPrivateKeysFile;
    const fs::path public_path = directory / kPublicKeysFile;
    if (auto ec = private_file.open(private_path, platform::FileAccess::owner_only))
        return io_failure("cannot create", private_path, ec);
    if (auto ec = public_file.open(public_path, platform::FileAccess::shared))
        return io_failure("cannot create", public_path, ec);

    FileSink private_sink(private_file);
    FileSink public_sink(public_file);
    CsvWriter private_csv(private_sink);
    CsvWriter public_csv(public_sink);

    private_csv.write_field(kIdHeaderField);
    private_csv.write_field(kPrivateKeyHeaderField);
    private_csv.write_char('\n');
    public_csv.write_field(kIdHeaderField);
    public_csv.write_field(kPublicKeyHeaderField);
    public_csv.write_char('\n');

    // Key material lives only in these buffers, wiped on every way out.
    PublicKeyText public_text{};
    KeyBlob blob{};
    std::array<char, kBlobDigits> blob_hex{};
    WipeOnExit wipe_text(public_text);
    WipeOnExit wipe_blob(blob);
    WipeOnExit wipe_hex(blob_hex);

    std::array<char, kIdFieldSize> id_field{};
    id_field[kIdDigits] = '\t';
    for (std::int32_t i = 0; i < count; ++i) {
        DeviceGuid guid;
        if (auto ec = platform::new_device_guid(guid))
            return {Errc::guid_source_failed, "GUID generator failed: " + ec.message()};
        const auto id = MakeDeviceId(guid);
        hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), kDeviceIdChars),
                   std::span(id_field.data(), kIdDigits));

        public_text.fill('\0');
        if (Status s = GenerateDeviceKey(public_text, blob); !s)
            return s;
        hex_encode(blob, blob_hex);

        const std::string_view id_text(id_field.data(), id_field.size());
        public_csv.write_field(id_text);
        public_csv.write_field(std::string_view(public_text.data()));
        public_csv.write_char('\t');
        public_csv.write_char('\n');
        private_csv.write_field(id_text);
        private_csv.write_field(std::string_view(blob_hex.data(), blob_hex.size()));
        private_csv.write_char('\n');

        if (private_sink.error())
            return io_failure("cannot write", private_path, private_sink.error());
        if (public_sink.error())
            return io_failure("cannot write", public_path, public_sink.error());
        if (progress)
            progress(static_cast<std::uint64_t>(i) + 1, static_cast<std::uint64_t>(count));
    }

    if (auto ec = platform::commit_together(private_file, public_file))
        return io_failure("cannot save", directory, ec);
    return {};
}

} // namespace keyloom
