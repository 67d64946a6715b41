/*
 * Decompresses one hunk per call and supplies the CRC-16 that hunks are checked with.
 * Decoders::decode picks a helper by codec, and each helper succeeds only when it fills the output
 * to the last byte. The CD codecs go through State::decode_cd, which unpacks sector data and
 * subcode into two scratch buffers and then interleaves them into frames. Library contexts and
 * buffers stay in State from one hunk to the next, so a Decoders object serves one thread at a
 * time. No decoding path computes the CRC; the caller compares it afterwards.
 */
#include "disc/chd_codecs.hpp"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "disc/cd_frame.hpp"
#include "disc/chd_huffman.hpp"

namespace disc::chd {
namespace {

// ---- zlib, liblzma, libzstd ----

// Raw deflate (no zlib header) filling out exactly.
bool inflate_exact(z_stream& z, std::span<const std::uint8_t> src, std::span<std::uint8_t> out) {
    // zlib counts in uInt, so a larger size would be cut short by the casts below. inflateReset
    // lets one z_stream serve hunk after hunk without allocating again, even after a hunk that
    // failed.
    if (src.size() > std::numeric_limits<uInt>::max() ||
        out.size() > std::numeric_limits<uInt>::max() || inflateReset(&z) != Z_OK) {
        return false;
    }
    // zlib declares next_in without const by default, but inflate does not write through it.
    z.next_in = const_cast<Bytef*>(src.data());
    z.avail_in = static_cast<uInt>(src.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // With an output of exactly the expected size, inflate may fill it before it has seen the end
    // of the stream and then reports Z_OK or Z_BUF_ERROR. Both count as success once avail_out is
    // 0; corrupt data gives Z_DATA_ERROR and is refused. Input left over is not an error.
    int status = inflate(&z, Z_FINISH);
    return z.avail_out == 0 && (status == Z_STREAM_END || status == Z_OK || status == Z_BUF_ERROR);
}

// The dictionary the writer's level 9 ends up with for this much data: the smallest 2 << i or
// 3 << i that holds it. The decoder never looks further back than the output anyway.
std::uint32_t lzma_dictionary(std::size_t bytes) {
    // For 18816 bytes, i = 11 offers 4096 and 6144, i = 12 offers 8192 and 12288, and i = 13
    // offers 16384, too small, then 24576, which is returned. The largest candidate, 3 << 30,
    // still fits in 32 bits.
    for (unsigned i = 11; i <= 30; ++i) {
        if (bytes <= (std::size_t{2} << i)) return std::uint32_t{2} << i;
        if (bytes <= (std::size_t{3} << i)) return std::uint32_t{3} << i;
    }
    return std::uint32_t{1} << 26;
}

// Raw LZMA1 without header or end marker; the output size ends it. The stream is set up anew for
// every hunk with the same filter, so liblzma keeps its dictionary and state allocations.
bool lzma_exact(lzma_stream& stream, std::span<const std::uint8_t> src,
                std::span<std::uint8_t> out) {
    // A raw stream carries no properties, so dictionary size, lc, lp and pb all have to be given
    // here and agree with the encoder's. lzma_lzma_preset returns true on failure, hence the test
    // against 0.
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 9) != 0) return false;
    options.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN, lzma_dictionary(out.size()));
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = src.data();
    stream.avail_in = src.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret status = LZMA_OK;
    // Both counters can only fall, so an unchanged sum means the call neither took input nor gave
    // output: the data ran out early. The loop also ends as soon as the output is full, since no
    // end marker is expected.
    while (status == LZMA_OK && stream.avail_out != 0) {
        std::size_t before = stream.avail_in + stream.avail_out;
        status = lzma_code(&stream, LZMA_RUN);
        if (stream.avail_in + stream.avail_out == before) break;
    }
    return stream.avail_out == 0 && (status == LZMA_OK || status == LZMA_STREAM_END);
}

// src must hold whole zstd frames and nothing after them, because ZSTD_decompressDCtx treats
// trailing bytes as an error. A frame that decodes to fewer bytes than out is refused by the size
// comparison.
bool zstd_exact(ZSTD_DCtx* context, std::span<const std::uint8_t> src,
                std::span<std::uint8_t> out) {
    std::size_t size = ZSTD_decompressDCtx(context, out.data(), out.size(), src.data(), src.size());
    return !ZSTD_isError(size) && size == out.size();
}

