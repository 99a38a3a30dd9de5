// What only the Windows build can show: paths joined with a backslash,
// folder names in the ANSI code page, owner-only access lists on the files
// that hold private keys, and a batch that cannot replace a file held open
// by another program leaving both files as they were; a folder's lock
// that another save holds is waited for only so long, and said so.
#include "keyloom.h"

#include "platform/file_system.h"
#include "platform/save_target.h"
#include "platform/win32_support.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using keyloom::test::read_bytes;
using keyloom::test::TempDir;
using keyloom::test::text;

// Passes the bytes of the path to Windows unchanged, with no conversion by std::filesystem in
// between.
bool exists_as_given(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(WindowsBatch, FilesAreJoinedWithABackslash)
{
    TempDir dir;
    const std::string folder = text(dir.path()) + "\\lot";
    ASSERT_EQ(RSA_BatchGenerateDevices(folder.c_str(), 2, "other", "V1.0.0", "V1.0.0"), 2);
    EXPECT_TRUE(exists_as_given(folder + "\\privateKeys.csv"));
    EXPECT_TRUE(exists_as_given(folder + "\\publicKeys.csv"));
    // With the separator lost, names such as "lotprivateKeys.csv" would stand beside the folder or
    // in its place.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"lot"});
}

TEST(WindowsBatch, FolderNamedInTheAnsiCodePage)
{
    if (::GetACP() != 1252)
        GTEST_SKIP() << "the name below is written for code page 1252";
    TempDir dir;
    // Byte 0xE9 is e-acute in code page 1252. The check below looks for the wide name, so a folder
    // made from a wrongly converted name would not be found.
    const std::string folder = text(dir.path()) + "\\caf\xE9";
    ASSERT_EQ(RSA_BatchGenerateDevices(folder.c_str(), 1, "other", "V1.0.0", "V1.0.0"), 1);
    EXPECT_TRUE(fs::exists(dir.path() / L"caf\u00e9" / "privateKeys.csv"));
}

// The access list of a file: whether it ignores the folder's, and its entries.
struct Access {
    bool is_protected = false;
    std::vector<std::pair<BYTE, std::string>> entries; // ACE type, SID as text
};

// Windows allocates the string, so it is copied before LocalFree gives it back.
std::string sid_text(PSID sid)
{
    LPSTR s = nullptr;
    if (!::ConvertSidToStringSidA(sid, &s))
        return "?";
    std::string out(s);
    ::LocalFree(s);
    return out;
}

using AceList = std::vector<std::pair<BYTE, std::string>>;

// A null list yields no entries, which differs from the single entry the tests expect.
AceList entries_of(PACL dacl)
{
    AceList out;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            continue;
        const auto* header = static_cast<ACE_HEADER*>(ace);
        // SidStart is the first part of a SID stored inside the entry, so its address serves as
        // the SID. Entries of other types are laid out differently and get "?", but they still
        // count and spoil a comparison with the expected list.
        out.emplace_back(header->AceType, header->AceType == ACCESS_ALLOWED_ACE_TYPE
                                              ? sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)
                                              : "?");
    }
    return out;
}

// Reads the list that is really on the file. If that fails, the test is marked as failed and the
// result stays unprotected and empty.
Access access_of(const fs::path& path)
{
    Access out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &sd);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (rc != ERROR_SUCCESS)
        return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    out.is_protected = (control & SE_DACL_PROTECTED) != 0;
    // dacl points into sd, so the entries are copied out before sd is freed.
    out.entries = entries_of(dacl);
    ::LocalFree(sd);
    return out;
}

// The first GetTokenInformation call has no buffer and only reports the size needed; the second
// fills it. User.Sid points into that buffer, so the text is made while the buffer still exists.
std::string current_user()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

