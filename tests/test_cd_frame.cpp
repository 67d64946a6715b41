// The CD frame rules against frames whose parity chdman proved right (cd_frames.inc): building,
// checking, the CHD reader's rebuild, and mending planted faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disc/cd_frame.hpp"

namespace {

namespace cd = disc::cd;
using Bytes = std::vector<std::uint8_t>;

constexpr char kFixtureHex[] =
#include "cd_frames.inc"
    ;

struct Fixture {
    const char* name;
    std::int32_t lba;
    cd::Kind kind;
};

constexpr Fixture kFixtures[] = {
    {"mode 1 at 16", 16, cd::Kind::kMode1},      {"mode 1 at 333017", 333017, cd::Kind::kMode1},
    {"form 1 at 16", 16, cd::Kind::kMode2Form1}, {"form 1 at 4649", 4649, cd::Kind::kMode2Form1},
    {"form 2 at 20", 20, cd::Kind::kMode2Form2},
};

Bytes fixture(std::size_t n) {
    Bytes frame;
    const std::size_t from = n * cd::kFrameBytes * 2;
    for (std::size_t i = 0; i < cd::kFrameBytes; ++i) {
        frame.push_back(static_cast<std::uint8_t>(
            std::stoul(std::string(kFixtureHex + from + 2 * i, 2), nullptr, 16)));
    }
    return frame;
}

cd::Frame frame_of(Bytes& bytes) {
    return cd::Frame(bytes.data(), cd::kFrameBytes);
}

cd::ConstFrame const_frame_of(const Bytes& bytes) {
    return cd::ConstFrame(bytes.data(), cd::kFrameBytes);
}

// The EDC bit by bit, beside the module's table.
std::uint32_t edc_bitwise(const std::uint8_t* p, std::size_t n) {
    std::uint32_t e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        e ^= p[i];
        for (int bit = 0; bit < 8; ++bit) e = (e & 1) != 0 ? (e >> 1) ^ 0xd8018001u : e >> 1;
    }
    return e;
}

std::uint32_t le32(const Bytes& f, std::size_t at) {
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | std::uint32_t{f[at + 3]} << 24;
}

bool parity_frame(const Fixture& f) {
    return f.kind != cd::Kind::kMode2Form2;
}

TEST(CdFrame, FixtureFramesCheckRight) {
    ASSERT_EQ(std::strlen(kFixtureHex), std::size(kFixtures) * cd::kFrameBytes * 2);
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        const Fixture& fx = kFixtures[n];
        SCOPED_TRACE(fx.name);
        const Bytes f = fixture(n);
        // The stored EDC as a second computation has it.
        const std::size_t edc_at = fx.kind == cd::Kind::kMode1        ? 2064
                                   : fx.kind == cd::Kind::kMode2Form1 ? 2072
                                                                      : 2348;
        const std::size_t edc_from = fx.kind == cd::Kind::kMode1 ? 0 : 16;
        EXPECT_EQ(le32(f, edc_at), edc_bitwise(f.data() + edc_from, edc_at - edc_from));
        EXPECT_EQ(cd::edc({f.data() + edc_from, edc_at - edc_from}), le32(f, edc_at));

        const cd::FrameCheck check = cd::check_frame(const_frame_of(f), fx.lba);
        EXPECT_TRUE(check.sync);
        EXPECT_TRUE(check.address);
        EXPECT_EQ(check.kind, fx.kind);
        EXPECT_TRUE(check.subheader);
        EXPECT_TRUE(check.zeros);
        EXPECT_EQ(check.edc, cd::Verdict::kRight);
        EXPECT_EQ(check.parity, parity_frame(fx) ? cd::Verdict::kRight : cd::Verdict::kNone);
        EXPECT_TRUE(check.intact());
        EXPECT_EQ(cd::frame_lba(const_frame_of(f)), fx.lba);
        EXPECT_FALSE(cd::check_frame(const_frame_of(f), fx.lba + 1).address);

        Bytes copy = f;
        const cd::Correction c = cd::correct_frame(frame_of(copy));
        EXPECT_EQ(c.repair, parity_frame(fx) ? cd::Repair::kIntact : cd::Repair::kUnchecked);
        EXPECT_EQ(copy, f);
    }
}