// ---- `huff`: 8-bit Huffman ----

bool huff_exact(std::span<const std::uint8_t> src, std::span<std::uint8_t> out) {
    // The code table comes first in the bit stream, followed by one symbol per output byte. An
    // invalid symbol stops at once, while running past the input is tested only once, after the
    // last byte.
    BitReader bits(src.data(), src.size());
    HuffmanCode code;
    if (!read_huffman_code(bits, code)) return false;
    for (std::uint8_t& byte : out) {
        int symbol = code.decode(bits);
        if (symbol == HuffmanCode::kInvalid) return false;
        byte = static_cast<std::uint8_t>(symbol);
    }
    return !bits.overflowed();
}

// ---- libFLAC ----

// The writer sends FLAC frames alone; the decoder gets this STREAMINFO in front of them
// (44.1 kHz, 2 channels, 16 bits, the block size filled in).
constexpr std::size_t kFlacHeaderBytes = 42;

// What the callbacks of one flac_exact call share, passed to them as the client data pointer. It
// lives on that function's stack, so the decoder must be finished before the function returns.
struct FlacRun {
    std::array<std::uint8_t, kFlacHeaderBytes> header{};
    std::span<const std::uint8_t> src;
    // Offsets below 42 fall in the made-up header; offset 42 is src[0].
    std::uint64_t position = 0;  // in header + src
    std::uint8_t* out = nullptr;
    std::size_t samples = 0;  // stereo sample pairs wanted
    std::size_t written = 0;
    bool big_endian = true;
    // Set by flac_write or flac_error; ends the decoding loop and refuses the hunk.
    bool failed = false;
};

// Presents header and src to libFLAC as one continuous stream, cutting the request to what is
// left. Zero bytes left is reported as the end of the stream.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        std::size_t* bytes, void* data) {
    auto& run = *static_cast<FlacRun*>(data);
    const std::uint64_t total = kFlacHeaderBytes + run.src.size();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*bytes, total - run.position));
    for (std::size_t i = 0; i < n; ++i, ++run.position) {
        buffer[i] = run.position < kFlacHeaderBytes
                        ? run.header[run.position]
                        : run.src[static_cast<std::size_t>(run.position - kFlacHeaderBytes)];
    }
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                  : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// libFLAC needs this to answer FLAC__stream_decoder_get_decode_position: it takes the offset given
// here and subtracts the bytes it has buffered but not yet consumed.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                        void* data) {
    *offset = static_cast<FlacRun*>(data)->position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

// Stores one decoded block as interleaved 16-bit stereo. A block that would run past the output is
// refused whole before anything is written, so written never exceeds samples and the subtraction
// cannot wrap.
FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
    auto& run = *static_cast<FlacRun*>(data);
    const std::size_t count = frame->header.blocksize;
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        count > run.samples - run.written) {
        run.failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    std::uint8_t* at = run.out + run.written * 4;
    for (std::size_t i = 0; i < count; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            // The conversion keeps the two's complement bits: -2 becomes 0xfffe, stored as ff fe
            // in big-endian order and fe ff otherwise.
            auto sample = static_cast<std::uint16_t>(buffer[channel][i]);
            auto high = static_cast<std::uint8_t>(sample >> 8);
            auto low = static_cast<std::uint8_t>(sample);
            *at++ = run.big_endian ? high : low;
            *at++ = run.big_endian ? low : high;
        }
    }
    run.written += count;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC could resynchronise after an error and go on, but the samples would no longer be the
// hunk's, so one error fails the whole run.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<FlacRun*>(data)->failed = true;
}

