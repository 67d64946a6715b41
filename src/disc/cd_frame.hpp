// The 2352-byte data frame of a CD: sync, address, mode, Mode 2 subheader, EDC and the P and Q
// parity, with the checks and the one-byte-per-codeword correction they allow. Pure functions
// over bytes; every rule of a data frame lives here, for the CHD reader and for whoever builds,
// checks or mends frames (a verifier, an inserter, an ECM decoder).
//
// Every function takes a whole 2352-byte frame. A 2448-byte frame is one of these followed by 96
// bytes of subchannel: pass its first 2352 bytes. A 2336-byte frame is bytes 16-2351 of a Mode 2
// frame: copy it to kMode2Offset of a 2352-byte frame (any header; the Mode 2 codes never see
// it), work there and copy those bytes back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace disc::cd {

inline constexpr std::size_t kFrameBytes = 2352;
inline constexpr std::size_t kMode2FrameBytes = 2336;       // a frame without sync or header
inline constexpr std::size_t kSubchannelFrameBytes = 2448;  // a frame, then 96 subchannel bytes
inline constexpr std::size_t kUserBytes = 2048;             // Mode 1 and Mode 2 Form 1
inline constexpr std::size_t kForm2UserBytes = 2324;        // Mode 2 Form 2

// Where each field of a frame starts.
inline constexpr std::size_t kSyncOffset = 0;      // 12 bytes
inline constexpr std::size_t kAddressOffset = 12;  // minute, second, frame in BCD
inline constexpr std::size_t kModeOffset = 15;
inline constexpr std::size_t kMode2Offset = 16;      // where a 2336-byte frame's bytes belong
inline constexpr std::size_t kSubheaderOffset = 16;  // 4 bytes, then the same 4 again
inline constexpr std::size_t kMode1DataOffset = 16;
inline constexpr std::size_t kMode2DataOffset = 24;    // Form 1 and Form 2
inline constexpr std::size_t kMode1EdcOffset = 2064;   // over bytes 0-2063
inline constexpr std::size_t kMode1ZeroOffset = 2068;  // 8 bytes that stay zero
inline constexpr std::size_t kForm1EdcOffset = 2072;   // over bytes 16-2071
inline constexpr std::size_t kForm2EdcOffset = 2348;   // over bytes 16-2347; 0: not computed
inline constexpr std::size_t kPOffset = 2076;          // 172 bytes: 86 codewords' two bytes
inline constexpr std::size_t kQOffset = 2248;          // 104 bytes: 52 codewords' two bytes
inline constexpr std::size_t kPBytes = 172;
inline constexpr std::size_t kQBytes = 104;
inline constexpr std::size_t kPCodewords = 86;
inline constexpr std::size_t kQCodewords = 52;

inline constexpr std::array<std::uint8_t, 12> kSync = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                       0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// Submode bits of the Mode 2 subheader (byte 2 of its four).
inline constexpr std::uint8_t kSubmodeEndOfRecord = 0x01;
inline constexpr std::uint8_t kSubmodeVideo = 0x02;
inline constexpr std::uint8_t kSubmodeAudio = 0x04;
inline constexpr std::uint8_t kSubmodeData = 0x08;
inline constexpr std::uint8_t kSubmodeTrigger = 0x10;
inline constexpr std::uint8_t kSubmodeForm2 = 0x20;
inline constexpr std::uint8_t kSubmodeRealTime = 0x40;
inline constexpr std::uint8_t kSubmodeEndOfFile = 0x80;

using Frame = std::span<std::uint8_t, kFrameBytes>;
using ConstFrame = std::span<const std::uint8_t, kFrameBytes>;

// ---- Address ----

// The three BCD bytes (minute, second, frame) a frame at lba carries: lba + 150 frames, 75 a
// second. Nothing for an LBA outside -150 to 99:59:74 - 150 (449849).
std::optional<std::array<std::uint8_t, 3>> address_of(std::int32_t lba);
// The LBA three address bytes name; nothing unless each is BCD and second < 60, frame < 75.
std::optional<std::int32_t> lba_of(std::span<const std::uint8_t, 3> address);
// The LBA in a frame's header, as lba_of.
std::optional<std::int32_t> frame_lba(ConstFrame frame);

// ---- Mode and subheader ----

enum class Kind : std::uint8_t {
    kMode0,       // mode byte 0: 2336 bytes of zeros, no checks
    kMode1,       // mode byte 1
    kMode2Form1,  // mode byte 2, submode without kSubmodeForm2
    kMode2Form2,  // mode byte 2, submode with kSubmodeForm2
    kUnknown      // any other mode byte
};

struct Subheader {
    std::uint8_t file = 0;
    std::uint8_t channel = 0;
    std::uint8_t submode = 0;
    std::uint8_t coding = 0;
    bool operator==(const Subheader&) const = default;
};

// Mode 1 or Mode 2 from byte 15, and for Mode 2 the form from the first subheader copy.
Kind kind_of(ConstFrame frame);
// The first of the two subheader copies (meaningful for Mode 2 only).
Subheader subheader_of(ConstFrame frame);
// True when the two subheader copies agree.
bool subheaders_agree(ConstFrame frame);

