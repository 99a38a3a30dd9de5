#include "batch_gcd.h"

#include "secret_int.h"
#include "worker_pool.h"

namespace keyloom {

std::vector<std::size_t> moduli_sharing_primes(std::span<const Modulus> moduli, WorkerPool& pool)
{
    const std::size_t count = moduli.size();
    if (count < 2)
        return {};

    // GMP must not run out of memory part-way (it can neither fail nor
    // unwind cleanly then), so the peak is had first or the call fails
    // here: every level of the tree holds all the moduli's bits again, the
    // cofactors as much as one level, and the multiplications at the top
    // take several times their operands in temporaries; each node costs
    // its header and allocation besides.
    std::size_t levels = 1;
    for (std::size_t n = count; n > 1; n = (n + 1) / 2)
        ++levels;
    constexpr std::size_t kNodeOverhead = sizeof(SecretInt) + 32;
    reserve_or_throw(count * (sizeof(Modulus) * (levels + 8) + 4 * kNodeOverhead));

    // Product tree: level 0 holds the moduli, each level above the products
    // of pairs; an odd one out moves up alone. Nodes are SecretInts because
    // a remainder can hold a shared prime.
    std::vector<std::vector<SecretInt>> tree(1);
    tree[0].resize(count);
    for (std::size_t i = 0; i < count; ++i)
        tree[0][i].assign(moduli[i]);
    while (tree.back().size() > 1) {
        const auto& below = tree.back();
        std::vector<SecretInt> level((below.size() + 1) / 2);
        pool.run(level.size(), 0, [&](std::size_t i) {
            if (2 * i + 1 < below.size())
                mpz_mul(level[i], below[2 * i], below[2 * i + 1]);
            else
                mpz_set(level[i], below[2 * i]);
        });
        tree.push_back(std::move(level));
    }

    // Cofactor tree, top down: for each node v, c(v) = (product of all the
    // moduli outside v) mod v. A child's is its parent's times its sibling,
    // reduced mod the child, which needs no squares of the tree's nodes.
    std::vector<SecretInt> cofactors(1);
    mpz_set_ui(cofactors[0], 1);
    for (std::size_t depth = tree.size() - 1; depth-- > 0;) {
        auto& level = tree[depth];
        std::vector<SecretInt> next(level.size());
        pool.run(level.size(), 0, [&](std::size_t i) {
            const std::size_t sibling = i ^ 1;
            mpz_ptr c = next[i];
            // Both factors are reduced first: two divisions of half the size
            // cost less than one of a product three times the child's size.
            mpz_mod(c, cofactors[i / 2], level[i]);
            if (sibling < level.size()) {
                SecretInt s;
                mpz_mod(s, level[sibling], level[i]);
                mpz_mul(c, c, s);
                mpz_mod(c, c, level[i]);
            }
        });
        cofactors = std::move(next);
        // This level is done with; level 0 is still needed for the last step.
        if (depth > 0)
            std::vector<SecretInt>().swap(level);
    }

    // A modulus shares a prime with another exactly when it has a common
    // factor with the product of all the others.
    std::vector<char> shares(count, 0);
    pool.run(count, 0, [&](std::size_t i) {
        SecretInt g;
        mpz_gcd(g, cofactors[i], tree[0][i]);
        shares[i] = mpz_cmp_ui(g.get(), 1) != 0;
    });
    std::vector<std::size_t> sharing;
    for (std::size_t i = 0; i < count; ++i)
        if (shares[i])
            sharing.push_back(i);
    return sharing;
}

std::vector<std::size_t> moduli_sharing_primes(std::span<const Modulus> moduli)
{
    WorkerPool pool;
    return moduli_sharing_primes(moduli, pool);
}

} // namespace keyloom
