#include "bitmap/rows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vmx {

namespace {

// Staged rows are read back a chunk at a time and handed on in bands of about that size, so
// that the system calls stay few and the buffers stay small.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kBandBytes = 256 * 1024;

// A buffer that every use fills before reading it, so it is never cleared first; made at its
// first use, which rows held in memory never come to.
class Scratch {
  public:
    explicit Scratch(std::size_t n) : size_(n) {}
    std::uint8_t* data() {
        if (bytes_ == nullptr) bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
        return bytes_.get();
    }

  private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

class StagedRowReader {
  public:
    StagedRowReader(host::Source& staged, std::size_t row_bytes)
        : staged_(staged), held_(dynamic_cast<const HeldRows*>(&staged)), row_bytes_(row_bytes) {}

    // Rows first to first + count - 1: where they lie in memory, else read into scratch; all
    // zeros when they cannot be read.
    const std::uint8_t* rows(std::int32_t first, std::int32_t count, Scratch& scratch) {
        const std::size_t n = row_bytes_ * static_cast<std::size_t>(count);
        const std::size_t at = row_bytes_ * static_cast<std::size_t>(first);
        if (held_ != nullptr && held_->bottom_up_row() == 0 && held_->size() >= at &&
            held_->size() - at >= n)
            return held_->data() + at;
        std::uint8_t* dst = scratch.data();
        const std::int64_t got = staged_.read_at(at, dst, n);
        if (got != static_cast<std::int64_t>(n)) {
            ok_ = false;
            std::memset(dst, 0, n);
        }
        return dst;
    }
    bool ok() const { return ok_; }

  private:
    host::Source& staged_;
    const HeldRows* held_;
    std::size_t row_bytes_;
    bool ok_ = true;
};

// level5to8 by arithmetic, so that the loop over a row of colour words vectorises.
constexpr std::uint32_t expand5(std::uint32_t level) {
    return (level * 527 + 23) >> 6;
}
static_assert([] {
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (expand5(i) != level5to8[i]) return false;
    }
    return true;
}());

// One output pixel in the low three bytes of a word (in memory order), so that a pixel is one
// 4-byte store of which the next pixel overwrites the fourth byte.
using Packed = std::uint32_t;

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// A row of width pixels, pixel(x) giving each: two per 8-byte store while a third follows, so
// that no store passes the row's end (the row above may already lie there); the next store
// overwrites the two spare bytes.
template <typename Pixel>
void store_pixels(std::uint8_t* dst, std::size_t width, Pixel pixel) {
    std::size_t x = 0;
    if constexpr (kLittleEndian) {
        for (; x + 2 < width; x += 2) {
            const std::uint64_t pair = std::uint64_t{pixel(x)} | std::uint64_t{pixel(x + 1)} << 24;
            std::memcpy(dst + 3 * x, &pair, 8);
        }
    }
    for (; x + 1 < width; ++x) {
        const Packed px = pixel(x);
        std::memcpy(dst + 3 * x, &px, 4);
    }
    const Packed px = pixel(x);
    std::memcpy(dst + 3 * x, &px, 3);
}

// Colour words to packed pixels: a loop of shifts and multiplications the compiler vectorises.
template <bool kBgr>
void direct_row(const std::uint8_t* __restrict src, Packed* __restrict px, std::size_t width) {
    constexpr int kFirst = kLittleEndian ? 0 : 24;
    constexpr int kStep = kLittleEndian ? 8 : -8;
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t word = std::uint32_t{src[2 * x]} << 8 | src[2 * x + 1];
        const std::uint32_t r = expand5(word & 31);
        const std::uint32_t g = expand5(word >> 5 & 31);
        const std::uint32_t b = expand5(word >> 10 & 31);
        px[x] = (kBgr ? b : r) << kFirst | g << (kFirst + kStep) |
                (kBgr ? r : b) << (kFirst + 2 * kStep);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VMX_SSSE3 1
// Sixteen pixels at a time with SSSE3's byte shuffles: the 5-bit levels looked up as bytes in
// level5to8, and the three channels shuffled into place, about twice as fast as the compiler's
// loop. Every x86-64 processor since 2006 (AMD's since 2011) has SSSE3.
bool has_ssse3() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
}

// The shuffle that puts the bytes of one source into output bytes [16 * part, 16 * part + 16)
// of sixteen pixels; -1 (a zero byte) where another source gives them. The sources: the red and
// green levels of pixels 0-7 in turn (0) and of pixels 8-15 (1), the blue levels (2).
constexpr std::array<std::int8_t, 16> channel_shuffle(bool bgr, int part, int source) {
    std::array<std::int8_t, 16> mask{};
    for (int i = 0; i < 16; ++i) {
        const int at = 16 * part + i;
        const int pixel = at / 3;
        // 0 red, 1 green, 2 blue.
        const int channel = bgr ? 2 - at % 3 : at % 3;
        int from = -1;
        if (channel == 2 && source == 2) from = pixel;
        if (channel < 2 && source == pixel / 8) from = 2 * (pixel % 8) + channel;
        mask[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(from);
    }
    return mask;
}

template <bool kBgr, int kPart, int kSource>
__attribute__((target("ssse3"))) __m128i place(__m128i levels) {
    static constexpr std::array<std::int8_t, 16> kMask = channel_shuffle(kBgr, kPart, kSource);
    return _mm_shuffle_epi8(levels,
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMask.data())));
}