// The builders make the proven frames again from their user data and subheader.
TEST(CdFrame, BuildersMakeTheFixtureFrames) {
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        const Fixture& fx = kFixtures[n];
        SCOPED_TRACE(fx.name);
        const Bytes f = fixture(n);
        Bytes built(cd::kFrameBytes, 0xa5);
        const cd::Subheader sub = cd::subheader_of(const_frame_of(f));
        bool ok = false;
        switch (fx.kind) {
            case cd::Kind::kMode1:
                ok = cd::build_mode1(frame_of(built), fx.lba,
                                     std::span<const std::uint8_t, cd::kUserBytes>(
                                         f.data() + cd::kMode1DataOffset, cd::kUserBytes));
                break;
            case cd::Kind::kMode2Form1:
                ok = cd::build_mode2_form1(frame_of(built), fx.lba, sub,
                                           std::span<const std::uint8_t, cd::kUserBytes>(
                                               f.data() + cd::kMode2DataOffset, cd::kUserBytes));
                break;
            default:
                ok = cd::build_mode2_form2(
                    frame_of(built), fx.lba, sub,
                    std::span<const std::uint8_t, cd::kForm2UserBytes>(
                        f.data() + cd::kMode2DataOffset, cd::kForm2UserBytes));
                break;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(built, f);
    }
    Bytes frame(cd::kFrameBytes);
    const std::array<std::uint8_t, cd::kUserBytes> data{};
    EXPECT_FALSE(cd::build_mode1(frame_of(frame), 449850, data));
    EXPECT_TRUE(cd::build_mode1(frame_of(frame), 449849, data));
}

// What the CHD reader does with a frame chdman stripped: the sync and parity come back exactly
// (Mode 2 Form 1's over a zeroed header).
TEST(CdFrame, StrippedFramesAreRestored) {
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        if (!parity_frame(kFixtures[n])) continue;
        SCOPED_TRACE(kFixtures[n].name);
        const Bytes f = fixture(n);
        Bytes stripped = f;
        std::fill_n(stripped.begin(), 12, 0);
        std::fill_n(stripped.begin() + cd::kPOffset, cd::kPBytes + cd::kQBytes, 0);
        cd::restore_sync_and_parity(frame_of(stripped));
        EXPECT_EQ(stripped, f);
    }
}

// A Mode 2 Form 1 frame's parity does not see its header: moved to another address, or carried
// as a 2336-byte frame behind any header, it still holds.
TEST(CdFrame, Form1ParityIgnoresTheHeader) {
    const Bytes f = fixture(2);
    Bytes moved(cd::kFrameBytes, 0x5a);
    std::copy(f.begin() + cd::kMode2Offset, f.end(), moved.begin() + cd::kMode2Offset);
    moved[cd::kModeOffset] = 2;
    const cd::FrameCheck check = cd::check_frame(const_frame_of(moved), 16);
    EXPECT_FALSE(check.sync);
    EXPECT_FALSE(check.address);
    EXPECT_EQ(check.edc, cd::Verdict::kRight);
    EXPECT_EQ(check.parity, cd::Verdict::kRight);
    // The same bytes read as Mode 1 do not hold.
    EXPECT_FALSE(cd::parity_holds(const_frame_of(f), cd::HeaderInParity::kAsStored));
}

TEST(CdFrame, AddressesAreBcdMinutesSecondsFrames) {
    struct Case {
        std::int32_t lba;
        std::array<std::uint8_t, 3> address;
    };
    const Case cases[] = {
        {-150, {0x00, 0x00, 0x00}}, {0, {0x00, 0x02, 0x00}},      {16, {0x00, 0x02, 0x16}},
        {4649, {0x01, 0x03, 0x74}}, {333017, {0x74, 0x02, 0x17}}, {449849, {0x99, 0x59, 0x74}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cd::address_of(c.lba), c.address) << c.lba;
        EXPECT_EQ(cd::lba_of(c.address), c.lba) << c.lba;
    }
    EXPECT_FALSE(cd::address_of(-151));
    EXPECT_FALSE(cd::address_of(449850));
    for (const std::array<std::uint8_t, 3> bad : {std::array<std::uint8_t, 3>{0x0a, 0x02, 0x00},
                                                  {0x00, 0x60, 0x00},
                                                  {0x00, 0x02, 0x75},
                                                  {0x00, 0x1f, 0x00}}) {
        EXPECT_FALSE(cd::lba_of(bad)) << int(bad[0]) << " " << int(bad[1]) << " " << int(bad[2]);
    }
}

