/*
 * Hashes a byte stream in 64-byte blocks. update passes its bytes to detail::feed, which sends
 * whole blocks to compress and keeps the remainder in block_; finish pads that remainder,
 * compresses it and writes the eight state words out. compress chooses between two routines that
 * advance state_ to the same values, so the choice affects speed, not the digest. finish pads in
 * place and resets nothing, so a second message needs a new object.
 */
#include "digest/sha256.hpp"

#include "digest/blocks.hpp"
#include "host/bytes.hpp"

#include <algorithm>
#include <cstring>

#if VMX_DIGEST_SHA_NI
#include <immintrin.h>
#endif

namespace vmx::digest {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers here pass 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void compress_portable(std::array<std::uint32_t, 8>& state_, const std::uint8_t* block) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) w[i] = host::read_be32(block + 4 * i);
    // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t t1 =
            h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const std::uint32_t t2 =
            (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The registers move down one place, last first, so that each takes its neighbour's old
        // value. t1 and t2 are computed beforehand because they read the registers as they stood.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

#if VMX_DIGEST_SHA_NI
// The x86 SHA extensions: the four-round groups of the message schedule and the rounds in
// hardware, several times faster than the rounds in C++.

__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t* state,
                                                                 const std::uint8_t* data,
                                                                 std::size_t blocks) {
    // Reverses the bytes within each 32-bit lane, because the message words are big-endian and the
    // lanes little-endian.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The state as the instructions hold it: ABEF and CDGH.
    __m128i cdab =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    // The names read from the highest lane down. The load puts state[0] in the lowest lane, so
    // these shuffles, the alignr and the blend regroup the words.
    __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
        // Sixteen groups of four rounds. w is a ring of the last four vectors, and w[i & 3] is the
        // oldest, overwritten once its successor is made.
        for (int i = 0; i < 16; ++i) {
            __m128i x;
            if (i < 4) {
                x = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
            } else {
                // For i = 4, msg1 combines w[0..3] with s0 of w[1..4], the alignr adds w[9..12],
                // and msg2 adds s1 of w[14..17], making the last two from its own first results.
                x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                x = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
            }
            w[i & 3] = x;
            __m128i m = _mm_add_epi32(
                x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound.data() + 4 * i)));
            // Each call does two rounds with the low two words of m, and the old ABEF serves as
            // the new CDGH. The variables therefore swap roles, and the second call swaps them
            // back; the shuffle between brings down the upper two words.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the regrouping, so that state again holds a to h in order, as the portable rounds
    // expect.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif
}  // namespace

// Whole blocks, with the processor's SHA instructions where it has them.
void Sha256::compress(const std::uint8_t* data, std::size_t blocks) {
#if VMX_DIGEST_SHA_NI
    // The processor is asked once per process, while rounds_ is tested on each call, so one object
    // can be held to the portable rounds.
    static const bool hardware = detail::has_sha_extensions();
    if (hardware && rounds_ == Rounds::kFastest) {
        compress_sha_ni(state_.data(), data, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, data += 64) compress_portable(state_, data);
}

void Sha256::update(const std::uint8_t* data, std::size_t n) {
    detail::feed(block_, used_, length_, data, n,
                 [this](const std::uint8_t* p, std::size_t blocks) { compress(p, blocks); });
}

Sha256Digest Sha256::finish() {
    // With 55 bytes waiting the padding fits one block; with 56 the length no longer fits, and a
    // second block is compressed. The true asks for a big-endian length.
    detail::pad(block_, used_, length_, true, [this](const std::uint8_t* p) { compress(p, 1); });
    Sha256Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) host::write_be32(digest.data() + 4 * i, state_[i]);
    return digest;
}

std::string to_hex(const Sha256Digest& digest) {
    return detail::hex_digits(digest);
}

Sha256Digest sha256_of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string sha256_hex(std::string_view bytes) {
    return to_hex(sha256_of(bytes));
}

}  // namespace vmx::digest