TEST(WindowsAccess, OwnerOnlyDescriptorGrantsTheCurrentUserAlone)
{
    keyloom::platform::win32::OwnerOnly owner_only;
    ASSERT_NE(owner_only.attributes(), nullptr) << owner_only.error().message();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(owner_only.descriptor(), &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "rights of the folder would be inherited";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(owner_only.descriptor(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr) << "no list would grant everyone everything";
    // One allow entry for the user and nothing else. This also means that entry 0, fetched next,
    // should be there.
    EXPECT_EQ(entries_of(dacl), (AceList{{ACCESS_ALLOWED_ACE_TYPE, current_user()}}));
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    // The generic right can be compared here because the descriptor has not been applied to a file
    // yet; on a file Windows maps it to specific file rights. That is why Access records no mask.
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
}

// Wine's ntdll.dll exports this function and the one in Windows does not. The module is loaded in
// every process, so its handle needs no LoadLibrary.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WindowsAccess, KeyFilesCarryTheOwnerOnlyList)
{
    TempDir dir;
    const std::string folder = text(dir.path());
    ASSERT_EQ(RSA_BatchGenerateDevices(folder.c_str(), 1, "other", "V1.0.0", "V1.0.0"), 1);
    const unsigned char guid[16] = {1, 2, 3};
    const unsigned char blob[KEYLOOM_KEY_BLOB_SIZE] = {4, 5, 6};
    ASSERT_EQ(RSA_SavePrivateKeyBin((folder + "\\keys.bin").c_str(), guid, blob), 1);
    ASSERT_EQ(RSA_SavePrivateKeyCsv((folder + "\\keys.csv").c_str(), guid, blob), 1);
    // The test is skipped only when Wine shows no protected list. On Windows itself an unprotected
    // file goes on to the loop and fails there.
    if (under_wine() && !access_of(dir / "privateKeys.csv").is_protected)
        GTEST_SKIP() << "Wine keeps no access lists; the Unix modes it gives instead are checked by compare_with_linux.sh";

    // The three files come from three different calls: the batch, the binary save and the CSV
    // save.
    for (const char* name : {"privateKeys.csv", "keys.bin", "keys.csv"}) {
        const Access a = access_of(dir / name);
        EXPECT_TRUE(a.is_protected) << name;
        EXPECT_EQ(a.entries, (AceList{{ACCESS_ALLOWED_ACE_TYPE, current_user()}})) << name;
    }
    // Public keys get the folder's usual rights.
    EXPECT_FALSE(access_of(dir / "publicKeys.csv").is_protected);
}

TEST(WindowsBatch, FileHeldOpenByAnotherProgramLeavesBothFilesAsTheyWere)
{
    TempDir dir;
    const std::string folder = text(dir.path());
    ASSERT_EQ(RSA_BatchGenerateDevices(folder.c_str(), 2, "other", "V1.0.0", "V1.0.0"), 2);
    // The contents are kept for comparison. The next batch asks for 3 devices instead of 2, so a
    // file replaced by mistake would differ.
    const std::string private_before = read_bytes(dir / "privateKeys.csv");
    const std::string public_before = read_bytes(dir / "publicKeys.csv");

    // Another program reads publicKeys.csv and lets nobody rename or delete it.
    const HANDLE held = ::CreateFileW((dir / "publicKeys.csv").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RSA_BatchGenerateDevices(folder.c_str(), 3, "other", "V1.0.0", "V1.0.0"), -1);
    ::CloseHandle(held);

    // Nobody held privateKeys.csv, so it could have been replaced by itself. Its old contents show
    // that the two files change together or not at all.
    EXPECT_EQ(read_bytes(dir / "privateKeys.csv"), private_before);
    EXPECT_EQ(read_bytes(dir / "publicKeys.csv"), public_before);
    // The exact list also shows that the failed batch left no temporary or backup file behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"privateKeys.csv", "publicKeys.csv"}));
}

// The folder's named mutex, held by another thread (a mutex is its
// thread's), makes a save wait only as long as set, announced once.
TEST(WindowsLock, HeldMutexWaitIsBoundedAndAnnounced)
{
    namespace platform = keyloom::platform;
    TempDir dir;
    platform::FolderLock held;
    // lock_folder returns an error code, which is false on success, so this asserts that the lock
    // was taken.
    ASSERT_FALSE(platform::lock_folder(dir.path(), held));
    int announced = 0;
    platform::LockWait wait;
    wait.limit = std::chrono::milliseconds(400);
    // The announcement falls due well before the limit of 400 ms, so the wait has to pass it and
    // then run out.
    wait.announce_after = std::chrono::milliseconds(100);
    wait.announce = [&](const fs::path&) { ++announced; };
    platform::set_lock_wait(wait);
    std::error_code waited;
    // The thread that owns a Windows mutex can take it again without waiting, so the second
    // attempt needs a thread of its own. The join orders its writes to waited and announced before
    // the checks.
    std::thread([&] {
        platform::FolderLock second;
        waited = platform::lock_folder(dir.path(), second);
    }).join();
    // The wait settings outlive this test, so the defaults are put back before anything is
    // checked.
    platform::set_lock_wait({});
    EXPECT_EQ(waited, platform::make_error_code(platform::FileError::lock_timeout));
    EXPECT_EQ(announced, 1);
    // Released on the thread that took it, as a Windows mutex requires. The next attempt must then
    // succeed, which shows that the timeout left the lock usable.
    held.release();
    std::thread([&] {
        platform::FolderLock second;
        waited = platform::lock_folder(dir.path(), second);
    }).join();
    EXPECT_FALSE(waited);
}

} // namespace
