#include "secure_memory.h"

#include <algorithm>
#include <array>

namespace keyloom {

namespace {

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KEYLOOM_X86_REGISTERS 1
#endif

#if KEYLOOM_X86_REGISTERS && defined(__x86_64__)
// The C library's copies keep their data in zmm16-31, which no vzeroupper
// clears; they are free to change in both ABIs.
[[gnu::target("avx512f"), gnu::noinline]] void zero_upper_bank() noexcept
{
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
                     : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
                       "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

#if KEYLOOM_X86_REGISTERS
// Zeroes the vector registers a function may change. Registers the caller
// keeps (xmm6-15 on 64-bit Windows) are left alone: clobbering them would
// make the compiler save them here, on the stack.
[[gnu::noinline]] void zero_vector_registers() noexcept
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        zero_upper_bank();
#endif
#if defined(__x86_64__) && defined(_WIN32)
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroupper" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
    asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                 "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
#elif defined(__x86_64__)
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    else
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                     "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                     "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                     "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                     "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                     "pxor %%xmm15, %%xmm15" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                           "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#else
    // 32-bit: every vector register is the callee's to change; a processor
    // without SSE2 has none that the copies use.
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
    else if (__builtin_cpu_supports("sse2"))
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                     "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                     "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#endif
}
#else
void zero_vector_registers() noexcept {}
#endif

} // namespace

// Not inlined, so that the array lies below the caller's frame, over the
// frames that are gone.
// Only the top `depth` bytes of the array are written: those next to the
// caller's frame, where the nearest dead frames lay.
[[gnu::noinline]] void wipe_dead_stack(std::size_t depth) noexcept
{
    std::array<unsigned char, kDeadStackBytes> frames;
    depth = std::min(depth, frames.size());
    secure_wipe(frames.data() + frames.size() - depth, depth);
    // Last: the wipe itself runs through the C library's copies.
    zero_vector_registers();
}

} // namespace keyloom