// Decodes FLAC frames into all of out (16-bit stereo samples in the given byte order). Returns
// the bytes of src the frames took, or nothing.
std::optional<std::size_t> flac_exact(FLAC__StreamDecoder* decoder,
                                      std::span<const std::uint8_t> src,
                                      std::span<std::uint8_t> out, std::uint32_t block_size,
                                      bool big_endian) {
    // A stereo sample pair takes four bytes, so another size could never be filled exactly.
    if (decoder == nullptr || out.size() % 4 != 0) return std::nullopt;
    FlacRun run;
    constexpr std::uint32_t kRate = 44100;
    // "fLaC", then STREAMINFO (the last block, 34 bytes): block sizes, frame sizes unknown,
    // rate, channels and 16 bits; sample count and MD5 unknown.
    std::memcpy(run.header.data(), "fLaC\x80\x00\x00\x22", 8);
    // Bits per sample are stored minus one in five bits, 01111: the leading 0 is the lowest bit of
    // byte 20, the four ones are the top of byte 21.
    run.header[21] = 0xf0;
    // Minimum and maximum block size are the same, each 16 bits, high byte first.
    run.header[8] = run.header[10] = static_cast<std::uint8_t>(block_size >> 8);
    run.header[9] = run.header[11] = static_cast<std::uint8_t>(block_size);
    // The rate takes 20 bits: 44100 is 0x0ac44, giving 0a, c4 and the top half of byte 20.
    // Channels minus one follow in three bits, so byte 20 is 0x42.
    run.header[18] = static_cast<std::uint8_t>(kRate >> 12);
    run.header[19] = static_cast<std::uint8_t>(kRate >> 4);
    run.header[20] = static_cast<std::uint8_t>((kRate << 4) | (2 - 1) << 1);
    run.src = src;
    run.out = out.data();
    run.samples = out.size() / 4;
    run.big_endian = big_endian;
    if (FLAC__stream_decoder_init_stream(decoder, flac_read, nullptr, flac_tell, nullptr, nullptr,
                                         flac_write, nullptr, flac_error,
                                         &run) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return std::nullopt;
    }
    // Each call handles one metadata block or one audio frame. Stopping at the wanted sample count
    // matters for the CD codec, where subcode data follows the last frame and must not be parsed
    // as audio.
    while (run.written < run.samples && !run.failed) {
        if (!FLAC__stream_decoder_process_single(decoder)) break;
        FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED)
            break;
    }
    // The position must be read before finish resets the decoder. Less the 42 header bytes, it is
    // the length of the FLAC data in src, which decode_cd uses to find the subcode.
    FLAC__uint64 position = 0;
    bool ok = run.written == run.samples && !run.failed &&
              FLAC__stream_decoder_get_decode_position(decoder, &position) &&
              position >= kFlacHeaderBytes && position - kFlacHeaderBytes <= src.size();
    // Runs on failure too: the decoder has to be back in its uninitialised state before the next
    // hunk can call init on it.
    FLAC__stream_decoder_finish(decoder);
    if (!ok) return std::nullopt;
    return static_cast<std::size_t>(position - kFlacHeaderBytes);
}

// The writer's FLAC block: a quarter of the bytes, halved down to the given limit.
std::uint32_t flac_block_size(std::size_t bytes, std::uint32_t limit) {
    // With a limit of 2352, 18816 bytes give 4704, halved once to 2352. With a limit of 2048,
    // 19584 bytes give 4896, then 2448, then 1224.
    std::size_t size = bytes / 4;
    while (size > limit) size /= 2;
    return static_cast<std::uint32_t>(size);
}

// CRC-16 eight bytes at a time: entries[k][b] is the CRC of byte b followed by k zero bytes, so
// that the eight lookups of a step are independent of each other.
struct Crc16Table {
    std::array<std::array<std::uint16_t, 256>, 8> entries{};
};

constexpr Crc16Table make_crc16_table() {
    Crc16Table table;
    for (unsigned i = 0; i < 256; ++i) {
        // Highest bit first, polynomial 0x1021. Bits shifted above the low 16 are never tested and
        // the cast drops them. For i = 1, seven shifts reach 0x8000 and the eighth gives 0x1021.
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
        table.entries[0][i] = static_cast<std::uint16_t>(crc);
    }
    // Appending a zero byte is one ordinary CRC step, so each table follows from the one before.
    // For byte 1, 0x1021 becomes 0x2100 ^ entries[0][0x10], which is 0x2100 ^ 0x1231 = 0x3331.
    for (std::size_t k = 1; k < 8; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned prev = table.entries[k - 1][i];
            table.entries[k][i] =
                static_cast<std::uint16_t>(prev << 8 ^ table.entries[0][prev >> 8]);
        }
    }
    return table;
}

// Built at compile time and constant, so threads can read it without a lock.
constexpr Crc16Table kCrc16 = make_crc16_table();

}  // namespace

