// The two passes every converter makes: pixels staged as plain rows, top row first, in a
// private file; then the rows read back bottom-up into the BMP, plain or stretched 7 to 8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/color.hpp"
#include "host/stream.hpp"

namespace vmx {

enum class RowKind { kIndexed, kIndexedAspect, kDirect, kDirectAspect };

constexpr bool is_aspect(RowKind kind) {
    return kind == RowKind::kIndexedAspect || kind == RowKind::kDirectAspect;
}
constexpr bool is_direct(RowKind kind) {
    return kind == RowKind::kDirect || kind == RowKind::kDirectAspect;
}
// Output rows of a source height: with the stretch, every group of 7 becomes 8.
constexpr std::int32_t aspect_height(std::int32_t height) {
    return height / 7 * 8 + height % 7;
}

// One channel of output row k (8 down to 1) of a group, from group rows k-1 (b) and k-2 (a).
constexpr std::uint8_t blend7to8(int k, std::uint8_t b, std::uint8_t a) {
    return static_cast<std::uint8_t>((b * (8 - k) + a * (k - 1)) / 7);
}

// The staging file: created once per run, exclusively and readable by its owner only, in the
// temporary directory; rewritten for every picture.
class StagingFile final : public host::Source {
  public:
    StagingFile() = default;
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    ~StagingFile() override;

    // The directory (a prefix, possibly empty) the file is created in at the first picture.
    void set_directory(const std::string& dir) { directory_ = dir; }
    const std::string& directory() const { return directory_; }

    // Starts a new picture; ends the run with a message when the file cannot be made.
    void begin();
    void write(const std::uint8_t* data, std::size_t n);
    // Ends the picture's first pass; reports a failed write.
    void finish();

    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;

    // Whether any picture has been staged in this run.
    bool created() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    void remove();

  private:
    void flush();

    std::string directory_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    bool failed_ = false;
    std::uint64_t written_ = 0;  // bytes of the picture being staged
    std::uint64_t length_ = 0;   // the file's length, which may still hold an earlier picture
};

extern StagingFile staging;

// Writes the staged picture's rows to out as the kind says. False when the staged rows could
// not be read back.
bool emit_rows(host::Source& staged, host::ByteSink& out, std::int32_t height, std::int32_t width,
               RowKind kind, const Palette& pal);

// Writes write_dir + name from the staged picture with bmp_header, the colour table for plain
// indexed output and emit_rows, under a temporary name that becomes the final one only when the
// file is complete; then echoes the path. Ends the run with a message when that fails.
void write_picture(const std::string& write_dir, const std::string& name, std::int32_t height,
                   std::int32_t width, RowKind kind);

}  // namespace vmx
