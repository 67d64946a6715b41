/*
 * Turns the bytes of a PNG or BMP file into an EditedRead that holds either a picture or the
 * reason it was refused. The entry point at the end picks a decoder by the leading bytes, and both
 * decoders fill the same fields: the size, RGB pixels with the top row first, and for indexed
 * files also the colour table and one index a pixel. Sizes are checked against shared limits
 * before pixel memory is reserved. PNG failures inside libpng jump back into decode_png, which
 * reports false, and read_png turns the stored text into a refusal.
 */
#include "vmxart/insert/edited_picture.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace vmx::art::insert {

namespace {

// Starts from a fresh EditedRead, so a picture half filled by the caller is dropped and only the
// reason goes back.
EditedRead refused(std::string reason) {
    EditedRead r;
    r.reason = std::move(reason);
    return r;
}

// Does no bounds check: the caller must know that at + 1 lies inside b. Bytes 0x36 0x01 give
// 0x0136, or 310.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

bool size_allowed(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width <= kMaxEditedSide && height <= kMaxEditedSide &&
           width * height <= kMaxEditedPixels;
}

// ---- BMP ----

EditedRead read_bmp(std::span<const std::uint8_t> b) {
    // The 54 bytes are the 14-byte file header plus a 40-byte info header, which covers every
    // fixed offset read below.
    if (b.size() < 54) return refused("a BMP file cut short in its header");
    const std::uint32_t data_at = le32(b, 10);
    const std::uint32_t info_size = le32(b, 14);
    // The sum is made in 64 bits, so an info_size near the 32-bit limit cannot wrap round and
    // pass.
    if (info_size < 40 || 14 + std::uint64_t{info_size} > b.size())
        return refused("a BMP header of an unknown kind");
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto raw_height = static_cast<std::int32_t>(le32(b, 22));
    const std::uint32_t planes = le16(b, 26);
    const std::uint32_t bits = le16(b, 28);
    const std::uint32_t compression = le32(b, 30);
    std::uint32_t colours = le32(b, 46);
    if (planes != 1) return refused("a BMP file with other than one plane");
    if (bits != 8 && bits != 24)
        return refused("a BMP file of " + std::to_string(bits) +
                       " bits a pixel: only 8- and 24-bit files are read");
    if (compression != 0) return refused("a compressed BMP file: only uncompressed ones are read");
    const bool top_down = raw_height < 0;
    // Widened before the sign is changed, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    const std::int64_t height = top_down ? -std::int64_t{raw_height} : raw_height;
    if (width <= 0 ||
        !size_allowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return refused("a BMP file of an impossible size");
    EditedRead r;
    EditedPicture& p = r.picture;
    p.width = static_cast<std::uint32_t>(width);
    p.height = static_cast<std::uint32_t>(height);
    if (bits == 8) {
        // A count of zero stands for the full 256 colours of an 8-bit file.
        if (colours == 0) colours = 256;
        if (colours > 256) return refused("a BMP colour table of more than 256 colours");
        const std::uint64_t table_at = 14 + std::uint64_t{info_size};
        if (table_at + 4 * std::uint64_t{colours} > b.size())
            return refused("a BMP colour table cut short");
        p.indexed = true;
        for (std::uint32_t i = 0; i < colours; ++i) {
            // The table follows the info header, with four bytes an entry in the order blue,
            // green, red, unused; the push below reorders them.
            const std::size_t at = static_cast<std::size_t>(table_at + 4 * i);
            p.table.push_back({b[at + 2], b[at + 1], b[at]});
        }
    }
    // Stored rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, and
    // (15 + 3) / 4 * 4 gives 16.
    const std::uint64_t row_bytes = (std::uint64_t{p.width} * (bits / 8) + 3) / 4 * 4;
    // data_at is tested first, so that the subtraction cannot wrap below zero.
    if (data_at > b.size() || row_bytes * p.height > b.size() - data_at)
        return refused("a BMP file cut short in its pixels");
    const std::size_t count = std::size_t{p.width} * p.height;
    p.pixels.resize(count);
    if (p.indexed) p.indices.resize(count);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        // Bottom-up files store the last row first: with a height of 3, output row 0 comes from
        // stored row 2.
        const std::uint32_t stored = top_down ? y : p.height - 1 - y;
        const std::uint8_t* row = b.data() + data_at + stored * row_bytes;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const std::size_t at = std::size_t{y} * p.width + x;
            if (p.indexed) {
                const std::uint8_t index = row[x];
                // The table may hold fewer than 256 colours, so each index is checked before it is
                // used.
                if (index >= p.table.size())
                    return refused("a BMP pixel names a colour its table does not have");
                p.indices[at] = index;
                p.pixels[at] = p.table[index];
            } else {
                p.pixels[at] = {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
            }
        }
    }
    return r;
}

// ---- PNG ----

struct PngInput {
    std::span<const std::uint8_t> bytes;
    // Never passes bytes.size(), which keeps the subtraction in read_from_memory from wrapping.
    std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // png_error does not return, so the copy runs only when all n bytes are there.
    if (n > in->bytes.size() - in->at) png_error(png, "the file is cut short");
    std::memcpy(out, in->bytes.data() + in->at, n);
    in->at += n;
}

// libpng's own texts, kept for the reason; nothing goes to standard error.
void on_png_error(png_structp png, png_const_charp message) {
    auto* reason = static_cast<std::string*>(png_get_error_ptr(png));
    *reason = message;
    // libpng requires that an error handler not return; this lands at the setjmp in decode_png.
    png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

// Everything the decoding changes lives here, outside the frame that calls setjmp, so that
// nothing in that frame is left unknown by a jump back.
struct PngState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string reason;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool indexed = false;
    std::vector<Rgb> table;
    std::vector<std::uint8_t> alpha;  // of the table's entries
    std::vector<std::uint8_t> image;  // indices, or RGBA
    std::vector<png_bytep> rows;
};

// Needs png and info created and the read function set. Keep the locals here trivial: a jump back
// skips destructors, so anything that owns memory belongs in PngState.
bool decode_png(PngState& s) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    // Set before png_read_info, so that libpng itself rejects an oversized side while reading the
    // header.
    png_set_user_limits(s.png, kMaxEditedSide, kMaxEditedSide);
    png_read_info(s.png, s.info);
    s.width = png_get_image_width(s.png, s.info);
    s.height = png_get_image_height(s.png, s.info);
    if (!size_allowed(s.width, s.height)) {
        s.reason = "a PNG file of an impossible size";
        return false;
    }
    const int type = png_get_color_type(s.png, s.info);
    s.indexed = type == PNG_COLOR_TYPE_PALETTE;
    if (s.indexed) {
        png_colorp plte = nullptr;
        int entries = 0;
        if (png_get_PLTE(s.png, s.info, &plte, &entries) == 0) png_error(s.png, "no PLTE chunk");
        for (int i = 0; i < entries; ++i)
            s.table.push_back({plte[i].red, plte[i].green, plte[i].blue});
        // tRNS may cover only the first entries, and the rest stay opaque: 4 colours with 2 tRNS
        // values leave entries 2 and 3 at 255.
        s.alpha.assign(s.table.size(), 255);
        png_bytep trans = nullptr;
        int trans_count = 0;
        if (png_get_tRNS(s.png, s.info, &trans, &trans_count, nullptr) != 0) {
            for (int i = 0; i < trans_count && i < entries; ++i)
                s.alpha[static_cast<std::size_t>(i)] = trans[i];
        }
        // Spreads indices of 1, 2 or 4 bits to a byte each without scaling them, so they still
        // index the table.
        png_set_packing(s.png);
    } else {
        png_set_strip_16(s.png);
        png_set_expand(s.png);  // grey of few bits to 8, and tRNS to an alpha channel
        png_set_gray_to_rgb(s.png);
        // Adds an opaque alpha byte where there is none, so every non-indexed picture ends up as
        // four bytes a pixel.
        png_set_filler(s.png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(s.png);
    // Must follow the transforms above, since it makes png_get_rowbytes report the transformed
    // layout.
    png_read_update_info(s.png, s.info);
    const std::size_t row_bytes = png_get_rowbytes(s.png, s.info);
    // Guards the buffer arithmetic in read_png: a width of 10 must give 10 bytes indexed or 40 as
    // RGBA.
    if (row_bytes != std::size_t{s.width} * (s.indexed ? 1 : 4))
        png_error(s.png, "an unexpected row layout");
    s.image.resize(row_bytes * s.height);
    s.rows.resize(s.height);
    // The row pointers point into image, so it must not be resized after this.
    for (std::uint32_t y = 0; y < s.height; ++y) s.rows[y] = s.image.data() + y * row_bytes;
    png_read_image(s.png, s.rows.data());
    // Reads on to the end of the file, so one cut short after its pixels is refused too.
    png_read_end(s.png, nullptr);
    return true;
}

EditedRead read_png(std::span<const std::uint8_t> b) {
    PngState s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.reason, on_png_error, on_png_warning);
    if (s.png == nullptr) return refused("out of memory");
    s.info = png_create_info_struct(s.png);
    PngInput input{b, 0};
    png_set_read_fn(s.png, &input, read_from_memory);
    const bool ok = s.info != nullptr && decode_png(s);
    // Runs after success and failure alike; the reason and pixels live in s, not in libpng's
    // structures, and outlast it.
    png_destroy_read_struct(&s.png, &s.info, nullptr);
    if (!ok) return refused("a PNG file that cannot be decoded (" + s.reason + ")");

    EditedRead r;
    EditedPicture& p = r.picture;
    p.width = s.width;
    p.height = s.height;
    p.indexed = s.indexed;
    const std::size_t count = std::size_t{p.width} * p.height;
    p.pixels.resize(count);
    if (p.indexed) {
        p.table = s.table;
        p.indices = std::move(s.image);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t index = p.indices[i];
            if (index >= p.table.size())
                return refused("a PNG pixel names a colour its palette does not have");
            // Only entries that a pixel uses count: a transparent colour left unused in the
            // palette does no harm.
            if (s.alpha[index] != 255) return refused("a picture with transparent pixels");
            p.pixels[i] = p.table[index];
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* px = &s.image[4 * i];
            if (px[3] != 255) return refused("a picture with transparent pixels");
            p.pixels[i] = {px[0], px[1], px[2]};
        }
    }
    return r;
}

}  // namespace

EditedRead read_edited_picture(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The length is tested first so that memcmp stays inside the input.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0)
        return read_png(bytes);
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return read_bmp(bytes);
    return refused("neither a PNG nor a BMP file");
}

}  // namespace vmx::art::insert