// level5to8 of sixteen 5-bit levels, one per byte: two 16-entry lookups, each giving zero for
// the levels of the other half (a shuffle index with its top bit set).
__attribute__((target("ssse3"))) __m128i expand_levels(__m128i level) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(level5to8.data()));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(level5to8.data() + 16));
    return _mm_or_si128(_mm_shuffle_epi8(low, _mm_add_epi8(level, _mm_set1_epi8(0x70))),
                        _mm_shuffle_epi8(high, _mm_sub_epi8(level, _mm_set1_epi8(16))));
}

// The whole groups of sixteen colour words of a row to 48 bytes of pixels each; returns the
// count of pixels done.
template <bool kBgr>
__attribute__((target("ssse3"))) std::size_t direct_sixteens(const std::uint8_t* src,
                                                             std::uint8_t* dst, std::size_t width) {
    // The words are stored high byte first.
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const __m128i five = _mm_set1_epi16(31);
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16, src += 32, dst += 48) {
        const __m128i w0 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), swap);
        const __m128i w1 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), swap);
        // Red in the low byte of each word, green in the high one.
        const auto red_green = [five](__m128i w) {
            return expand_levels(
                _mm_or_si128(_mm_and_si128(w, five),
                             _mm_slli_epi16(_mm_and_si128(_mm_srli_epi16(w, 5), five), 8)));
        };
        const __m128i rg0 = red_green(w0);
        const __m128i rg1 = red_green(w1);
        const __m128i blue =
            expand_levels(_mm_packus_epi16(_mm_and_si128(_mm_srli_epi16(w0, 10), five),
                                           _mm_and_si128(_mm_srli_epi16(w1, 10), five)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_or_si128(place<kBgr, 0, 0>(rg0), place<kBgr, 0, 2>(blue)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16),
                         _mm_or_si128(_mm_or_si128(place<kBgr, 1, 0>(rg0), place<kBgr, 1, 1>(rg1)),
                                      place<kBgr, 1, 2>(blue)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32),
                         _mm_or_si128(place<kBgr, 2, 1>(rg1), place<kBgr, 2, 2>(blue)));
    }
    return x;
}
#endif

// A row of colour words straight to output pixels, sixteen at a time where the processor can.
template <bool kBgr>
void direct_pixels(const std::uint8_t* src, std::uint8_t* dst, Packed* packed, std::size_t width) {
    std::size_t x = 0;
#if VMX_SSSE3
    static const bool ssse3 = has_ssse3();
    if (ssse3) x = direct_sixteens<kBgr>(src, dst, width);
#endif
    if (x == width) return;
    direct_row<kBgr>(src + 2 * x, packed, width - x);
    store_pixels(dst + 3 * x, width - x, [packed](std::size_t i) { return packed[i]; });
}

// Staged rows to output pixels: indices stay as they are in plain indexed output; everything
// else becomes three channels per pixel in the order the file form wants.
class PixelConverter {
  public:
    PixelConverter(const PictureDescription& picture, ChannelOrder channels)
        : width_(static_cast<std::size_t>(picture.width)),
          kind_(picture.kind),
          bgr_(channels == ChannelOrder::kBgr) {
        // The palette expanded once into ready output pixels.
        if (!is_direct(kind_) && picture.palette != nullptr) {
            std::array<std::uint8_t, 4 * 256> bytes{};
            write_color_table(*picture.palette, channels, 4, 256, bytes.data());
            std::memcpy(table_.data(), bytes.data(), bytes.size());
        }
    }