// Frames whose writer left every check zero are unchecked, not damaged; a zero EDC beside real
// parity is damage.
TEST(CdFrame, ZeroChecksAreUnchecked) {
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        const Fixture& fx = kFixtures[n];
        SCOPED_TRACE(fx.name);
        Bytes f = fixture(n);
        const auto field = *cd::edc_field(fx.kind);
        std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(field.offset), 4, 0);
        if (parity_frame(fx)) {
            Bytes edc_only_zero = f;
            const cd::FrameCheck damaged = cd::check_frame(const_frame_of(edc_only_zero), fx.lba);
            EXPECT_EQ(damaged.edc, cd::Verdict::kWrong);
            EXPECT_FALSE(damaged.intact());
            std::fill_n(f.begin() + cd::kPOffset, cd::kPBytes + cd::kQBytes, 0);
        }
        const cd::FrameCheck check = cd::check_frame(const_frame_of(f), fx.lba);
        EXPECT_EQ(check.edc, cd::Verdict::kUnchecked);
        EXPECT_EQ(check.parity, parity_frame(fx) ? cd::Verdict::kUnchecked : cd::Verdict::kNone);
        EXPECT_TRUE(check.intact());
        const Bytes before = f;
        EXPECT_EQ(cd::correct_frame(frame_of(f)).repair, cd::Repair::kUnchecked);
        EXPECT_EQ(f, before);
    }
    // Form 2 may go without an EDC when it is built so.
    Bytes form2(cd::kFrameBytes);
    const std::array<std::uint8_t, cd::kForm2UserBytes> data{1, 2, 3};
    ASSERT_TRUE(cd::build_mode2_form2(frame_of(form2), 7, {}, data, false));
    EXPECT_EQ(cd::check_frame(const_frame_of(form2), 7).edc, cd::Verdict::kUnchecked);
    EXPECT_EQ(cd::kind_of(const_frame_of(form2)), cd::Kind::kMode2Form2);
}

// The frame offsets of bytes 12 on as words of a 43-column matrix (low byte 0, high byte 1):
// P codewords are its columns, Q codewords its diagonals (row - column the same, modulo 26).
std::size_t word_byte(unsigned row, unsigned column, unsigned byte = 0) {
    return 12 + 2 * (row * 43 + column) + byte;
}

std::vector<std::size_t> diagonal_zero(unsigned count) {
    std::vector<std::size_t> at;
    for (unsigned i = 0; i < count; ++i) at.push_back(word_byte(i + 2, i + 2));
    return at;
}

// One planted fault: found by the check, mended by the correction.
TEST(CdFrame, OneWrongBytePerCodewordIsFoundAndMended) {
    struct Plant {
        const char* name;
        std::size_t mode1_at;
        std::size_t form1_at;
    };
    const Plant plants[] = {
        {"user data", 1000, 1000},
        {"last user byte", 2063, 2071},
        {"address", 13, 13},  // not in Mode 2 parity: only the address check sees it there
        {"mode 1 byte 18, form 1 subheader", 18, 18},
        {"EDC", 2065, 2073},
        {"mode 1 zeros, form 1 P", 2070, 2076},
        {"P byte", cd::kPOffset + 5, cd::kPOffset + 5},
        {"last P byte", cd::kQOffset - 1, cd::kQOffset - 1},
        {"Q byte", cd::kQOffset + 77, cd::kQOffset + 77},
        {"last Q byte", cd::kFrameBytes - 1, cd::kFrameBytes - 1},
    };
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        const Fixture& fx = kFixtures[n];
        if (!parity_frame(fx)) continue;
        const bool mode2 = fx.kind == cd::Kind::kMode2Form1;
        const Bytes good = fixture(n);
        for (const Plant& p : plants) {
            SCOPED_TRACE(std::string(fx.name) + ": " + p.name);
            const std::size_t at = mode2 ? p.form1_at : p.mode1_at;
            Bytes f = good;
            f[at] ^= 0x5c;
            const cd::FrameCheck check = cd::check_frame(const_frame_of(f), fx.lba);
            EXPECT_FALSE(check.intact());
            if (mode2 && at < cd::kSubheaderOffset) {
                EXPECT_FALSE(check.address);
                EXPECT_EQ(check.parity, cd::Verdict::kRight);
                EXPECT_EQ(cd::correct_frame(frame_of(f)).repair, cd::Repair::kIntact);
                continue;
            }
            EXPECT_EQ(check.parity, cd::Verdict::kWrong);
            const cd::Correction c = cd::correct_frame(frame_of(f));
            EXPECT_EQ(c.repair, cd::Repair::kMended);
            EXPECT_EQ(c.bytes_mended, 1u);
            EXPECT_EQ(f, good);
        }
    }
}

