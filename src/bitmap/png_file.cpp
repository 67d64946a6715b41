#include "bitmap/png_file.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bitmap/rows.hpp"
#include "host/bytes.hpp"

namespace vmx {

namespace {

// Compression levels, measured on flat test cards and on busy pictures (bench/png_levels.cpp):
// palette rows compress best unfiltered; RGB rows take a filter per row (below).
constexpr int kIndexedLevel = 9;
constexpr int kRgbLevel = 8;
// zlib's levels for the images beyond the whole limit.
constexpr int kStreamIndexedLevel = 9;
constexpr int kStreamRgbLevel = 8;
constexpr std::size_t kStreamChunk = 256 * 1024;
// --compact: libdeflate's strongest level, and the quick level that ranks the filter choices
// first; the best kCompactFinalists of them go again at the strongest level. On the sample and
// noisy sets this gave the same bytes as every choice at the strongest level, in a third of the
// time.
constexpr int kCompactLevel = 12;
constexpr int kCompactScreenLevel = 9;
constexpr std::size_t kCompactFinalists = 2;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::array<std::uint8_t, 12> kIend = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Appends a chunk (length, type, data, CRC of type and data) to file.
void append_chunk(std::vector<std::uint8_t>& file, const char* type, const std::uint8_t* data,
                  std::size_t n) {
    const std::size_t at = file.size();
    file.resize(at + 12 + n);
    std::uint8_t* p = file.data() + at;
    host::write_be32(p, static_cast<std::uint32_t>(n));
    std::memcpy(p + 4, type, 4);
    if (n > 0) std::memcpy(p + 8, data, n);
    host::write_be32(p + 8 + n, static_cast<std::uint32_t>(libdeflate_crc32(0, p + 4, 4 + n)));
}

// Signature, IHDR and PLTE with entries colours.
void append_head(std::vector<std::uint8_t>& file, const PngImage& image, std::size_t entries,
                 int depth = 8) {
    file.insert(file.end(), kSignature.begin(), kSignature.end());
    std::array<std::uint8_t, 13> ihdr{};
    host::write_be32(ihdr.data(), static_cast<std::uint32_t>(image.width));
    host::write_be32(ihdr.data() + 4, static_cast<std::uint32_t>(image.height));
    ihdr[8] = static_cast<std::uint8_t>(depth);  // bits per index or channel
    ihdr[9] = image.indexed ? 3 : 2;             // colour type: palette or RGB
    append_chunk(file, "IHDR", ihdr.data(),
                 ihdr.size());  // deflate, adaptive filters, no interlace
    if (image.indexed) {
        std::array<std::uint8_t, 3 * 256> plte{};
        write_color_table(*image.palette, ChannelOrder::kRgb, 3, entries, plte.data());
        append_chunk(file, "PLTE", plte.data(), 3 * entries);
    }
}

// What deflate sees of a filtered byte: small signed values cost least.
inline std::uint32_t cost(std::uint8_t v) {
    return v < 128 ? v : 256u - v;
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int pa = std::abs(int{b} - c);
    const int pb = std::abs(int{a} - c);
    const int pc = std::abs(int{a} + b - 2 * int{c});
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// One RGB row filtered into dst (filter byte first): of Sub, Up, Average and Paeth, the one whose
// bytes sum to the least as signed values, as libpng's adaptive choice does, and None where the
// row as it is sums to less. Every candidate is one loop the compiler vectorises, without the
// row-by-row early exits that keep libpng's from it.
void filter_rgb(const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev,
                std::size_t n, std::uint8_t* __restrict cand, std::uint8_t* __restrict dst) {
    constexpr std::size_t kBpp = 3;
    std::uint8_t* sub = cand;
    std::uint8_t* up = cand + n;
    std::uint8_t* avg = cand + 2 * n;
    std::uint8_t* pae = cand + 3 * n;
    const std::size_t head = std::min(n, kBpp);
    for (std::size_t i = 0; i < head; ++i) {
        sub[i] = row[i];
        up[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
        avg[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
        pae[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    }
    for (std::size_t i = kBpp; i < n; ++i) {
        const std::uint8_t a = row[i - kBpp];
        const std::uint8_t b = prev[i];
        const std::uint8_t c = prev[i - kBpp];
        sub[i] = static_cast<std::uint8_t>(row[i] - a);
        up[i] = static_cast<std::uint8_t>(row[i] - b);
        avg[i] = static_cast<std::uint8_t>(row[i] - ((a + b) >> 1));
        pae[i] = static_cast<std::uint8_t>(row[i] - paeth(a, b, c));
    }
    std::array<std::uint32_t, 5> sums{};
    for (std::size_t i = 0; i < n; ++i) {
        sums[0] += cost(row[i]);
        sums[1] += cost(sub[i]);
        sums[2] += cost(up[i]);
        sums[3] += cost(avg[i]);
        sums[4] += cost(pae[i]);
    }
    const auto best =
        static_cast<std::size_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    dst[0] = static_cast<std::uint8_t>(best);
    std::memcpy(dst + 1, best == 0 ? row : cand + (best - 1) * n, n);
}

// The five filters of PNG on one row of n bytes whose pixels are bpp bytes apart; prev is the
// raw row above (zeros above the first).
void filter_row(int type, const std::uint8_t* __restrict row, const std::uint8_t* __restrict prev,
                std::size_t n, std::size_t bpp, std::uint8_t* __restrict dst) {
    const std::size_t head = std::min(n, bpp);
    switch (type) {
        case 0:
            std::memcpy(dst, row, n);
            return;
        case 1:
            std::memcpy(dst, row, head);
            for (std::size_t i = bpp; i < n; ++i)
                dst[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
            return;
        case 2:
            for (std::size_t i = 0; i < n; ++i)
                dst[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            return;
        case 3:
            for (std::size_t i = 0; i < head; ++i)
                dst[i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
            for (std::size_t i = bpp; i < n; ++i)
                dst[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
            return;
        default:
            for (std::size_t i = 0; i < head; ++i)
                dst[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            for (std::size_t i = bpp; i < n; ++i)
                dst[i] =
                    static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
            return;
    }
}

// How a compact image picks its rows' filters: one filter for every row, or per row the one
// whose bytes sum to the least as signed values, or the one whose bytes have the least entropy.
enum class FilterChoice { kFixed, kLeastSum, kLeastEntropy };

// The bits deflate would need for the bytes at their own frequencies, up to a constant factor.
double entropy_of(const std::uint8_t* bytes, std::size_t n) {
    std::array<std::uint32_t, 256> counts{};
    for (std::size_t i = 0; i < n; ++i) ++counts[bytes[i]];
    double bits = 0;
    for (std::uint32_t c : counts) {
        if (c != 0) bits -= c * std::log2(static_cast<double>(c) / static_cast<double>(n));
    }
    return bits;
}

// Every row of raw (rows of line bytes) filtered into out, each row its filter byte first.
void filter_image(const std::vector<std::uint8_t>& raw, std::size_t line, std::size_t bpp,
                  FilterChoice choice, int fixed, std::vector<std::uint8_t>& trial,
                  std::vector<std::uint8_t>& out) {
    const std::size_t rows = line == 0 ? 0 : raw.size() / line;
    out.resize((1 + line) * rows);
    trial.resize(line);
    const std::vector<std::uint8_t> zeros(line);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = raw.data() + line * y;
        const std::uint8_t* prev = y > 0 ? row - line : zeros.data();
        std::uint8_t* dst = out.data() + (1 + line) * y;
        int type = fixed;
        if (choice != FilterChoice::kFixed) {
            double best = 0;
            for (int t = 0; t < 5; ++t) {
                filter_row(t, row, prev, line, bpp, trial.data());
                double score = 0;
                if (choice == FilterChoice::kLeastSum) {
                    std::uint64_t sum = 0;
                    for (std::size_t i = 0; i < line; ++i) sum += cost(trial[i]);
                    score = static_cast<double>(sum);
                } else {
                    score = entropy_of(trial.data(), line);
                }
                if (t == 0 || score < best) {
                    best = score;
                    type = t;
                }
            }
        }
        dst[0] = static_cast<std::uint8_t>(type);
        filter_row(type, row, prev, line, bpp, dst + 1);
    }
}

// Up to 256 colours (24-bit keys) and the index each got, in an open-addressed table.
struct ColourIndex {
    static constexpr std::size_t kSlots = 1024;
    std::array<std::uint32_t, kSlots> keys{};  // key + 1; 0 for a free slot
    std::array<std::uint8_t, kSlots> index{};
    std::array<std::uint32_t, 256> order{};  // the colours by index
    std::size_t count = 0;
    bool full = false;  // a 257th colour came
    std::uint32_t last_key = 0;
    int last_index = -1;

    // The colour's index, a new one where there is room, or -1 (and full) where there is none.
    int find(std::uint32_t key) {
        if (key == last_key && last_index >= 0) return last_index;
        std::size_t slot = (key * 2654435761u) >> 22;
        for (;; slot = (slot + 1) & (kSlots - 1)) {
            if (keys[slot] == key + 1) break;
            if (keys[slot] == 0) {
                if (count == 256) {
                    full = true;
                    return -1;
                }
                keys[slot] = key + 1;
                index[slot] = static_cast<std::uint8_t>(count);
                order[count++] = key;
                break;
            }
        }
        last_key = key;
        last_index = index[slot];
        return last_index;
    }
};

}  // namespace

struct PngScratch::Parts {
    std::vector<std::uint8_t> prev;        // the last RGB row, zeros above the first
    std::vector<std::uint8_t> candidates;  // the filters tried on an RGB row
    std::vector<std::uint8_t> filtered;    // the filtered image, or the part zlib has not taken
    std::vector<std::uint8_t> indexed_rows;
    std::vector<std::uint8_t> file;    // bytes put together for the next write
    std::vector<std::uint8_t> buffer;  // what zlib gives back
    std::vector<std::uint8_t> band;    // staged rows read back
    // A compact image's raw rows at their bit depth, a filter choice's rows, one row tried, and
    // the smallest compressed rows so far and the latest.
    std::vector<std::uint8_t> compact_raw;
    std::vector<std::uint8_t> compact_filtered;
    std::vector<std::uint8_t> compact_row;
    std::vector<std::uint8_t> compact_best;
    std::vector<std::uint8_t> compact_trial;
    // The whole file of an image within the whole limit; never cleared, so that pages deflate
    // does not reach are not touched.
    std::unique_ptr<std::uint8_t[]> packed;
    std::size_t packed_capacity = 0;
    libdeflate_compressor* compressor = nullptr;
    int level = 0;

    ~Parts() {
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
        if (strong != nullptr) libdeflate_free_compressor(strong);
    }
    // A compressor of the level, the one kept where it is of that level.
    libdeflate_compressor* compressor_of(int wanted) {
        if (compressor != nullptr && level == wanted) return compressor;
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
        compressor = libdeflate_alloc_compressor(wanted);
        level = wanted;
        return compressor;
    }
    libdeflate_compressor* strong = nullptr;  // kCompactLevel
    libdeflate_compressor* strong_compressor() {
        if (strong == nullptr) strong = libdeflate_alloc_compressor(kCompactLevel);
        return strong;
    }
    std::uint8_t* packed_room(std::size_t n) {
        if (n > packed_capacity) {
            packed = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            packed_capacity = n;
        }
        return packed.get();
    }
    // Ready for the next image: emptied, and what a large one grew let go.
    void reset() {
        if (packed_capacity > kPngKeptBytes) {
            packed.reset();
            packed_capacity = 0;
        }
        for (std::vector<std::uint8_t>* v :
             {&prev, &candidates, &filtered, &indexed_rows, &file, &buffer, &band, &compact_raw,
              &compact_filtered, &compact_row, &compact_best, &compact_trial}) {
            if (v->capacity() > kPngKeptBytes) {
                *v = {};
            } else {
                v->clear();
            }
        }
    }
};

PngScratch::PngScratch() : parts_(std::make_unique<Parts>()) {}
PngScratch::~PngScratch() = default;

struct PngEncoder::State {
    explicit State(PngScratch::Parts& keep)
        : parts(keep),
          prev(keep.prev),
          candidates(keep.candidates),
          filtered(keep.filtered),
          indexed_rows(keep.indexed_rows),
          file(keep.file),
          buffer(keep.buffer) {
        keep.reset();
    }
    PngScratch::Parts& parts;
    host::ByteSink* out = nullptr;
    PngImage image;
    std::size_t row_bytes = 0;
    std::int32_t rows_written = 0;
    bool failed = false;
    bool finished = false;
    std::string error;
    std::vector<std::uint8_t>& prev;
    std::vector<std::uint8_t>& candidates;
    std::vector<std::uint8_t>& filtered;
    std::uint8_t highest_index = 0;
    // An RGB image of at most 256 colours goes out indexed, as ImageMagick and optipng write it:
    // its colours in the order they first appear, its rows of indices beside the raw rows until
    // a 257th colour turns up.
    ColourIndex colours;
    std::vector<std::uint8_t>& indexed_rows;
    // Beyond the whole limit.
    bool streaming = false;
    z_stream zs{};
    bool zs_open = false;
    std::vector<std::uint8_t>& file;
    std::vector<std::uint8_t>& buffer;

    void fail(std::string why) {
        if (!failed) error = std::move(why);
        failed = true;
    }
    void put_filtered(const std::uint8_t* row);
    void filter_kept_rows();
    bool finish_compact(const PngImage& head, std::size_t entries);
    void deflate_pending(int flush);
};

void PngEncoder::State::put_filtered(const std::uint8_t* row) {
    const std::size_t at = filtered.size();
    filtered.resize(at + 1 + row_bytes);
    std::uint8_t* dst = filtered.data() + at;
    if (image.indexed) {
        dst[0] = 0;
        std::memcpy(dst + 1, row, row_bytes);
        if (!streaming)
            highest_index = std::max(highest_index, *std::max_element(row, row + row_bytes));
        return;
    }
    if (streaming) {
        filter_rgb(row, prev.data(), row_bytes, candidates.data(), dst);
        std::memcpy(prev.data(), row, row_bytes);
        return;
    }
    // Kept raw (filter byte 0) until finish() knows whether the image goes out indexed.
    dst[0] = 0;
    std::memcpy(dst + 1, row, row_bytes);
    if (colours.full) return;
    const std::size_t width = row_bytes / 3;
    const std::size_t from = indexed_rows.size();
    indexed_rows.resize(from + 1 + width);
    std::uint8_t* indices = indexed_rows.data() + from;
    indices[0] = 0;
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t key = std::uint32_t{row[3 * x]} | std::uint32_t{row[3 * x + 1]} << 8 |
                                  std::uint32_t{row[3 * x + 2]} << 16;
        const int index = colours.find(key);
        if (index < 0) {
            indexed_rows.clear();
            return;
        }
        indices[1 + x] = static_cast<std::uint8_t>(index);
    }
}

// The RGB rows kept raw, filtered in place from the bottom up (each row's filter reads the raw
// row above it, which is still raw then).
void PngEncoder::State::filter_kept_rows() {
    const std::size_t stride = 1 + row_bytes;
    const std::size_t rows = filtered.size() / stride;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::size_t y = rows; y-- > 0;) {
        std::uint8_t* at = filtered.data() + stride * y;
        std::memcpy(row.data(), at + 1, row_bytes);
        const std::uint8_t* above = y > 0 ? filtered.data() + stride * (y - 1) + 1 : prev.data();
        filter_rgb(row.data(), above, row_bytes, candidates.data(), at);
    }
}

// The image of filtered (rows of indices or RGB, each after a filter byte 0) as the smallest
// file of those tried, written whole.
bool PngEncoder::State::finish_compact(const PngImage& head, std::size_t entries) {
    PngScratch::Parts& p = parts;
    const std::size_t width = static_cast<std::size_t>(image.width);
    const std::size_t rows = static_cast<std::size_t>(image.height);
    const std::size_t given = head.indexed ? width : 3 * width;
    const int depth = head.indexed ? png_index_depth(static_cast<unsigned>(entries - 1)) : 8;
    const std::size_t line =
        head.indexed ? (width * static_cast<std::size_t>(depth) + 7) / 8 : given;
    const std::size_t bpp = head.indexed ? 1 : 3;
    // The raw rows at the bit depth, leftmost pixel in the highest bits.
    p.compact_raw.assign(line * rows, 0);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* from = filtered.data() + (1 + given) * y + 1;
        std::uint8_t* to = p.compact_raw.data() + line * y;
        if (depth == 8) {
            std::memcpy(to, from, given);
            continue;
        }
        const std::size_t per_byte = 8 / static_cast<std::size_t>(depth);
        for (std::size_t x = 0; x < width; ++x) {
            const auto shift =
                static_cast<unsigned>(8 - static_cast<std::size_t>(depth) * (1 + x % per_byte));
            to[x / per_byte] = static_cast<std::uint8_t>(to[x / per_byte] | from[x] << shift);
        }
    }
    libdeflate_compressor* strong = p.strong_compressor();
    libdeflate_compressor* screen = p.compressor_of(kCompactScreenLevel);
    if (strong == nullptr || screen == nullptr) {
        fail("out of memory");
        return false;
    }
    struct Trial {
        FilterChoice choice;
        int fixed;
    };
    static constexpr std::array<Trial, 7> kTrials = {{{FilterChoice::kFixed, 0},
                                                      {FilterChoice::kFixed, 1},
                                                      {FilterChoice::kFixed, 2},
                                                      {FilterChoice::kFixed, 3},
                                                      {FilterChoice::kFixed, 4},
                                                      {FilterChoice::kLeastSum, 0},
                                                      {FilterChoice::kLeastEntropy, 0}}};
    // The rows of a trial compressed into compact_trial; their size, 0 when deflate failed.
    const auto compress = [&](libdeflate_compressor* c, const Trial& trial) {
        filter_image(p.compact_raw, line, bpp, trial.choice, trial.fixed, p.compact_row,
                     p.compact_filtered);
        const std::size_t bound = libdeflate_zlib_compress_bound(c, p.compact_filtered.size());
        p.compact_trial.resize(bound);
        return libdeflate_zlib_compress(c, p.compact_filtered.data(), p.compact_filtered.size(),
                                        p.compact_trial.data(), bound);
    };
    // Every trial at a quick level ranks them (at the strongest level the ranking is nearly
    // always the same, for several times the time); the leaders go again at the strongest.
    std::array<std::pair<std::size_t, std::size_t>, kTrials.size()> ranked{};
    for (std::size_t i = 0; i < kTrials.size(); ++i) ranked[i] = {compress(screen, kTrials[i]), i};
    std::sort(ranked.begin(), ranked.end());
    if (ranked[0].first == 0) {
        fail("libdeflate could not compress the rows");
        return false;
    }
    std::size_t best = 0;
    for (std::size_t k = 0; k < kCompactFinalists; ++k) {
        const std::size_t n = compress(strong, kTrials[ranked[k].second]);
        if (n == 0) {
            fail("libdeflate could not compress the rows");
            return false;
        }
        if (best == 0 || n < best) {
            best = n;
            p.compact_best.swap(p.compact_trial);
        }
    }
    std::vector<std::uint8_t>& bytes = file;
    append_head(bytes, head, entries, depth);
    const std::size_t idat = bytes.size();
    bytes.resize(idat + 8 + best + 4);
    std::uint8_t* chunk = bytes.data() + idat;
    host::write_be32(chunk, static_cast<std::uint32_t>(best));
    std::memcpy(chunk + 4, "IDAT", 4);
    std::memcpy(chunk + 8, p.compact_best.data(), best);
    host::write_be32(chunk + 8 + best,
                     static_cast<std::uint32_t>(libdeflate_crc32(0, chunk + 4, 4 + best)));
    bytes.insert(bytes.end(), kIend.begin(), kIend.end());
    out->write(bytes.data(), bytes.size());
    return true;
}

// Feeds the filtered bytes to zlib and writes what comes out as IDAT chunks.
void PngEncoder::State::deflate_pending(int flush) {
    zs.next_in = filtered.data();
    zs.avail_in = static_cast<uInt>(filtered.size());
    buffer.resize(kStreamChunk);
    for (;;) {
        zs.next_out = buffer.data();
        zs.avail_out = static_cast<uInt>(buffer.size());
        const int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) {
            fail("zlib could not compress the rows");
            return;
        }
        const std::size_t got = buffer.size() - zs.avail_out;
        if (got > 0) {
            file.clear();
            append_chunk(file, "IDAT", buffer.data(), got);
            out->write(file.data(), file.size());
        }
        if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    filtered.clear();
}

PngEncoder::PngEncoder(host::ByteSink& out, const PngImage& image, PngScratch* scratch)
    : own_(scratch == nullptr ? std::make_unique<PngScratch>() : nullptr),
      state_(std::make_unique<State>(*(scratch != nullptr ? scratch : own_.get())->parts_)) {
    State& s = *state_;
    s.out = &out;
    s.image = image;
    s.row_bytes = png_row_bytes(image);
    if (image.width <= 0 || image.height <= 0 || (image.indexed && image.palette == nullptr)) {
        s.fail("no picture to encode");
        return;
    }
    if (!image.indexed) {
        s.prev.assign(s.row_bytes, 0);
        s.candidates.resize(4 * s.row_bytes);
    }
    const std::size_t total = (1 + s.row_bytes) * static_cast<std::size_t>(image.height);
    s.streaming = total > image.whole_limit && !image.compact;
    if (!s.streaming) {
        s.filtered.reserve(total);
        return;
    }
    const int level = image.level != 0 ? image.level
                      : image.indexed  ? kStreamIndexedLevel
                                       : kStreamRgbLevel;
    if (deflateInit2(&s.zs, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        s.fail("zlib could not start");
        return;
    }
    s.zs_open = true;
    append_head(s.file, image, 256);
    out.write(s.file.data(), s.file.size());
}

PngEncoder::~PngEncoder() {
    if (state_->zs_open) deflateEnd(&state_->zs);
}

void PngEncoder::write_rows(const std::uint8_t* rows, std::int32_t count) {
    State& s = *state_;
    if (s.failed || count <= 0) return;
    if (count > s.image.height - s.rows_written) {
        s.fail("more rows than the picture has");
        return;
    }
    for (std::int32_t r = 0; r < count; ++r) {
        s.put_filtered(rows + s.row_bytes * static_cast<std::size_t>(r));
        if (s.streaming && s.filtered.size() >= kStreamChunk) s.deflate_pending(Z_NO_FLUSH);
    }
    s.rows_written += count;
}

bool PngEncoder::finish() {
    State& s = *state_;
    if (s.failed || s.finished) return !s.failed;
    s.finished = true;
    if (s.rows_written != s.image.height) {
        s.fail("rows missing");
        return false;
    }
    if (s.streaming) {
        s.deflate_pending(Z_FINISH);
        if (s.failed) return false;
        s.out->write(kIend.data(), kIend.size());
        return true;
    }
    PngImage head = s.image;
    Palette reduced{};
    std::size_t entries = std::size_t{s.highest_index} + 1;
    if (!s.image.indexed) {
        if (s.colours.full) {
            if (!s.image.compact) s.filter_kept_rows();
        } else {
            for (std::size_t i = 0; i < s.colours.count; ++i) {
                const std::uint32_t c = s.colours.order[i];
                reduced[i] = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                              static_cast<std::uint8_t>(c >> 16)};
            }
            head.indexed = true;
            head.palette = &reduced;
            entries = s.colours.count;
            s.filtered.swap(s.indexed_rows);
        }
    }
    if (s.image.compact) return s.finish_compact(head, entries);
    libdeflate_compressor* compressor = s.parts.compressor_of(s.image.level != 0 ? s.image.level
                                                              : head.indexed     ? kIndexedLevel
                                                                                 : kRgbLevel);
    if (compressor == nullptr) {
        s.fail("out of memory");
        return false;
    }
    // The whole file in one piece: head, IDAT compressed straight into place, IEND. Only the
    // bytes deflate gives are touched, so a thread keeps no more than its largest file resident.
    std::vector<std::uint8_t>& head_bytes = s.file;
    append_head(head_bytes, head, entries);
    const std::size_t idat = head_bytes.size();
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, s.filtered.size());
    std::uint8_t* file = s.parts.packed_room(idat + 12 + bound + kIend.size());
    std::memcpy(file, head_bytes.data(), idat);
    std::uint8_t* chunk = file + idat;
    const std::size_t n = libdeflate_zlib_compress(compressor, s.filtered.data(), s.filtered.size(),
                                                   chunk + 8, bound);
    if (n == 0) {
        s.fail("libdeflate could not compress the rows");
        return false;
    }
    host::write_be32(chunk, static_cast<std::uint32_t>(n));
    std::memcpy(chunk + 4, "IDAT", 4);
    host::write_be32(chunk + 8 + n,
                     static_cast<std::uint32_t>(libdeflate_crc32(0, chunk + 4, 4 + n)));
    std::memcpy(chunk + 12 + n, kIend.data(), kIend.size());
    s.out->write(file, idat + 12 + n + kIend.size());
    return true;
}

const std::string& PngEncoder::error() const {
    return state_->error;
}

bool write_png(const PictureDescription& picture, host::Source& staged, host::ByteSink& out,
               std::string& reason, PngScratch* scratch, bool compact) {
    std::optional<PngScratch> own;
    if (scratch == nullptr) scratch = &own.emplace();
    PngImage image{picture.width, picture.output_height(), picture.kind == RowKind::kIndexed,
                   picture.palette};
    image.compact = compact;
    PngEncoder encoder(out, image, scratch);
    const std::size_t row = picture.row_bytes();
    BandBuffer bands(
        row, row, RowOrder::kTopDown,
        [&](const std::uint8_t* rows, std::size_t, std::int32_t count) {
            encoder.write_rows(rows, count);
        },
        {}, scratch->parts_->band);
    const bool rows_ok = emit_rows(staged, picture, RowOrder::kTopDown, ChannelOrder::kRgb, bands);
    if (!encoder.finish()) {
        reason = encoder.error();
        return false;
    }
    if (!rows_ok) reason = "the staged rows could not be read back";
    return rows_ok;
}

}  // namespace vmx
