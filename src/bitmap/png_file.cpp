#include "bitmap/png_file.hpp"

#include <png.h>

#include <csetjmp>
#include <vector>

#include "bitmap/rows.hpp"

namespace vmx {

// libpng reports errors by longjmp. Every call into it happens in a function below whose frame
// holds nothing with a destructor, so that the jump skips no C++ clean-up.
struct PngEncoder::State {
    host::ByteSink* out = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::int32_t height = 0;
    std::size_t row_bytes = 0;
    std::int32_t rows_written = 0;
    bool failed = false;
    bool finished = false;
    std::string error;
};

namespace {

// Deflate settings. Palette rows compress best unfiltered and at the strongest level. RGB rows
// take libpng's adaptive filters and level 8, which keeps all but about 3 per cent of level 9's
// gain at less than half its time (level 9 spends it on long flat runs). Adaptive filtering of
// palette rows gains a few per cent of size at half the speed.
constexpr int kIndexedLevel = 9;
constexpr int kRgbLevel = 8;
constexpr int kMemLevel = 9;

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngEncoder::State*>(png_get_error_ptr(png));
    state->error = message != nullptr ? message : "libpng error";
    state->failed = true;
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngEncoder::State*>(png_get_io_ptr(png));
    state->out->write(data, length);
}

void on_flush(png_structp) {}

bool begin_image(PngEncoder::State* s, const PngImage* image, const png_color* plte) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_set_write_fn(s->png, s, on_write, on_flush);
    png_set_compression_level(s->png, image->indexed ? kIndexedLevel : kRgbLevel);
    png_set_compression_mem_level(s->png, kMemLevel);
    png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(image->width),
                 static_cast<png_uint_32>(image->height), 8,
                 image->indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image->indexed) {
        png_set_PLTE(s->png, s->info, plte, 256);
        png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    } else {
        png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    }
    png_write_info(s->png, s->info);
    return true;
}

bool put_rows(PngEncoder::State* s, const std::uint8_t* rows, std::size_t row_bytes,
              std::int32_t count) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    for (std::int32_t r = 0; r < count; ++r) {
        png_write_row(s->png, rows + row_bytes * static_cast<std::size_t>(r));
    }
    return true;
}

bool end_image(PngEncoder::State* s) {
    if (setjmp(png_jmpbuf(s->png))) return false;
    png_write_end(s->png, nullptr);
    return true;
}

}  // namespace

PngEncoder::PngEncoder(host::ByteSink& out, const PngImage& image)
    : state_(std::make_unique<State>()) {
    State* s = state_.get();
    s->out = &out;
    s->height = image.height;
    s->row_bytes = png_row_bytes(image);
    if (image.width <= 0 || image.height <= 0 || (image.indexed && image.palette == nullptr)) {
        s->failed = true;
        s->error = "no picture to encode";
        return;
    }
    s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, on_error, on_warning);
    if (s->png != nullptr) s->info = png_create_info_struct(s->png);
    if (s->info == nullptr) {
        s->failed = true;
        s->error = "out of memory";
        return;
    }
    png_color plte[256];
    static_assert(sizeof(png_color) == 3);
    if (image.indexed) {
        write_color_table(*image.palette, ChannelOrder::kRgb, 3, 256,
                          reinterpret_cast<std::uint8_t*>(plte));
    }
    if (!begin_image(s, &image, plte)) s->failed = true;
}

PngEncoder::~PngEncoder() {
    if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
}

void PngEncoder::write_rows(const std::uint8_t* rows, std::int32_t count) {
    State* s = state_.get();
    if (s->failed || count <= 0) return;
    if (count > s->height - s->rows_written) {
        s->failed = true;
        s->error = "more rows than the picture has";
        return;
    }
    if (!put_rows(s, rows, s->row_bytes, count)) s->failed = true;
    s->rows_written += count;
}

bool PngEncoder::finish() {
    State* s = state_.get();
    if (!s->failed && !s->finished) {
        s->finished = true;
        if (s->rows_written != s->height) {
            s->failed = true;
            s->error = "rows missing";
        } else if (!end_image(s)) {
            s->failed = true;
        }
    }
    return !s->failed;
}

const std::string& PngEncoder::error() const {
    return state_->error;
}

bool write_png(const PictureDescription& picture, host::Source& staged, host::ByteSink& out,
               std::string& reason) {
    PngEncoder encoder(out, {picture.width, picture.output_height(),
                             picture.kind == RowKind::kIndexed, picture.palette});
    BandBuffer bands(picture.row_bytes(), RowOrder::kTopDown,
                     [&](const std::uint8_t* rows, std::size_t, std::int32_t count) {
                         encoder.write_rows(rows, count);
                     });
    const bool rows_ok = emit_rows(staged, picture, RowOrder::kTopDown, ChannelOrder::kRgb, bands);
    if (!encoder.finish()) {
        reason = encoder.error();
        return false;
    }
    if (!rows_ok) reason = "the staged rows could not be read back";
    return rows_ok;
}

}  // namespace vmx
