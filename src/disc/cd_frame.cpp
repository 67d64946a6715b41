#include "disc/cd_frame.hpp"

#include <algorithm>
#include <cstring>

#include "host/bytes.hpp"

namespace disc::cd {
namespace {

constexpr std::int32_t kLeadIn = 150;  // frames before LBA 0: the two seconds of 00:00:00
constexpr std::int32_t kFramesPerSecond = 75;
constexpr std::int32_t kFramesPerMinute = 60 * kFramesPerSecond;
constexpr std::int32_t kLastAddress = 99 * kFramesPerMinute + 59 * kFramesPerSecond + 74;

// ---- GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 ----

struct Field {
    std::array<std::uint8_t, 256> times_alpha{};  // x * alpha
    std::array<std::uint8_t, 256> over_alpha1{};  // x / (alpha + 1)
    std::array<std::uint8_t, 256> log{};          // log[0] unused
    std::array<std::uint8_t, 255> exp{};
};

constexpr Field make_field() {
    Field f;
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned doubled = (i << 1) ^ ((i & 0x80) != 0 ? 0x11d : 0);
        f.times_alpha[i] = static_cast<std::uint8_t>(doubled);
        f.over_alpha1[(i ^ doubled) & 0xff] = static_cast<std::uint8_t>(i);
    }
    unsigned value = 1;
    for (unsigned power = 0; power < 255; ++power) {
        f.exp[power] = static_cast<std::uint8_t>(value);
        f.log[value] = static_cast<std::uint8_t>(power);
        value = f.times_alpha[value];
    }
    return f;
}

constexpr Field kField = make_field();

// ---- The two product codes over bytes 12 on ----

// P: codeword m (0-85) takes the bytes m + 86k (k 0-23) after the sync; its two check bytes
// are P[m] and P[m + 86]. Q: codeword m (0-51) starts at (m / 2) * 86 + m % 2 and steps 88
// bytes, wrapping over the 2236 bytes up to Q; its check bytes are Q[m] and Q[m + 52].
struct Code {
    unsigned codewords;
    unsigned length;  // data bytes of a codeword
    unsigned start_step;
    unsigned step;
    std::size_t check_offset;
};

constexpr Code kP{kPCodewords, 24, 2, 86, kPOffset};
constexpr Code kQ{kQCodewords, 43, 86, 88, kQOffset};

constexpr unsigned first_index(const Code& code, unsigned m) {
    return (m >> 1) * code.start_step + (m & 1);
}

// Both check bytes of every codeword of one code, from the bytes at body (frame byte 12). The
// Horner sum a and the plain sum b give the two bytes that make both syndromes zero.
void encode(const Code& code, const std::uint8_t* body, std::uint8_t* check) {
    const unsigned size = code.codewords * code.length;
    for (unsigned m = 0; m < code.codewords; ++m) {
        unsigned index = first_index(code, m);
        std::uint8_t a = 0;
        std::uint8_t b = 0;
        for (unsigned k = 0; k < code.length; ++k) {
            const std::uint8_t value = body[index];
            index += code.step;
            if (index >= size) index -= size;
            a = kField.times_alpha[a ^ value];
            b ^= value;
        }
        a = kField.over_alpha1[kField.times_alpha[a] ^ b];
        check[m] = a;
        check[m + code.codewords] = a ^ b;
    }
}

// Frame offsets of the bytes of codeword m, its two check bytes last.
struct Positions {
    std::array<std::uint16_t, 45> at{};
    unsigned count = 0;
};

Positions positions(const Code& code, unsigned m) {
    Positions p;
    const unsigned size = code.codewords * code.length;
    unsigned index = first_index(code, m);
    for (unsigned k = 0; k < code.length; ++k) {
        p.at[p.count++] = static_cast<std::uint16_t>(kAddressOffset + index);
        index += code.step;
        if (index >= size) index -= size;
    }
    p.at[p.count++] = static_cast<std::uint16_t>(code.check_offset + m);
    p.at[p.count++] = static_cast<std::uint16_t>(code.check_offset + m + code.codewords);
    return p;
}

struct Syndromes {
    std::uint8_t plain = 0;     // sum of the bytes: the error's value
    std::uint8_t weighted = 0;  // sum of byte i times alpha^(n-1-i): the value times its place
};

Syndromes syndromes(const std::uint8_t* frame, const Positions& p) {
    Syndromes s;
    for (unsigned i = 0; i < p.count; ++i) {
        const std::uint8_t value = frame[p.at[i]];
        s.plain ^= value;
        s.weighted = kField.times_alpha[s.weighted] ^ value;
    }
    return s;
}

// A frame as the parity sees it: a copy, with the header zeroed where the rule says so.
std::array<std::uint8_t, kFrameBytes> parity_view(ConstFrame frame, HeaderInParity header) {
    std::array<std::uint8_t, kFrameBytes> view;
    std::memcpy(view.data(), frame.data(), kFrameBytes);
    if (header == HeaderInParity::kZeroed) std::fill_n(view.data() + kAddressOffset, 4, 0);
    return view;
}

bool code_holds(const std::uint8_t* view, const Code& code) {
    for (unsigned m = 0; m < code.codewords; ++m) {
        const Syndromes s = syndromes(view, positions(code, m));
        if (s.plain != 0 || s.weighted != 0) return false;
    }
    return true;
}

// One pass of one code over the view: each codeword with one wrong byte mended. True when it
// changed a byte. A codeword whose syndromes name no single byte (or one the parity does not
// cover) is left for the other code to clear, or for the final check to refuse.
bool correct_pass(std::uint8_t* view, const Code& code, HeaderInParity header) {
    bool changed = false;
    for (unsigned m = 0; m < code.codewords; ++m) {
        const Positions p = positions(code, m);
        const Syndromes s = syndromes(view, p);
        if (s.plain == 0 || s.weighted == 0) continue;
        // weighted / plain = alpha^(n-1-i) for the wrong byte i.
        const unsigned power = (kField.log[s.weighted] + 255u - kField.log[s.plain]) % 255u;
        if (power >= p.count) continue;
        const std::uint16_t at = p.at[p.count - 1 - power];
        if (header == HeaderInParity::kZeroed && at >= kAddressOffset && at < kSubheaderOffset) {
            continue;
        }
        view[at] ^= s.plain;
        changed = true;
    }
    return changed;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::uint8_t bcd(std::int32_t value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | value % 10);
}

std::optional<std::int32_t> from_bcd(std::uint8_t b) {
    if ((b >> 4) > 9 || (b & 0xf) > 9) return std::nullopt;
    return (b >> 4) * 10 + (b & 0xf);
}

struct EdcTable {
    std::array<std::uint32_t, 256> entries{};
};

constexpr EdcTable make_edc_table() {
    EdcTable table;
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t e = i;
        for (int bit = 0; bit < 8; ++bit) e = (e >> 1) ^ ((e & 1) != 0 ? 0xd8018001u : 0);
        table.entries[i] = e;
    }
    return table;
}

