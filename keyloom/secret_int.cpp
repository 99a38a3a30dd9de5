#include "secret_int.h"

#include "secure_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace keyloom {

SecretInt::~SecretInt()
{
    if (v_->_mp_alloc > 0)
        secure_wipe(v_->_mp_d, static_cast<std::size_t>(v_->_mp_alloc) * sizeof(mp_limb_t));
    mpz_clear(v_);
}

void SecretInt::assign(std::span<const std::uint8_t> big_endian)
{
    mpz_import(v_, big_endian.size(), 1, 1, 1, 0, big_endian.data());
}

bool SecretInt::write_to(std::span<std::uint8_t> field) const noexcept
{
    std::memset(field.data(), 0, field.size());
    if (mpz_sgn(v_) == 0)
        return true;
    const std::size_t bytes = (mpz_sizeinbase(v_, 2) + 7) / 8;
    if (bytes > field.size())
        return false;
    std::size_t written = 0;
    mpz_export(field.data() + (field.size() - bytes), &written, 1, 1, 1, 0, v_);
    return true;
}

namespace {

std::atomic<OutOfMemoryHandler> g_out_of_memory{nullptr};

[[noreturn]] void out_of_memory() noexcept
{
    if (const OutOfMemoryHandler handler = g_out_of_memory.load())
        handler();
    std::abort();
}

void* allocate(std::size_t size) noexcept
{
    void* p = std::malloc(size);
    if (p == nullptr)
        out_of_memory();
    return p;
}

// Never realloc: it may move the block and leave the old bytes behind unwiped.
void* reallocate(void* old, std::size_t old_size, std::size_t size) noexcept
{
    void* p = allocate(size);
    std::memcpy(p, old, std::min(old_size, size));
    secure_wipe(old, old_size);
    std::free(old);
    return p;
}

void release(void* p, std::size_t size) noexcept
{
    secure_wipe(p, size);
    std::free(p);
}

} // namespace

void use_wiping_gmp_allocation(OutOfMemoryHandler handler) noexcept
{
    g_out_of_memory.store(handler);
    mp_set_memory_functions(allocate, reallocate, release);
}

void reserve_or_throw(std::size_t bytes)
{
    // Taken and given back at once: under an address-space limit (or with
    // overcommit off) the allocation fails exactly when the memory is not there.
    void* probe = std::malloc(bytes);
    if (probe == nullptr)
        throw std::bad_alloc();
    std::free(probe);
}

} // namespace keyloom