std::optional<Codec> codec_of(std::uint32_t code) {
    switch (code) {
        case fourcc("zlib"):
            return Codec::kZlib;
        case fourcc("lzma"):
            return Codec::kLzma;
        case fourcc("huff"):
            return Codec::kHuff;
        case fourcc("flac"):
            return Codec::kFlac;
        case fourcc("zstd"):
            return Codec::kZstd;
        case fourcc("cdzl"):
            return Codec::kCdZlib;
        case fourcc("cdlz"):
            return Codec::kCdLzma;
        case fourcc("cdfl"):
            return Codec::kCdFlac;
        case fourcc("cdzs"):
            return Codec::kCdZstd;
        default:
            return std::nullopt;
    }
}

// Passing the result for one stretch of bytes as crc for the next gives the CRC of both together;
// an empty span returns crc unchanged.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
    const auto& t = kCrc16.entries;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The running 16-bit CRC affects only the first two bytes, so it is folded into those.
        // p[0] has seven bytes after it in the step and uses table 7, down to p[7] with table 0.
        crc = static_cast<std::uint16_t>(t[7][(crc >> 8 ^ p[0]) & 0xff] ^
                                         t[6][(crc ^ p[1]) & 0xff] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                         t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    // The last zero to seven bytes go one at a time, with the same result as the eight-byte step.
    for (; n > 0; --n, ++p)
        crc = static_cast<std::uint16_t>(crc << 8 ^ t[0][(crc >> 8 ^ *p) & 0xff]);
    return crc;
}

// Each library's context is made when its codec is first met: a reader opens one image per
// archive, and most images use two or three of the codecs.
struct Decoders::State {
    z_stream zlib{};
    // Kept apart from zlib_ready so that a failed set-up is remembered and not tried again for
    // each hunk; the zstd and FLAC flags work the same way.
    bool zlib_tried = false;
    bool zlib_ready = false;
    // Needs no such flag: LZMA_STREAM_INIT is a valid idle stream, and lzma_exact sets up the
    // decoder on each call.
    lzma_stream lzma = LZMA_STREAM_INIT;
    bool zstd_tried = false;
    ZSTD_DCtx* zstd = nullptr;
    bool flac_tried = false;
    FLAC__StreamDecoder* flac = nullptr;
    std::vector<std::uint8_t> input;
    // Scratch space for decode_cd; the vectors keep their capacity, so hunks of one size allocate
    // only once.
    std::vector<std::uint8_t> sectors;
    std::vector<std::uint8_t> subcode;

    bool has_zlib() {
        if (!zlib_tried) {
            zlib_tried = true;
            // Negative window bits select raw deflate, without the zlib header and checksum.
            zlib_ready = inflateInit2(&zlib, -MAX_WBITS) == Z_OK;
        }
        return zlib_ready;
    }
    bool has_zstd() {
        if (!zstd_tried) {
            zstd_tried = true;
            zstd = ZSTD_createDCtx();
        }
        return zstd != nullptr;
    }
    bool has_flac() {
        if (!flac_tried) {
            flac_tried = true;
            flac = FLAC__stream_decoder_new();
        }
        return flac != nullptr;
    }