constexpr EdcTable kEdc = make_edc_table();

bool edc_holds(const std::uint8_t* frame, EdcField field) {
    const std::uint32_t stored = host::read_le32(frame + field.offset);
    return edc({frame + field.from, field.offset - field.from}) == stored;
}

}  // namespace

// ---- Address ----

std::optional<std::array<std::uint8_t, 3>> address_of(std::int32_t lba) {
    if (lba < -kLeadIn || lba > kLastAddress - kLeadIn) return std::nullopt;
    const std::int32_t address = lba + kLeadIn;
    return std::array<std::uint8_t, 3>{bcd(address / kFramesPerMinute),
                                       bcd(address / kFramesPerSecond % 60),
                                       bcd(address % kFramesPerSecond)};
}

std::optional<std::int32_t> lba_of(std::span<const std::uint8_t, 3> address) {
    const auto minute = from_bcd(address[0]);
    const auto second = from_bcd(address[1]);
    const auto frame = from_bcd(address[2]);
    if (!minute || !second || !frame || *second >= 60 || *frame >= kFramesPerSecond) {
        return std::nullopt;
    }
    return *minute * kFramesPerMinute + *second * kFramesPerSecond + *frame - kLeadIn;
}

std::optional<std::int32_t> frame_lba(ConstFrame frame) {
    return lba_of(frame.subspan<kAddressOffset, 3>());
}

// ---- Mode and subheader ----

Kind kind_of(ConstFrame frame) {
    switch (frame[kModeOffset]) {
        case 0:
            return Kind::kMode0;
        case 1:
            return Kind::kMode1;
        case 2:
            return (frame[kSubheaderOffset + 2] & kSubmodeForm2) != 0 ? Kind::kMode2Form2
                                                                      : Kind::kMode2Form1;
        default:
            return Kind::kUnknown;
    }
}

