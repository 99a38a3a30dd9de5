// `keyloom verify` on an arbitrary pair of batch files. The input is split
// at its first 0xFF byte into privateKeys.csv and publicKeys.csv (no 0xFF:
// publicKeys.csv is empty). Whatever the files hold, verify reports
// findings within its limit, never counts more devices than lines, and
// passes a pair only when every line has its exact form.
#include "fuzz_util.h"
#include "verify.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void put(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    keyloom::fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path folder = [] {
        const keyloom::fuzz::ScratchFile name(".verify");
        fs::create_directories(name.path());
        return fs::path(name.path());
    }();
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const auto cut = all.find('\xFF');
    const std::string_view priv = all.substr(0, cut);
    const std::string_view pub = cut == all.npos ? std::string_view() : all.substr(cut + 1);
    put(folder / "privateKeys.csv", priv);
    put(folder / "publicKeys.csv", pub);

    keyloom::VerifyOptions options;
    options.max_findings = 8;
    const fs::path folders[] = {folder};
    const auto report = keyloom::verify_batches(folders, options);
    if (report.findings.size() > options.max_findings || report.findings.size() > report.problems)
        std::abort();
    if (report.devices > static_cast<std::uint64_t>(std::count(priv.begin(), priv.end(), '\n')) + 1)
        std::abort();
    if (report.ok() && priv.find("\r\n") == priv.npos)
        std::abort(); // a passing pair has at least its header line, ended by CR LF
    return 0;
}
