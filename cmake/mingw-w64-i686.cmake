# Cross build for 32-bit (x86) Windows with Debian's MinGW-w64. Nothing here
# runs its programs (these machines cannot start 32-bit Windows processes),
# so no emulator: only the tests that inspect the built files take part.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KEYLOOM_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