Subheader subheader_of(ConstFrame frame) {
    const std::uint8_t* at = frame.data() + kSubheaderOffset;
    return {at[0], at[1], at[2], at[3]};
}

bool subheaders_agree(ConstFrame frame) {
    const std::uint8_t* at = frame.data() + kSubheaderOffset;
    return std::equal(at, at + 4, at + 4);
}

// ---- EDC ----

std::uint32_t edc(std::span<const std::uint8_t> bytes, std::uint32_t e) {
    for (std::uint8_t b : bytes) e = kEdc.entries[(e ^ b) & 0xff] ^ (e >> 8);
    return e;
}

std::optional<EdcField> edc_field(Kind kind) {
    switch (kind) {
        case Kind::kMode1:
            return EdcField{0, kMode1EdcOffset};
        case Kind::kMode2Form1:
            return EdcField{kSubheaderOffset, kForm1EdcOffset};
        case Kind::kMode2Form2:
            return EdcField{kSubheaderOffset, kForm2EdcOffset};
        case Kind::kMode0:
        case Kind::kUnknown:
            break;
    }
    return std::nullopt;
}

// ---- Header and subheader ----

void write_header(Frame frame, std::span<const std::uint8_t, 3> address, std::uint8_t mode) {
    std::copy(kSync.begin(), kSync.end(), frame.begin());
    std::copy(address.begin(), address.end(), frame.begin() + kAddressOffset);
    frame[kModeOffset] = mode;
}

void write_subheader(Frame frame, Subheader s) {
    for (std::size_t copy = 0; copy < 2; ++copy) {
        std::uint8_t* at = frame.data() + kSubheaderOffset + 4 * copy;
        at[0] = s.file;
        at[1] = s.channel;
        at[2] = s.submode;
        at[3] = s.coding;
    }
}

// ---- P and Q parity ----

HeaderInParity header_in_parity(ConstFrame frame) {
    return frame[kModeOffset] == 2 ? HeaderInParity::kZeroed : HeaderInParity::kAsStored;
}

void write_parity(Frame frame, HeaderInParity header) {
    std::uint8_t* body = frame.data() + kAddressOffset;
    std::array<std::uint8_t, 4> kept{};
    if (header == HeaderInParity::kZeroed) {
        std::copy_n(body, 4, kept.begin());
        std::fill_n(body, 4, 0);
    }
    // Q covers the P bytes, so P comes first.
    encode(kP, body, frame.data() + kPOffset);
    encode(kQ, body, frame.data() + kQOffset);
    if (header == HeaderInParity::kZeroed) std::copy(kept.begin(), kept.end(), body);
}

void restore_sync_and_parity(Frame frame) {
    std::copy(kSync.begin(), kSync.end(), frame.begin());
    write_parity(frame, header_in_parity(frame));
}

bool parity_holds(ConstFrame frame, HeaderInParity header) {
    const auto view = parity_view(frame, header);
    return code_holds(view.data(), kP) && code_holds(view.data(), kQ);
}

// ---- Building frames ----

void finish_frame(Frame frame, Kind kind) {
    const std::optional<EdcField> field = edc_field(kind);
    if (!field) return;
    host::write_le32(frame.data() + field->offset,
                     edc({frame.data() + field->from, field->offset - field->from}));
    if (kind == Kind::kMode1) {
        std::fill_n(frame.data() + kMode1ZeroOffset, 8, 0);
        write_parity(frame, HeaderInParity::kAsStored);
    } else if (kind == Kind::kMode2Form1) {
        write_parity(frame, HeaderInParity::kZeroed);
    }
}

bool build_mode1(Frame frame, std::int32_t lba, std::span<const std::uint8_t, kUserBytes> data) {
    const auto address = address_of(lba);
    if (!address) return false;
    write_header(frame, *address, 1);
    std::copy(data.begin(), data.end(), frame.begin() + kMode1DataOffset);
    finish_frame(frame, Kind::kMode1);
    return true;
}

bool build_mode2_form1(Frame frame, std::int32_t lba, Subheader subheader,
                       std::span<const std::uint8_t, kUserBytes> data) {
    const auto address = address_of(lba);
    if (!address) return false;
    write_header(frame, *address, 2);
    subheader.submode = static_cast<std::uint8_t>(subheader.submode & ~kSubmodeForm2);
    write_subheader(frame, subheader);
    std::copy(data.begin(), data.end(), frame.begin() + kMode2DataOffset);
    finish_frame(frame, Kind::kMode2Form1);
    return true;
}

