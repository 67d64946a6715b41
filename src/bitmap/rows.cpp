#include "bitmap/rows.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vmx {

namespace {

// Staged rows are read back several at a time, so the system calls stay few.
constexpr std::size_t kReadChunk = 64 * 1024;

class StagedRowReader {
  public:
    StagedRowReader(host::Source& staged, std::size_t row_bytes)
        : staged_(staged), row_bytes_(row_bytes) {}

    // Rows first to first + count - 1 into dst; all zeros when they cannot be read.
    void read(std::int32_t first, std::int32_t count, std::uint8_t* dst) {
        const std::size_t n = row_bytes_ * static_cast<std::size_t>(count);
        const std::int64_t got =
            staged_.read_at(row_bytes_ * static_cast<std::size_t>(first), dst, n);
        if (got != static_cast<std::int64_t>(n)) {
            ok_ = false;
            std::memset(dst, 0, n);
        }
    }
    bool ok() const { return ok_; }

  private:
    host::Source& staged_;
    std::size_t row_bytes_;
    bool ok_ = true;
};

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
            for (std::size_t i = 0; i < 256; ++i) table_[i] = ordered((*picture.palette)[i]);
        }
    }

    void convert(const std::uint8_t* src, std::uint8_t* dst) const {
        if (kind_ == RowKind::kIndexed) {
            std::memcpy(dst, src, width_);
        } else if (is_direct(kind_)) {
            for (std::size_t x = 0; x < width_; ++x) {
                auto word = static_cast<Color15>(src[2 * x] << 8 | src[2 * x + 1]);
                const auto px = ordered(decode_color15(word));
                std::memcpy(dst + 3 * x, px.data(), 3);
            }
        } else {
            for (std::size_t x = 0; x < width_; ++x)
                std::memcpy(dst + 3 * x, table_[src[x]].data(), 3);
        }
    }

  private:
    std::array<std::uint8_t, 3> ordered(const Rgb& c) const {
        return bgr_ ? std::array<std::uint8_t, 3>{c.b, c.g, c.r}
                    : std::array<std::uint8_t, 3>{c.r, c.g, c.b};
    }

    std::size_t width_;
    RowKind kind_;
    bool bgr_;
    std::array<std::array<std::uint8_t, 3>, 256> table_{};
};

// Rows 0 to count - 1 without the stretch, in chunks that follow the order.
void emit_plain(StagedRowReader& reader, const PixelConverter& pixels,
                const PictureDescription& picture, std::int32_t count, RowOrder order,
                const RowBandSink& sink) {
    if (count <= 0) return;
    const std::size_t src_row = picture.staged_row_bytes();
    const std::size_t out_row = picture.row_bytes();
    const std::int32_t per_chunk = std::min<std::int32_t>(
        count, std::max<std::int32_t>(1, static_cast<std::int32_t>(kReadChunk / src_row)));
    std::vector<std::uint8_t> chunk(src_row * static_cast<std::size_t>(per_chunk));
    const bool in_place = picture.kind == RowKind::kIndexed;
    std::vector<std::uint8_t> converted(in_place ? 0
                                                 : out_row * static_cast<std::size_t>(per_chunk));
    auto band = [&](std::int32_t first, std::int32_t n) {
        reader.read(first, n, chunk.data());
        if (in_place) {
            sink(first, n, chunk.data());
            return;
        }
        for (std::int32_t r = 0; r < n; ++r) {
            pixels.convert(chunk.data() + src_row * static_cast<std::size_t>(r),
                           converted.data() + out_row * static_cast<std::size_t>(r));
        }
        sink(first, n, converted.data());
    };
    if (order == RowOrder::kBottomUp) {
        for (std::int32_t top = count; top > 0;) {
            const std::int32_t first = std::max(0, top - per_chunk);
            band(first, top - first);
            top = first;
        }
    } else {
        for (std::int32_t first = 0; first < count; first += per_chunk) {
            band(first, std::min(per_chunk, count - first));
        }
    }
}

// Groups of 7 staged rows aligned to the bottom become 8 output rows each; the top
// height mod 7 rows, which make no whole group, go out unblended.
void emit_stretched(StagedRowReader& reader, const PixelConverter& pixels,
                    const PictureDescription& picture, RowOrder order, const RowBandSink& sink) {
    const std::int32_t loose = picture.height % 7;
    const std::int32_t groups = picture.height / 7;
    const std::size_t src_row = picture.staged_row_bytes();
    const std::size_t out_row = picture.row_bytes();
    std::vector<std::uint8_t> raw(src_row * 7);
    std::vector<std::uint8_t> group(out_row * 7);
    std::vector<std::uint8_t> out(out_row * 8);

    auto emit_group = [&](std::int32_t g) {
        reader.read(loose + 7 * g, 7, raw.data());
        for (std::size_t r = 0; r < 7; ++r) {
            pixels.convert(raw.data() + src_row * r, group.data() + out_row * r);
        }
        for (int j = 0; j < 8; ++j) {
            // Weights of 0 make the unused neighbour irrelevant at both ends of the group.
            const std::uint8_t* b =
                group.data() + out_row * static_cast<std::size_t>(std::min(j, 6));
            const std::uint8_t* a =
                group.data() + out_row * static_cast<std::size_t>(std::max(j - 1, 0));
            std::uint8_t* dst = out.data() + out_row * static_cast<std::size_t>(j);
            for (std::size_t i = 0; i < out_row; ++i) dst[i] = blend7to8(j + 1, b[i], a[i]);
        }
        sink(loose + 8 * g, 8, out.data());
    };

    if (order == RowOrder::kBottomUp) {
        for (std::int32_t g = groups - 1; g >= 0; --g) emit_group(g);
        emit_plain(reader, pixels, picture, loose, order, sink);
    } else {
        emit_plain(reader, pixels, picture, loose, order, sink);
        for (std::int32_t g = 0; g < groups; ++g) emit_group(g);
    }
}

}  // namespace

bool emit_rows(host::Source& staged, const PictureDescription& picture, RowOrder order,
               ChannelOrder channels, const RowBandSink& sink) {
    if (picture.height <= 0 || picture.width <= 0) return true;
    StagedRowReader reader(staged, picture.staged_row_bytes());
    const PixelConverter pixels(picture, channels);
    if (is_aspect(picture.kind)) {
        emit_stretched(reader, pixels, picture, order, sink);
    } else {
        emit_plain(reader, pixels, picture, picture.height, order, sink);
    }
    return reader.ok();
}

}  // namespace vmx
