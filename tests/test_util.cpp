#include "test_util.h"

#if defined(_WIN32)
#include "platform/path_text.h"
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <algorithm>
#include <random>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace keyloom::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
#if defined(_WIN32)
    // No mkdtemp: a random name, made with create_directory, which fails if it exists.
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("keyloom-test-" + std::to_string(rd()));
        if (fs::create_directory(candidate))
            path_ = candidate;
    }
    if (path_.empty())
        throw std::runtime_error("cannot make a temporary folder");
#else
    std::string tmpl = (fs::temp_directory_path() / "keyloom-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // Windows deletes no read-only file.
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool use_ram_disk_for_temp()
{
#if !defined(_WIN32)
    if (::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 1);
#endif
    return true;
}

std::string text(const fs::path& path)
{
#if defined(_WIN32)
    return platform::text_from_path(path); // the ANSI code page
#else
    return path.native();
#endif
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

#if !defined(_WIN32)
unsigned file_mode(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return st.st_mode & 0777;
}
#endif

std::vector<std::uint8_t> from_hex(std::string_view hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace keyloom::test
