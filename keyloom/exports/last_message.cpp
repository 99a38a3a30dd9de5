/*
 * Keeps one message in a static buffer that each store overwrites and the exported getter hands
 * out by address, so a pointer fetched earlier shows the newest text.
 */
#include "last_message.h"

#include "keyloom.h"

#include <cstring>

namespace keyloom {

namespace {
char g_last_message[1024]; // zero at load: reads as ""
}

void SetLastMessage(std::string_view text) noexcept
{
    // One byte is held back for the terminator: a 2000-byte text is cut to 1023.
    std::size_t n = text.size() < sizeof g_last_message - 1 ? text.size() : sizeof g_last_message - 1;
    if (const void* nul = std::memchr(text.data(), '\0', n))
        n = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    std::memcpy(g_last_message, text.data(), n);
    g_last_message[n] = '\0';
}

const char* LastMessage() noexcept { return g_last_message; }

} // namespace keyloom

extern "C" KEYLOOM_API const char* KEYLOOM_CALL RSA_GetLastError(void) { return keyloom::LastMessage(); }