    // count staged rows, one after the other, into count output rows.
    void convert(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) const {
        const std::size_t src_row = width_ * (is_direct(kind_) ? 2 : 1);
        if (kind_ == RowKind::kIndexed) {
            std::memcpy(dst, src, width_ * count);
            return;
        }
        for (std::size_t r = 0; r < count; ++r, src += src_row, dst += 3 * width_) {
            if (!is_direct(kind_)) {
                palette_row(src, dst);
            } else {
                if (bgr_) {
                    direct_pixels<true>(src, dst, packed_.data(), width_);
                } else {
                    direct_pixels<false>(src, dst, packed_.data(), width_);
                }
            }
        }
    }

  private:
    void palette_row(const std::uint8_t* src, std::uint8_t* dst) const {
        // Both by value: through references, every byte stored would make the compiler fetch
        // them again.
        const Packed* table = table_.data();
        store_pixels(dst, width_, [src, table](std::size_t x) { return table[src[x]]; });
    }

    std::size_t width_;
    RowKind kind_;
    bool bgr_;
    std::array<Packed, 256> table_{};
    mutable std::vector<Packed> packed_ = std::vector<Packed>(is_direct(kind_) ? width_ : 0);
};

// A weighted sum of blend7to8 (at most 7 * 255) divided by 7 as one high-half multiplication,
// which vectorises into fewer steps than the compiler's division of any 16-bit value.
constexpr std::uint32_t kSeventh = 9363;  // 2^16 / 7, rounded up
constexpr std::uint8_t divide_by_7(std::uint16_t sum) {
    return static_cast<std::uint8_t>((std::uint32_t{sum} * kSeventh) >> 16);
}
static_assert([] {
    for (std::uint16_t sum = 0; sum <= 7 * 255; ++sum) {
        if (divide_by_7(sum) != sum / 7) return false;
    }
    return true;
}());

// blend7to8 over a row, in a form the compiler vectorises.
void blend_row(int k, const std::uint8_t* __restrict b, const std::uint8_t* __restrict a,
               std::uint8_t* __restrict dst, std::size_t n) {
    const auto wb = static_cast<std::uint16_t>(8 - k);
    const auto wa = static_cast<std::uint16_t>(k - 1);
    for (std::size_t i = 0; i < n; ++i) {
        dst[i] = divide_by_7(static_cast<std::uint16_t>(b[i] * wb + a[i] * wa));
    }
}

// The 8 output rows of a group of 7 staged rows, row j to out(j). The first and the last are
// the group's first and last rows (weights 7 and 0), converted straight into place; the five
// between them are converted into between first.
template <typename Out>
void blend_group(const PixelConverter& pixels, const std::uint8_t* src, std::size_t src_row,
                 std::uint8_t* between, std::size_t row, Out out) {
    std::uint8_t* first = out(0);
    std::uint8_t* last = out(7);
    pixels.convert(src, first, 1);
    pixels.convert(src + src_row, between, 5);
    pixels.convert(src + 6 * src_row, last, 1);
    const auto converted = [&](int k) -> const std::uint8_t* {
        if (k == 0) return first;
        if (k == 6) return last;
        return between + row * static_cast<std::size_t>(k - 1);
    };
    for (int j = 1; j < 7; ++j) blend_row(j + 1, converted(j), converted(j - 1), out(j), row);
}

std::int32_t per_band(std::size_t src_bytes, std::size_t out_bytes, std::int32_t most) {
    const std::size_t fit = std::min(kReadChunk / src_bytes, kBandBytes / out_bytes);
    return std::clamp<std::int32_t>(static_cast<std::int32_t>(std::min<std::size_t>(fit, 1 << 20)),
                                    1, std::max(most, 1));
}

// Bands of first to first + count - 1 in steps of per, in the given order.
template <typename Band>
void in_order(std::int32_t count, std::int32_t per, RowOrder order, Band band) {
    if (order == RowOrder::kBottomUp) {
        for (std::int32_t top = count; top > 0;) {
            const std::int32_t first = std::max(0, top - per);
            band(first, top - first);
            top = first;
        }
    } else {
        for (std::int32_t first = 0; first < count; first += per) {
            band(first, std::min(per, count - first));
        }
    }
}

}  // namespace

std::int64_t HeldRows::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    const std::size_t row = bottom_up_row();
    // Bottom-up rows count whole.
    const std::size_t held = row == 0 ? size() : size() - size() % row;
    if (offset >= held) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(n, held - offset));
    if (row == 0) {
        std::memcpy(dst, data() + offset, count);
        return static_cast<std::int64_t>(count);
    }
    // Row y of rows lies at (rows - 1 - y) * row.
    const std::size_t rows = held / row;
    for (std::size_t done = 0; done < count;) {
        const std::size_t at = static_cast<std::size_t>(offset) + done;
        const std::size_t y = at / row;
        const std::size_t within = at % row;
        const std::size_t piece = std::min(row - within, count - done);
        std::memcpy(dst + done, data() + (rows - 1 - y) * row + within, piece);
        done += piece;
    }
    return static_cast<std::int64_t>(count);
}

