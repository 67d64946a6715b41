// MD5, SHA-1 and CRC-32 as dats list them: the published test vectors (RFC 1321, FIPS 180
// examples), lengths at the padding's edges (values from Python's hashlib and zlib), and pieces of
// any size giving the digest of the whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest/track_digests.hpp"

namespace {

using namespace vmx::digest;

// The span points into the string's own buffer and copies nothing, so the string must outlive it;
// a temporary passed here would leave it dangling once the full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string md5_hex(const std::string& text) {
    Md5 hash;
    hash.update(bytes_of(text).data(), text.size());
    return hex_of(hash.finish());
}

// The rounds are a parameter so that one text can be hashed by either implementation and held to
// the same expected digest.
std::string sha1_hex(const std::string& text, Sha1::Rounds rounds = Sha1::Rounds::kFastest) {
    Sha1 hash(rounds);
    hash.update(bytes_of(text).data(), text.size());
    return hex_of(hash.finish());
}

// One text with its expected digests in lower-case hex, the CRC padded to eight digits.
struct Vector {
    std::string text;
    const char* md5;
    const char* sha1;
    const char* crc;
};

// Built once, on the first call, as one entry holds a million bytes. MD5 and SHA-1 add at least
// nine bytes (a marker and a 64-bit length) and fill up to 64-byte blocks: 64 bytes leave the
// padding a block of its own, and 119 + 9 = 128 fills two blocks exactly.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "00000000"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "352441c2"},
        {"123456789", "25f9e794323b453885f5181f1b624d0b",
         "f7c3bc1d808e04732adf679965ccc34ca7ae3441", "cbf43926"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "171a3f5f"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", "414fa339"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "dc25bfbc"},
        // 55 bytes and their padding fit one block, 56 need two.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65",
         "c1c8bbdc22796e28c0e15163d20899b65621d65a", "aadfe34e"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218",
         "c2db330f6083854c99d4b5bfb6e8f29f201be699", "79790d37"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367",
         "0098ba824b5c16427bd7a1122a5a442a25ec644d", "89b46555"},
        {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613",
         "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56", "4144ebae"},
    };
    return cases;
}

TEST(TrackDigests, PublishedVectors) {
    for (const Vector& v : vectors()) {
        EXPECT_EQ(md5_hex(v.text), v.md5) << v.text.size() << " bytes";
        EXPECT_EQ(sha1_hex(v.text), v.sha1) << v.text.size() << " bytes";
        // The rounds in C++, which machines without the SHA instructions run.
        EXPECT_EQ(sha1_hex(v.text, Sha1::Rounds::kPortable), v.sha1) << v.text.size() << " bytes";
        EXPECT_EQ(crc_hex(crc32(bytes_of(v.text))), v.crc) << v.text.size() << " bytes";
    }
}

TEST(TrackDigests, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    std::string text;
    // The cast keeps the low eight bits: i = 7 gives 270, stored as 14. As 37 is odd, no value
    // recurs within 256 bytes, so a piece that is dropped, repeated or out of place changes the
    // input.
    for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 37 + 11);
    const std::string md5 = md5_hex(text);
    const std::string sha1 = sha1_hex(text);
    const std::uint32_t crc = crc32(bytes_of(text));
    // Sizes on both sides of one 64-byte block and of two (63, 64, 65 and 127, 128, 129) make
    // updates end inside, at and past a block's edge.
    for (std::size_t piece = 1; piece <= 130; ++piece) {
        Md5 m;
        Sha1 s;
        // Zero is the CRC of no bytes; each call then takes the previous result and carries on
        // from it.
        std::uint32_t c = 0;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            // The last piece is cut to what is left, since a subspan past the end is undefined:
            // pieces of 130 run 130, 130, 40.
            const std::span<const std::uint8_t> part =
                bytes_of(text).subspan(at, std::min(piece, text.size() - at));
            m.update(part.data(), part.size());
            s.update(part.data(), part.size());
            c = crc32(part, c);
        }
        EXPECT_EQ(hex_of(m.finish()), md5) << "pieces of " << piece;
        EXPECT_EQ(hex_of(s.finish()), sha1) << "pieces of " << piece;
        EXPECT_EQ(c, crc) << "pieces of " << piece;
    }
}

}  // namespace
