/*
 * Computes MD5, SHA-1 and CRC-32 over data given in pieces. Md5 and Sha1 work alike: update goes
 * through detail::feed, which hands whole 64-byte blocks to compress and holds the rest in block_,
 * and finish pads that rest and writes out the state words. They differ in byte order, MD5 being
 * little-endian and SHA-1 big-endian throughout, and Sha1 alone has a hardware path. crc32 keeps
 * no object: the caller passes the previous result back in.
 */
#include "digest/track_digests.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "digest/blocks.hpp"
#include "host/bytes.hpp"

#if VMX_DIGEST_SHA_NI
#include <immintrin.h>
#endif

namespace vmx::digest {

namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the callers here pass 1 to 30.
constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// ---- MD5 ----

constexpr std::uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// The row is the group of sixteen steps and the column the step modulo four: step 17 takes row 1,
// column 1, a rotation by 9.
constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_block(std::array<std::uint32_t, 4>& state, const std::uint8_t* p) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = host::read_le32(p + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Unrolled by the compiler: every index below is a constant once i is.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            // Picks c where a bit of b is set and d where it is clear, without needing ~b. The
            // next group does the same with d choosing between b and c.
            f = d ^ (b & (c ^ d));
            g = i;
        } else if (i < 32) {
            f = c ^ (d & (b ^ c));
            // The multiplier is odd in each group, so sixteen steps use every message word once:
            // step 16 reads m[1], step 17 reads m[6].
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The order matters: c must take the old b before b changes, and a is replaced last
        // because the sum for b still reads it. t carries the old d across.
        const std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kMd5Sine[i] + m[g], kMd5Shift[i / 16][i & 3]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// ---- SHA-1 ----

void sha1_block(std::array<std::uint32_t, 5>& state, const std::uint8_t* p) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = host::read_be32(p + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
        if (i >= 16) {
            // w is a ring of sixteen words, and w[i & 15] still holds the word from sixteen rounds
            // back. The other indices mean 3, 8 and 14 rounds back: round 16 reads words 13, 8, 2
            // and 0.
            w[i & 15] = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        }
        std::uint32_t f;
        std::uint32_t k;
        if (i < 20) {
            f = d ^ (b & (c ^ d));
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            // The majority of b, c and d: a bit is set where at least two of them have it.
            f = (b & c) | (d & (b | c));
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i & 15];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#if VMX_DIGEST_SHA_NI

// Four rounds at a time with the processor's SHA-1 instructions: sha1rnds4 takes the round
// function's number as an immediate, so the twenty groups are written out by the macro.
__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_ni(std::uint32_t* state,
                                                                const std::uint8_t* data,
                                                                std::size_t blocks) {
    // Reverses all sixteen bytes, which turns each word from big-endian and also puts the first
    // word in the highest lane, where the SHA-1 instructions look for the earliest round.
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    // E sits alone in the top lane. The zeros below it let the addition of m[0] leave the other
    // three message words unchanged.
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcd_saved = abcd;
        const __m128i e_saved = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), order);
        }
        __m128i e1;
        // Rounds 0-3.
        e0 = _mm_add_epi32(e0, m[0]);
        // The A of this saved state, rotated by 30, is the E of four rounds later. sha1nexte does
        // that rotation in group 1; the first group adds e0 plainly because state[4] is already an
        // E.
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
// Group i does rounds 4i to 4i + 3. e0 and e1 alternate, one feeding this group while the other
// saves abcd for the next. Groups 1 to 3 use the loaded words; from group 4 on, the oldest vector
// in m is replaced by the next four schedule words first.
#define VMX_SHA1_GROUP(i, f)                                                                     \
    do {                                                                                         \
        __m128i& next_e = ((i)&1) ? e0 : e1;                                                     \
        __m128i& this_e = ((i)&1) ? e1 : e0;                                                     \
        if ((i) >= 4) {                                                                          \
            m[(i)&3] = _mm_sha1msg2_epu32(                                                       \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[(i)&3], m[((i) + 1) & 3]), m[((i) + 2) & 3]), \
                m[((i) + 3) & 3]);                                                               \
        }                                                                                        \
        this_e = _mm_sha1nexte_epu32(this_e, m[(i)&3]);                                          \
        next_e = abcd;                                                                           \
        abcd = _mm_sha1rnds4_epu32(abcd, this_e, f);                                             \
    } while (false)
        VMX_SHA1_GROUP(1, 0);
        VMX_SHA1_GROUP(2, 0);
        VMX_SHA1_GROUP(3, 0);
        VMX_SHA1_GROUP(4, 0);
        // f changes every five groups, that is every twenty rounds, and selects the round constant
        // along with the function. Group 5 starts at round 20.
        VMX_SHA1_GROUP(5, 1);
        VMX_SHA1_GROUP(6, 1);
        VMX_SHA1_GROUP(7, 1);
        VMX_SHA1_GROUP(8, 1);
        VMX_SHA1_GROUP(9, 1);
        VMX_SHA1_GROUP(10, 2);
        VMX_SHA1_GROUP(11, 2);
        VMX_SHA1_GROUP(12, 2);
        VMX_SHA1_GROUP(13, 2);
        VMX_SHA1_GROUP(14, 2);
        VMX_SHA1_GROUP(15, 3);
        VMX_SHA1_GROUP(16, 3);
        VMX_SHA1_GROUP(17, 3);
        VMX_SHA1_GROUP(18, 3);
        VMX_SHA1_GROUP(19, 3);