bool emit_rows(host::Source& staged, const PictureDescription& picture, RowOrder order,
               ChannelOrder channels, RowTarget& target) {
    if (picture.height <= 0 || picture.width <= 0) return true;
    StagedRowReader reader(staged, picture.staged_row_bytes());
    const PixelConverter pixels(picture, channels);
    const std::size_t src_row = picture.staged_row_bytes();
    const std::size_t out_row = picture.row_bytes();
    // Rows that go out as they are: all of a plain picture, the loose top rows of a stretched one
    // (height mod 7, which make no whole group). Groups of 7 below them become 8 rows each.
    const std::int32_t loose = is_aspect(picture.kind) ? picture.height % 7 : picture.height;
    const std::int32_t groups = is_aspect(picture.kind) ? picture.height / 7 : 0;

    const auto plain = [&] {
        if (loose <= 0) return;
        const std::int32_t per = per_band(src_row, out_row, loose);
        Scratch chunk(src_row * static_cast<std::size_t>(per));
        in_order(loose, per, order, [&](std::int32_t first, std::int32_t n) {
            const std::uint8_t* src = reader.rows(first, n, chunk);
            const RowLayout at = target.band(first, n);
            for (std::int32_t r = 0; r < n; ++r) {
                pixels.convert(src + src_row * static_cast<std::size_t>(r), at.top + at.step * r,
                               1);
            }
            target.filled(first, n);
        });
    };
    const auto stretched = [&] {
        if (groups <= 0) return;
        const std::int32_t per = per_band(7 * src_row, 8 * out_row, groups);
        Scratch raw(src_row * 7 * static_cast<std::size_t>(per));
        Scratch between(out_row * 5);
        in_order(groups, per, order, [&](std::int32_t first, std::int32_t n) {
            const std::uint8_t* src = reader.rows(loose + 7 * first, 7 * n, raw);
            const std::int32_t top = loose + 8 * first;
            const RowLayout at = target.band(top, 8 * n);
            for (std::int32_t g = 0; g < n; ++g) {
                blend_group(pixels, src + src_row * 7 * static_cast<std::size_t>(g), src_row,
                            between.data(), out_row,
                            [&](int j) { return at.top + at.step * (8 * g + j); });
            }
            target.filled(top, 8 * n);
        });
    };
    if (order == RowOrder::kBottomUp) {
        stretched();
        plain();
    } else {
        plain();
        stretched();
    }
    return reader.ok();
}

BandBuffer::BandBuffer(std::size_t row, std::size_t stride, RowOrder order, Out out,
                       const std::vector<std::uint8_t>& lead, std::vector<std::uint8_t>& buffer)
    : row_(row), stride_(stride), order_(order), out_(std::move(out)), bytes_(&buffer) {
    lead_ = lead.size();
    if (bytes_->size() < lead_) bytes_->resize(lead_);
    std::copy(lead.begin(), lead.end(), bytes_->begin());
}

RowLayout BandBuffer::band(std::int32_t, std::int32_t count) {
    const auto rows = static_cast<std::size_t>(count);
    // Grown to the largest band, never cleared: filled() zeroes the gaps.
    if (bytes_->size() < lead_ + stride_ * rows) bytes_->resize(lead_ + stride_ * rows);
    std::uint8_t* rows_at = bytes_->data() + lead_;
    if (order_ == RowOrder::kBottomUp) {
        return {rows_at + stride_ * (rows - 1), -static_cast<std::ptrdiff_t>(stride_)};
    }
    return {rows_at, static_cast<std::ptrdiff_t>(stride_)};
}

void BandBuffer::filled(std::int32_t, std::int32_t count) {
    const auto rows = static_cast<std::size_t>(count);
    std::uint8_t* rows_at = bytes_->data() + lead_;
    if (stride_ > row_) {
        for (std::size_t r = 0; r < rows; ++r)
            std::memset(rows_at + stride_ * r + row_, 0, stride_ - row_);
    }
    const std::size_t from = lead_out_ ? lead_ : 0;
    lead_out_ = true;
    out_(bytes_->data() + from, lead_ - from + stride_ * rows, count);
}

void BandBuffer::finish() {
    if (!lead_out_ && lead_ > 0) out_(bytes_->data(), lead_, 0);
    lead_out_ = true;
}

}  // namespace vmx