// ---- EDC ----

// The frame EDC (CRC-32, reflected polynomial 0xD8018001, initial 0, no final xor) of bytes,
// carried on from an earlier part's edc.
std::uint32_t edc(std::span<const std::uint8_t> bytes, std::uint32_t edc = 0);
// Where a kind keeps its EDC and the bytes it covers; nothing for kinds without one.
struct EdcField {
    std::size_t from;    // first byte covered
    std::size_t offset;  // the four little-endian EDC bytes, right after the covered ones
};
std::optional<EdcField> edc_field(Kind kind);

// ---- P and Q parity ----

// Mode 1 parity covers the header as stored; Mode 2 Form 1 parity takes the four header bytes
// as zero, so that a sector can move without changing it.
enum class HeaderInParity : std::uint8_t { kAsStored, kZeroed };
// The rule the mode byte asks for: kZeroed for mode 2, kAsStored otherwise (what chdman does).
HeaderInParity header_in_parity(ConstFrame frame);

// Writes the 172 P bytes, then the 104 Q bytes over them, from bytes 12-2075.
void write_parity(Frame frame, HeaderInParity header);

// What the CHD reader does to a frame the writer flagged as stripped: sync written, P and Q
// rebuilt by the rule of the frame's mode byte; address, mode and user data kept. Fast: it runs
// for nearly every frame of a CD image.
void restore_sync_and_parity(Frame frame);

// ---- Building frames ----

// The sync, the three address bytes and the mode byte: bytes 0-15.
void write_header(Frame frame, std::span<const std::uint8_t, 3> address, std::uint8_t mode);
// The subheader, written twice: bytes 16-23.
void write_subheader(Frame frame, Subheader subheader);

// Each writes the whole frame: sync, the address of lba, the mode, the subheader twice (Mode 2),
// the data, the EDC and zeros, and the parity. False (frame unchanged) for an lba address_of
// cannot encode.
bool build_mode1(Frame frame, std::int32_t lba, std::span<const std::uint8_t, kUserBytes> data);
bool build_mode2_form1(Frame frame, std::int32_t lba, Subheader subheader,
                       std::span<const std::uint8_t, kUserBytes> data);
// The submode gets kSubmodeForm2 whether or not the given one has it. Without edc the EDC field
// stays zero, as some writers leave it.
bool build_mode2_form2(Frame frame, std::int32_t lba, Subheader subheader,
                       std::span<const std::uint8_t, kForm2UserBytes> data, bool with_edc = true);

// Completing a frame whose sync, address, mode (and subheader) and user data are already in
// place, as an ECM decoder or an inserter that rewrote user data has it: the EDC, the zeros of
// Mode 1 and the parity of the given kind (kMode0 and kUnknown: nothing).
void finish_frame(Frame frame, Kind kind);

// ---- Checking ----

enum class Verdict : std::uint8_t {
    kRight,      // the field matches the bytes it covers
    kWrong,      // it does not: the frame is damaged
    kUnchecked,  // the writer left it zero (all of EDC, P and Q; or a Form 2 EDC)
    kNone        // this kind has no such field
};

struct FrameCheck {
    bool sync = false;     // the 12 sync bytes are right
    bool address = false;  // the header names the expected LBA
    Kind kind = Kind::kUnknown;
    bool subheader = true;  // the two subheader copies agree (Mode 2 only; true otherwise)
    bool zeros = true;      // Mode 1's bytes 2068-2075, Mode 0's 16-2351 are zero
    Verdict edc = Verdict::kNone;
    Verdict parity = Verdict::kNone;  // P and Q together

    // Nothing is wrong (an unchecked field is not wrong).
    bool intact() const {
        return sync && address && kind != Kind::kUnknown && subheader && zeros &&
               edc != Verdict::kWrong && parity != Verdict::kWrong;
    }
};

// Each rule of the frame checked on its own; expected_lba is where the frame lies.
FrameCheck check_frame(ConstFrame frame, std::int32_t expected_lba);

// True when every P and Q codeword's syndromes are zero under the given header rule.
bool parity_holds(ConstFrame frame, HeaderInParity header);

// ---- Correcting ----

enum class Repair : std::uint8_t {
    kIntact,         // parity and EDC already right; nothing changed
    kMended,         // wrong bytes put right: every syndrome zero and the EDC holds now
    kUncorrectable,  // the codes cannot say which bytes are wrong; the frame is unchanged
    kUnchecked       // no code to correct by: all-zero checks, Form 2, Mode 0, unknown mode
};

struct Correction {
    Repair repair = Repair::kUnchecked;
    unsigned bytes_mended = 0;
};

// Mends up to one wrong byte per P and per Q codeword of a Mode 1 or Mode 2 Form 1 frame,
// applying P and Q in turn until neither changes a byte; the result is kept only when all
// syndromes are then zero and the EDC holds. The kind comes from the mode byte (which Mode 2
// parity does not cover, nor the address: check those against the expected LBA) and the first
// subheader copy. The sync is not touched, and Mode 1's EDC is taken over the sync as
// stored: a frame with a wrong sync is uncorrectable until the caller writes kSync.
Correction correct_frame(Frame frame);

}  // namespace disc::cd
