#include "ownership.h"

#include "temp_name.h"

namespace keyloom::platform {

namespace fs = std::filesystem;

// Owner-only access lists guard private key files here; no owner rule.
std::error_code owner_facts(const fs::path&, OwnerFacts& out) noexcept
{
    out = OwnerFacts{};
    return {};
}

std::error_code owner_facts(const FileHandle&, OwnerFacts& out) noexcept
{
    out = OwnerFacts{};
    return {};
}

// The folder is held open by the caller; its path names it.
std::error_code leftovers_in(const FileHandle&, const fs::path& folder, std::vector<Leftover>& out) noexcept
{
    return leftovers_in(folder, out);
}

std::error_code leftovers_in(const fs::path& folder, std::vector<Leftover>& out) noexcept
{
    try {
        out.clear();
        std::error_code ec;
        for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
             it.increment(ec))
            if (is_temporary_name(it->path().filename().string()))
                out.push_back({it->path(), false});
        return ec;
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (...) {
        return std::make_error_code(std::errc::io_error); // a name the code page cannot hold
    }
}

} // namespace keyloom::platform
