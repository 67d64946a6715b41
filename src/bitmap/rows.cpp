#include "bitmap/rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bitmap/bmp_header.hpp"
#include "cli/messages.hpp"
#include "host/files.hpp"

namespace vmx {

StagingFile staging;

namespace {
constexpr std::size_t kStagingBuffer = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

StagingFile::~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
}

void StagingFile::begin() {
    failed_ = false;
    if (fd_ < 0) {
        {
            host::InterruptGuard guard;
            fd_ = host::create_unique_file(directory_, "convtemp", ".tmp", 0600, path_);
            if (fd_ >= 0) host::register_cleanup(host::CleanupSlot::kStaging, path_);
        }
        // The name tried has a random part; the directory is what the user can act on.
        if (fd_ < 0) fatal(text::kCannotWrite, directory_.empty() ? "." : directory_.c_str());
        buffer_.reserve(kStagingBuffer);
        length_ = 0;
    } else if (::lseek(fd_, 0, SEEK_SET) != 0) {
        failed_ = true;
    }
    // Overwritten in place and cut to size by finish(): rewriting the pages the file already
    // has costs much less than freeing them and allocating them again.
    written_ = 0;
}

void StagingFile::flush() {
    std::size_t done = 0;
    while (done < buffer_.size() && !failed_) {
        ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
        } else {
            done += static_cast<std::size_t>(put);
        }
    }
    written_ += done;
    length_ = std::max(length_, written_);
    buffer_.clear();
}

void StagingFile::write(const std::uint8_t* data, std::size_t n) {
    if (buffer_.size() + n > kStagingBuffer) flush();
    if (n >= kStagingBuffer) {
        buffer_.assign(data, data + n);
        flush();
        return;
    }
    buffer_.insert(buffer_.end(), data, data + n);
}

void StagingFile::finish() {
    flush();
    if (!failed_ && length_ > written_) {
        if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) failed_ = true;
        length_ = written_;
    }
    if (failed_) fatal(text::kCannotWrite, path_.c_str());
}

std::int64_t StagingFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    return host::read_fd_at(fd_, offset, dst, n);
}

void StagingFile::remove() {
    buffer_.clear();
    failed_ = false;
    if (fd_ < 0) return;
    host::InterruptGuard guard;
    ::close(fd_);
    fd_ = -1;
    host::remove_file(path_);
    host::unregister_cleanup(host::CleanupSlot::kStaging);
}

namespace {

// Source colours of one staged row, as blue, green, red triples.
void row_to_bgr(const std::uint8_t* src, std::uint8_t* dst, std::int32_t width, bool direct,
                const Palette& pal) {
    if (direct) {
        for (std::int32_t x = 0; x < width; ++x) {
            Rgb c = decode_color15(static_cast<Color15>(src[2 * x] << 8 | src[2 * x + 1]));
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
        }
    } else {
        for (std::int32_t x = 0; x < width; ++x) {
            const Rgb& c = pal[src[x]];
            dst[3 * x] = c.b;
            dst[3 * x + 1] = c.g;
            dst[3 * x + 2] = c.r;
        }
    }
}

}  // namespace

bool emit_rows(host::Source& staged, host::ByteSink& out, std::int32_t height, std::int32_t width,
               RowKind kind, const Palette& pal) {
    if (height <= 0 || width <= 0) return true;
    const bool direct = is_direct(kind);
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t src_row = direct ? 2 * w : w;
    const bool indexed_out = kind == RowKind::kIndexed;
    const std::size_t out_bytes = indexed_out ? w : 3 * w;
    const std::size_t out_stride = (out_bytes + 3) & ~std::size_t{3};
    std::vector<std::uint8_t> out_row(out_stride, 0);
    bool ok = true;

    auto read_rows = [&](std::int32_t first, std::int32_t count, std::uint8_t* dst) {
        std::size_t n = src_row * static_cast<std::size_t>(count);
        std::int64_t got = staged.read_at(src_row * static_cast<std::size_t>(first), dst, n);
        if (got != static_cast<std::int64_t>(n)) {
            ok = false;
            std::memset(dst, 0, n);
        }
    };
    // Plain rows, bottom-up; several rows per read keep the system calls few.
    auto emit_plain = [&](std::int32_t top) {
        const std::int32_t per_chunk =
            std::max<std::int32_t>(1, static_cast<std::int32_t>(kReadChunk / src_row));
        std::vector<std::uint8_t> chunk(src_row *
                                        static_cast<std::size_t>(std::min(per_chunk, top)));
        while (top > 0) {
            std::int32_t first = std::max(0, top - per_chunk);
            read_rows(first, top - first, chunk.data());
            for (std::int32_t r = top - 1; r >= first; --r) {
                const std::uint8_t* src =
                    chunk.data() + src_row * static_cast<std::size_t>(r - first);
                if (indexed_out) {
                    std::memcpy(out_row.data(), src, w);
                } else {
                    row_to_bgr(src, out_row.data(), width, direct, pal);
                }
                out.write(out_row.data(), out_stride);
            }
            top = first;
        }
    };

    if (!is_aspect(kind)) {
        emit_plain(height);
        return ok;
    }

    std::vector<std::uint8_t> raw(src_row * 7);
    std::vector<std::uint8_t> group(3 * w * 7);
    for (std::int32_t n = height - 7; n >= 0; n -= 7) {
        read_rows(n, 7, raw.data());
        for (int r = 0; r < 7; ++r) {
            row_to_bgr(raw.data() + src_row * r, group.data() + 3 * w * r, width, direct, pal);
        }
        for (int k = 8; k >= 1; --k) {
            // Weights of 0 make the unused neighbour irrelevant at both ends of the group.
            const std::uint8_t* b =
                group.data() + 3 * w * static_cast<std::size_t>(std::min(k - 1, 6));
            const std::uint8_t* a =
                group.data() + 3 * w * static_cast<std::size_t>(std::max(k - 2, 0));
            for (std::size_t i = 0; i < 3 * w; ++i) out_row[i] = blend7to8(k, b[i], a[i]);
            out.write(out_row.data(), out_stride);
        }
    }
    // The top rows that make no whole group go out unblended.
    emit_plain(height % 7);
    return ok;
}

void write_picture(const std::string& write_dir, const std::string& name, std::int32_t height,
                   std::int32_t width, RowKind kind) {
    const std::string output_path = write_dir + name;
    std::string part_path;
    int fd = -1;
    {
        host::InterruptGuard guard;
        fd = host::create_unique_file(write_dir, ".vmxbmp-", ".part", 0666, part_path);
        if (fd >= 0) host::register_cleanup(host::CleanupSlot::kPartialOutput, part_path);
    }
    if (fd < 0) fatal(text::kCannotWrite, output_path.c_str());

    host::FdSink sink(fd);
    write_bmp_header(bmp_header, sink);
    if (kind == RowKind::kIndexed) write_bmp_palette(palette, sink);
    bool rows_ok = emit_rows(staging, sink, height, width, kind, palette);
    bool written = sink.close() && rows_ok;
    bool placed = false;
    {
        host::InterruptGuard guard;
        placed = written && host::replace_file(part_path, output_path);
        if (!placed) host::remove_file(part_path);
        host::unregister_cleanup(host::CleanupSlot::kPartialOutput);
    }
    if (!placed) fatal(text::kCannotWrite, output_path.c_str());
    echo(text::kEcho, output_path.c_str());
}

}  // namespace vmx
