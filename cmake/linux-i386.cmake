# 32-bit x86 Linux build on an x86-64 Debian machine: gcc -m32 (g++-multilib)
# against the :i386 development packages, its programs run under qemu's
# user-mode emulator. This is where 32-bit GMP limbs, a 32-bit size_t and
# the portable word arithmetic meet real key generation, batches and files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)

# pkg-config sees the i386 packages only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Called per program, never registered with the kernel for all i386 programs.
find_program(KEYLOOM_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYLOOM_QEMU_I386};-L;/)
