// Batch GCD: which moduli of a list share a prime factor with another one,
// in quasi-linear time by a product tree and a remainder tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keyloom {

class WorkerPool;

using Modulus = std::array<std::uint8_t, 32>; // big-endian

// Indexes (ascending) of the moduli that share a prime factor with another
// modulus of the list. The moduli must be distinct and non-zero. The tree
// levels are computed on `pool`'s threads. Throws std::bad_alloc, before the
// arithmetic starts, when the memory it will need cannot be had.
std::vector<std::size_t> moduli_sharing_primes(std::span<const Modulus> moduli, WorkerPool& pool);
std::vector<std::size_t> moduli_sharing_primes(std::span<const Modulus> moduli);

} // namespace keyloom