bool build_mode2_form2(Frame frame, std::int32_t lba, Subheader subheader,
                       std::span<const std::uint8_t, kForm2UserBytes> data, bool with_edc) {
    const auto address = address_of(lba);
    if (!address) return false;
    write_header(frame, *address, 2);
    subheader.submode |= kSubmodeForm2;
    write_subheader(frame, subheader);
    std::copy(data.begin(), data.end(), frame.begin() + kMode2DataOffset);
    if (with_edc) {
        finish_frame(frame, Kind::kMode2Form2);
    } else {
        std::fill_n(frame.data() + kForm2EdcOffset, 4, 0);
    }
    return true;
}

// ---- Checking ----

FrameCheck check_frame(ConstFrame frame, std::int32_t expected_lba) {
    FrameCheck check;
    const std::uint8_t* f = frame.data();
    check.sync = std::equal(kSync.begin(), kSync.end(), f);
    check.address = frame_lba(frame) == expected_lba;
    check.kind = kind_of(frame);
    switch (check.kind) {
        case Kind::kMode0:
            check.zeros = all_zero(f + kMode2Offset, kMode2FrameBytes);
            return check;
        case Kind::kUnknown:
            return check;
        case Kind::kMode1:
            check.zeros = all_zero(f + kMode1ZeroOffset, 8);
            break;
        case Kind::kMode2Form1:
        case Kind::kMode2Form2:
            check.subheader = subheaders_agree(frame);
            break;
    }
    const EdcField field = *edc_field(check.kind);
    const bool edc_zero = all_zero(f + field.offset, 4);
    if (check.kind == Kind::kMode2Form2) {
        check.edc = edc_zero              ? Verdict::kUnchecked
                    : edc_holds(f, field) ? Verdict::kRight
                                          : Verdict::kWrong;
        return check;
    }
    // Tools that write no checks leave EDC, P and Q all zero.
    if (edc_zero && all_zero(f + kPOffset, kPBytes + kQBytes)) {
        check.edc = check.parity = Verdict::kUnchecked;
        return check;
    }
    check.edc = edc_holds(f, field) ? Verdict::kRight : Verdict::kWrong;
    const HeaderInParity header =
        check.kind == Kind::kMode1 ? HeaderInParity::kAsStored : HeaderInParity::kZeroed;
    check.parity = parity_holds(frame, header) ? Verdict::kRight : Verdict::kWrong;
    return check;
}

// ---- Correcting ----

Correction correct_frame(Frame frame) {
    const Kind kind = kind_of(frame);
    if (kind != Kind::kMode1 && kind != Kind::kMode2Form1) return {};
    const EdcField field = *edc_field(kind);
    if (all_zero(frame.data() + field.offset, 4) &&
        all_zero(frame.data() + kPOffset, kPBytes + kQBytes)) {
        return {};
    }
    const HeaderInParity header =
        kind == Kind::kMode1 ? HeaderInParity::kAsStored : HeaderInParity::kZeroed;
    auto view = parity_view(frame, header);
    // Each pass of P or Q mends at least one byte or ends the loop; the bound only guards
    // against a pair of codes that keep undoing each other's changes.
    bool changed = false;
    for (int round = 0; round < 64; ++round) {
        const bool p = correct_pass(view.data(), kP, header);
        const bool q = correct_pass(view.data(), kQ, header);
        if (!p && !q) break;
        changed = true;
    }
    if (!code_holds(view.data(), kP) || !code_holds(view.data(), kQ)) {
        return {Repair::kUncorrectable, 0};
    }
    if (header == HeaderInParity::kZeroed) {
        std::copy_n(frame.data() + kAddressOffset, 4, view.data() + kAddressOffset);
    }
    if (!edc_holds(view.data(), field)) return {Repair::kUncorrectable, 0};
    if (!changed) return {Repair::kIntact, 0};
    unsigned mended = 0;
    for (std::size_t i = 0; i < kFrameBytes; ++i) mended += view[i] != frame[i] ? 1u : 0u;
    std::copy(view.begin(), view.end(), frame.begin());
    return {Repair::kMended, mended};
}

}  // namespace disc::cd