    // The CD codecs: the sector parts of all frames, then their subcode parts, each compressed
    // as one.
    bool decode_cd(Codec codec, std::span<const std::uint8_t> src, std::span<std::uint8_t> hunk) {
        if (hunk.size() % kFrameBytes != 0) return false;
        const std::size_t frames = hunk.size() / kFrameBytes;
        sectors.resize(frames * kSectorBytes);
        subcode.resize(frames * kSubcodeBytes);
        std::size_t sub_from = 0;
        std::size_t bitmap_bytes = 0;
        if (codec == Codec::kCdFlac) {
            if (!has_flac()) return false;
            // The FLAC form has neither bitmap nor length field: src starts with the frames, and
            // the subcode begins where the decoder stopped.
            std::optional<std::size_t> used =
                flac_exact(flac, src, sectors, flac_block_size(sectors.size(), kSectorBytes), true);
            if (!used) return false;
            sub_from = *used;
        } else {
            // The other forms start with one bit per frame, rounded up to bytes, then the
            // compressed length of the sector part, in two bytes or three depending on the hunk
            // size. A hunk of 8 frames and 19584 bytes has 1 + 2 bytes before its sector data.
            bitmap_bytes = (frames + 7) / 8;
            const std::size_t length_bytes = hunk.size() < 65536 ? 2 : 3;
            if (src.size() < bitmap_bytes + length_bytes) return false;
            std::size_t base = 0;
            // The length is stored high byte first: 12 34 gives 0x1234.
            for (std::size_t i = 0; i < length_bytes; ++i) base = base << 8 | src[bitmap_bytes + i];
            const std::size_t from = bitmap_bytes + length_bytes;
            // The size check above guarantees that from is at most src.size(), so this subtraction
            // cannot wrap, and a base from a damaged hunk cannot reach past src.
            if (base > src.size() - from) return false;
            std::span<const std::uint8_t> part = src.subspan(from, base);
            bool ok = codec == Codec::kCdLzma   ? lzma_exact(lzma, part, sectors)
                      : codec == Codec::kCdZlib ? has_zlib() && inflate_exact(zlib, part, sectors)
                                                : has_zstd() && zstd_exact(zstd, part, sectors);
            if (!ok) return false;
            sub_from = from + base;
        }
        std::span<const std::uint8_t> rest = src.subspan(sub_from);
        // The subcode is raw deflate for the LZMA and FLAC forms as well, so these need the zlib
        // context too; only kCdZstd uses zstd for both parts.
        bool ok = codec == Codec::kCdZstd ? has_zstd() && zstd_exact(zstd, rest, subcode)
                                          : has_zlib() && inflate_exact(zlib, rest, subcode);
        if (!ok) return false;
        for (std::size_t f = 0; f < frames; ++f) {
            std::uint8_t* frame = hunk.data() + f * kFrameBytes;
            std::memcpy(frame, sectors.data() + f * kSectorBytes, kSectorBytes);
            std::memcpy(frame + kSectorBytes, subcode.data() + f * kSubcodeBytes, kSubcodeBytes);
            // The lowest bit comes first: frame 10 is bit 2 of byte 1. A set bit means sync and
            // parity are to be rebuilt from the rest of the frame, so this must follow the copies,
            // which would overwrite them. The FLAC form leaves bitmap_bytes at 0 and skips it.
            if (bitmap_bytes != 0 && (src[f / 8] & (1u << (f % 8))) != 0) {
                cd::restore_sync_and_parity(cd::Frame(frame, cd::kFrameBytes));
            }
        }
        return true;
    }
};

Decoders::Decoders() : state_(std::make_unique<State>()) {}

Decoders::~Decoders() {
    // inflateEnd is only for a stream that inflateInit2 accepted. lzma_end takes an idle stream
    // and ZSTD_freeDCtx takes null, so those two need no test.
    if (state_->zlib_ready) inflateEnd(&state_->zlib);
    lzma_end(&state_->lzma);
    ZSTD_freeDCtx(state_->zstd);
    if (state_->flac != nullptr) FLAC__stream_decoder_delete(state_->flac);
}

// A reusable buffer for the compressed bytes. Decoding never resizes it, so the src given to
// decode may point into it.
std::vector<std::uint8_t>& Decoders::input() {
    return state_->input;
}

// On false, hunk may already be partly overwritten and must not be used. The object itself stays
// usable, as each helper starts its context afresh.
bool Decoders::decode(Codec codec, std::span<const std::uint8_t> src,
                      std::span<std::uint8_t> hunk) {
    State& s = *state_;
    switch (codec) {
        case Codec::kZlib:
            return s.has_zlib() && inflate_exact(s.zlib, src, hunk);
        case Codec::kLzma:
            return lzma_exact(s.lzma, src, hunk);
        case Codec::kZstd:
            return s.has_zstd() && zstd_exact(s.zstd, src, hunk);
        case Codec::kHuff:
            return huff_exact(src, hunk);
        case Codec::kFlac: {
            // The first byte says in which order the hunk's 16-bit samples were taken.
            if (src.empty() || (src[0] != 'L' && src[0] != 'B') || !s.has_flac()) return false;
            // The order byte is not part of the FLAC data and is skipped. How many bytes the
            // frames took does not matter here, only that decoding succeeded.
            return flac_exact(s.flac, src.subspan(1), hunk, flac_block_size(hunk.size(), 2048),
                              src[0] == 'B')
                .has_value();
        }
        case Codec::kCdZstd:
        case Codec::kCdZlib:
        case Codec::kCdLzma:
        case Codec::kCdFlac:
            return s.decode_cd(codec, src, hunk);
    }
    // Reached only with a value outside the enumerators handled above.
    return false;
}

}  // namespace disc::chd
