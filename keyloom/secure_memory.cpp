#include "secure_memory.h"

#include <algorithm>
#include <array>

namespace keyloom {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))

namespace {

#define KEYLOOM_PXOR(n) "pxor %%xmm" #n ", %%xmm" #n "\n\t"
#define KEYLOOM_VPXORD(n) "vpxord %%ymm" #n ", %%ymm" #n ", %%ymm" #n "\n\t"

// The registers a called function may change: all of them but xmm6-15 on
// 64-bit Windows, which the caller keeps. Clobbering those would make the
// compiler save them here, on the stack.
#if defined(__x86_64__) && defined(_WIN32)
#define KEYLOOM_FREE_XMM "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5"
#define KEYLOOM_PXOR_FREE KEYLOOM_PXOR(0) KEYLOOM_PXOR(1) KEYLOOM_PXOR(2) KEYLOOM_PXOR(3) KEYLOOM_PXOR(4) KEYLOOM_PXOR(5)
#elif defined(__x86_64__)
#define KEYLOOM_FREE_XMM                                                                                               \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", \
        "xmm14", "xmm15"
#define KEYLOOM_PXOR_FREE                                                                                              \
    KEYLOOM_PXOR(0) KEYLOOM_PXOR(1) KEYLOOM_PXOR(2) KEYLOOM_PXOR(3) KEYLOOM_PXOR(4) KEYLOOM_PXOR(5) KEYLOOM_PXOR(6)    \
    KEYLOOM_PXOR(7) KEYLOOM_PXOR(8) KEYLOOM_PXOR(9) KEYLOOM_PXOR(10) KEYLOOM_PXOR(11) KEYLOOM_PXOR(12)                 \
    KEYLOOM_PXOR(13) KEYLOOM_PXOR(14) KEYLOOM_PXOR(15)
#else
#define KEYLOOM_FREE_XMM "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#define KEYLOOM_PXOR_FREE                                                                                              \
    KEYLOOM_PXOR(0) KEYLOOM_PXOR(1) KEYLOOM_PXOR(2) KEYLOOM_PXOR(3) KEYLOOM_PXOR(4) KEYLOOM_PXOR(5) KEYLOOM_PXOR(6)    \
    KEYLOOM_PXOR(7)
#endif

// Each with the instruction set it needs, whatever the build's baseline;
// only called where the processor has it.
[[gnu::target("sse2"), gnu::noinline]] void zero_xmm() noexcept
{
    asm volatile(KEYLOOM_PXOR_FREE ::: KEYLOOM_FREE_XMM);
}

// Also the upper halves of every ymm, which a pxor leaves.
[[gnu::target("avx"), gnu::noinline]] void zero_ymm() noexcept
{
#if defined(_WIN32) && defined(__x86_64__)
    asm volatile("vzeroupper\n\t" KEYLOOM_PXOR_FREE ::: KEYLOOM_FREE_XMM);
#else
    asm volatile("vzeroall" ::: KEYLOOM_FREE_XMM);
#endif
}

#if defined(__x86_64__)
// The C library's copies keep their data in ymm16-31 where the processor
// has them (AVX-512 with its 256-bit forms), which no vzeroupper clears;
// they are free to change in both ABIs. The 256-bit form clears the whole
// register without the slower clock that 512-bit instructions can bring.
[[gnu::target("avx512vl"), gnu::noinline]] void zero_upper_bank() noexcept
{
    asm volatile(KEYLOOM_VPXORD(16) KEYLOOM_VPXORD(17) KEYLOOM_VPXORD(18) KEYLOOM_VPXORD(19) KEYLOOM_VPXORD(20)
                     KEYLOOM_VPXORD(21) KEYLOOM_VPXORD(22) KEYLOOM_VPXORD(23) KEYLOOM_VPXORD(24) KEYLOOM_VPXORD(25)
                         KEYLOOM_VPXORD(26) KEYLOOM_VPXORD(27) KEYLOOM_VPXORD(28) KEYLOOM_VPXORD(29) KEYLOOM_VPXORD(30)
                             KEYLOOM_VPXORD(31) ::
                                 : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                                   "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

} // namespace

void wipe_vector_registers() noexcept
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512vl"))
        zero_upper_bank();
#endif
    if (__builtin_cpu_supports("avx"))
        zero_ymm();
    else if (__builtin_cpu_supports("sse2"))
        zero_xmm(); // a 32-bit processor without it has no vector registers the copies use
}

#else
void wipe_vector_registers() noexcept {}
#endif

// Not inlined, so that the array lies below the caller's frame, over the
// frames that are gone. Only its top `depth` bytes are written: those next
// to the caller's frame, where the nearest dead frames lay.
[[gnu::noinline]] void wipe_dead_stack(std::size_t depth) noexcept
{
    std::array<unsigned char, kDeadStackBytes> frames;
    depth = std::min(depth, frames.size());
    secure_wipe(frames.data() + frames.size() - depth, depth);
    // Last: the wipe itself runs through the C library's copies.
    wipe_vector_registers();
}

} // namespace keyloom
