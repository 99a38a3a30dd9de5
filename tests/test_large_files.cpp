// Files past 4 GiB (a batch of ten million devices is 2.4 GB; appends go
// on from there): lengths, reads and appends keep 64-bit offsets on 32-bit
// systems too. The files are sparse, so they cost no disk space.
#include "platform/file_append.h"
#include "platform/file_handle.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace keyloom::platform {
namespace {

using test::TempDir;
using test::write_bytes;

constexpr std::uint64_t kPast4GiB = (std::uint64_t{1} << 32) + 4096 + 7;

// A sparse file of `length` bytes ending in `tail`; false where the file
// system cannot hold such a file.
bool make_sparse(const std::filesystem::path& path, std::uint64_t length, const std::string& tail)
{
    std::error_code ec;
    write_bytes(path, "");
    std::filesystem::resize_file(path, length - tail.size(), ec);
    if (ec)
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    const bool ok = fd >= 0 && ::write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

TEST(LargeFiles, LengthReadAndAppendPast4GiB)
{
    TempDir dir;
    const auto path = dir.path() / "devices.csv";
    if (!make_sparse(path, kPast4GiB, "tail\n"))
        GTEST_SKIP() << "no sparse file of this size here";

    FileHandle file;
    ASSERT_FALSE(open_for_reading(path, file));
    std::uint64_t length = 0;
    ASSERT_FALSE(file_length(file, length));
    EXPECT_EQ(length, kPast4GiB);
    std::string back(5, '\0');
    std::size_t got = 0;
    ASSERT_FALSE(read_at(file, kPast4GiB - 5, std::as_writable_bytes(std::span(back)), got));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(back, "tail\n");
    file = FileHandle();

    ASSERT_FALSE(append_record(path, std::string_view("next\n"), FileAccess::shared));
    ASSERT_FALSE(open_for_reading(path, file));
    ASSERT_FALSE(file_length(file, length));
    EXPECT_EQ(length, kPast4GiB + 5);
    back.assign(10, '\0');
    ASSERT_FALSE(read_at(file, kPast4GiB - 5, std::as_writable_bytes(std::span(back)), got));
    EXPECT_EQ(back.substr(0, got), "tail\nnext\n");
}

} // namespace
} // namespace keyloom::platform