#undef VMX_SHA1_GROUP
        // After group 19 the E of the next round sits in e0.
        e0 = _mm_sha1nexte_epu32(e0, e_saved);
        // e0 has just received the rotated A plus the saved E, and its lower lanes come from
        // e_saved, so they stay zero for the next block.
        abcd = _mm_add_epi32(abcd, abcd_saved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}
#endif

}  // namespace

void Md5::compress(const std::uint8_t* data, std::size_t blocks) {
    // feed may pass a count of zero when less than a block is left, and the loop then does
    // nothing.
    for (; blocks > 0; --blocks, data += 64) md5_block(state_, data);
}

void Md5::update(const std::uint8_t* data, std::size_t n) {
    detail::feed(block_, used_, length_, data, n,
                 [this](const std::uint8_t* p, std::size_t blocks) { compress(p, blocks); });
}

Md5Digest Md5::finish() {
    // The false stores the length little-endian, as MD5 requires; Sha1::finish passes true.
    detail::pad(block_, used_, length_, false, [this](const std::uint8_t* p) { compress(p, 1); });
    Md5Digest digest{};
    for (std::size_t i = 0; i < 4; ++i) host::write_le32(digest.data() + 4 * i, state_[i]);
    return digest;
}

void Sha1::compress(const std::uint8_t* data, std::size_t blocks) {
#if VMX_DIGEST_SHA_NI
    // Asked once per process and shared by all Sha1 objects, while rounds_ belongs to the object.
    static const bool hardware = detail::has_sha_extensions();
    if (hardware && rounds_ == Rounds::kFastest) {
        sha1_blocks_ni(state_.data(), data, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, data += 64) sha1_block(state_, data);
}

void Sha1::update(const std::uint8_t* data, std::size_t n) {
    detail::feed(block_, used_, length_, data, n,
                 [this](const std::uint8_t* p, std::size_t blocks) { compress(p, blocks); });
}

Sha1Digest Sha1::finish() {
    detail::pad(block_, used_, length_, true, [this](const std::uint8_t* p) { compress(p, 1); });
    Sha1Digest digest{};
    for (std::size_t i = 0; i < 5; ++i) host::write_be32(digest.data() + 4 * i, state_[i]);
    return digest;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // zlib takes at most 4 GiB a call.
    while (!bytes.empty()) {
        // zlib's uInt length is narrower than size_t on 64-bit systems, so the bytes go in slices
        // of at most 1 GiB: 2.5 GiB takes three calls.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        // The leading :: reaches zlib's function; without it the name would find this one. Each
        // result seeds the next slice, and an empty span returns crc unchanged.
        crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(n)));
        bytes = bytes.subspan(n);
    }
    return crc;
}

std::string hex_of(std::span<const std::uint8_t> digest) {
    return detail::hex_digits(digest);
}

std::string crc_hex(std::uint32_t crc) {
    std::uint8_t bytes[4];
    // Going through four big-endian bytes keeps leading zeros: 0x1a2b gives 00001a2b.
    host::write_be32(bytes, crc);
    return hex_of(bytes);
}

}  // namespace vmx::digest