// Two wrong bytes in one codeword: mended only when the other code can reach each of them on its
// own, and otherwise reported with the frame left as it was.
TEST(CdFrame, TwoWrongBytesInOneCodeword) {
    struct Case {
        const char* name;
        std::vector<std::size_t> at;
        bool mended;
    };
    const Case cases[] = {
        // Both check bytes of Q codeword 0: no P codeword covers them.
        {"Q codeword's two check bytes", {cd::kQOffset, cd::kQOffset + 52}, false},
        // Diagonal 3 (Q) at columns 0 and 1: P columns 0 and 1 take one each.
        {"Q codeword, two data bytes", {word_byte(3, 0), word_byte(4, 1)}, true},
        // Column 0 (P) at rows 2 and 10: diagonals 2 and 10 (Q) take one each.
        {"P codeword, two data bytes", {word_byte(2, 0), word_byte(10, 0)}, true},
        // The corners of a rectangle: two bytes in each of two P and two Q codewords.
        {"two P and two Q codewords",
         {word_byte(2, 0), word_byte(10, 0), word_byte(3, 1), word_byte(11, 1)},
         false},
        // Columns 0 and 2 hold two each, so P mends nothing at first; Q mends the bytes alone
        // on diagonals 10 and 11, and then P the other two.
        {"P, Q and P again",
         {word_byte(2, 0), word_byte(10, 0), word_byte(4, 2), word_byte(13, 2)},
         true},
        // One byte in each of twenty P codewords, all twenty in Q codeword 0.
        {"twenty bytes of one Q codeword", diagonal_zero(20), true},
    };
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        const Fixture& fx = kFixtures[n];
        if (!parity_frame(fx)) continue;
        const Bytes good = fixture(n);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fx.name) + ": " + c.name);
            Bytes f = good;
            for (std::size_t at : c.at) f[at] ^= 0x33;
            EXPECT_EQ(cd::check_frame(const_frame_of(f), fx.lba).parity, cd::Verdict::kWrong);
            const Bytes planted = f;
            const cd::Correction corr = cd::correct_frame(frame_of(f));
            if (c.mended) {
                EXPECT_EQ(corr.repair, cd::Repair::kMended);
                EXPECT_EQ(corr.bytes_mended, c.at.size());
                EXPECT_EQ(f, good);
            } else {
                EXPECT_EQ(corr.repair, cd::Repair::kUncorrectable);
                EXPECT_EQ(f, planted);
            }
        }
    }
}

// Parity made over wrong data proves nothing: the EDC refuses the frame, and correction leaves it.
TEST(CdFrame, RightParityOverWrongDataIsUncorrectable) {
    for (std::size_t n = 0; n < std::size(kFixtures); ++n) {
        const Fixture& fx = kFixtures[n];
        if (!parity_frame(fx)) continue;
        SCOPED_TRACE(fx.name);
        Bytes f = fixture(n);
        f[500] ^= 1;
        cd::write_parity(frame_of(f), fx.kind == cd::Kind::kMode1 ? cd::HeaderInParity::kAsStored
                                                                  : cd::HeaderInParity::kZeroed);
        const cd::FrameCheck check = cd::check_frame(const_frame_of(f), fx.lba);
        EXPECT_EQ(check.parity, cd::Verdict::kRight);
        EXPECT_EQ(check.edc, cd::Verdict::kWrong);
        const Bytes before = f;
        EXPECT_EQ(cd::correct_frame(frame_of(f)).repair, cd::Repair::kUncorrectable);
        EXPECT_EQ(f, before);
    }
}

}  // namespace
