#include "secret_int.h"

#include "secure_memory.h"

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

// GMP unwinds cleanly through its own frames: it holds no locks and its
// temporaries are only leaked, which is acceptable on the way to an error exit.
void* allocate(std::size_t size)
{
    void* p = std::malloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* reallocate(void* old, std::size_t, std::size_t size)
{
    void* p = std::realloc(old, size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void release(void* p, std::size_t) noexcept { std::free(p); }

} // namespace

void use_throwing_gmp_allocation() noexcept { mp_set_memory_functions(allocate, reallocate, release); }

} // namespace keyloom
