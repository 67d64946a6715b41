// Byte sources and the buffered streams built on them. The converters were written against C
// stdio semantics (end-of-file and error indicators, a seek clears end-of-file), and these
// classes keep exactly those semantics while reading in large blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace host {

// Random-access bytes: a host file, a file inside a disc image, a buffer in memory.
class Source {
  public:
    virtual ~Source() = default;
    // Reads up to n bytes at offset into dst. Returns the count read, which is short only where
    // the data ends, or -1 after a read error.
    virtual std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) = 0;
    // How many bytes it holds, where that is known without reading them (a file's size when
    // opened); 0 otherwise.
    virtual std::uint64_t known_size() const { return 0; }
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    MemorySource(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;
    std::uint64_t known_size() const override { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// The bytes of a buffer its owner keeps and may fill anew between reads, such as a staging
// area in memory.
class BufferView final : public Source {
  public:
    explicit BufferView(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;

  private:
    const std::vector<std::uint8_t>& bytes_;
};

// The file of a descriptor, read as it was when opened (size bytes); closes it on destruction.
std::unique_ptr<Source> file_source(int fd, std::uint64_t size);
void close_fd(int fd);

// pread until n bytes or the end of the file; -1 after a read error.
std::int64_t read_fd_at(int fd, std::uint64_t offset, std::uint8_t* dst, std::size_t n);
// write until all n bytes are written or an error; returns the count written.
std::size_t write_fd_fully(int fd, const std::uint8_t* data, std::size_t n);
// The same with pwrite at offset.
std::size_t write_fd_fully_at(int fd, std::uint64_t offset, const std::uint8_t* data,
                              std::size_t n);
// Bytes that lie in pieces, written as one run.
struct BytePiece {
    const std::uint8_t* data;
    std::size_t size;
};
// The pieces one after another from offset, in as few system calls as the host allows
// (pwritev; on Windows a write each); returns the count written.
std::size_t write_fd_gathered_at(int fd, std::uint64_t offset, std::span<const BytePiece> pieces);

// A host file opened for reading; nullptr when it cannot be opened or is not a regular file.
std::unique_ptr<Source> open_file_source(const std::string& path);

// Buffered reading stream over a Source with the indicators of a C stream. Bytes that a block
// read cannot deliver (past the end) are stored as 0, so a record cut short has defined content.
class InStream {
  public:
    static constexpr int kEof = -1;

    // Block sizes are whole sectors up to kBlockSize; a walk that reads only record headers
    // takes one sector at a time, so that it reads little more than the headers.
    static constexpr std::size_t kSectorSize = 2048;
    static constexpr std::size_t kBlockSize = 64 * 1024;

    InStream() = default;
    explicit InStream(std::unique_ptr<Source> source, std::size_t block_size = kBlockSize)
        : block_size_(block_size) {
        open(std::move(source));
    }

    void open(std::unique_ptr<Source> source);
    void close();

    // Returns the count of bytes that could be read. Bytes past the end are zero-filled and set
    // end-of-file; bytes of an unreadable sector read as zeros in their place and set the error
    // indicator.
    std::size_t read(std::uint8_t* dst, std::size_t n) {
        // The converters read a few bytes at a time, nearly always inside one of the last two
        // blocks used (a tile map and its tiles, say).
        if (const std::uint8_t* cached = in_cache(n)) {
            std::memcpy(dst, cached, n);
            pos_ += n;
            return n;
        }
        return read_blocks(dst, n);
    }
    // The next n bytes where they lie whole and readable in one block (fetched if need be),
    // without a copy; the position moves past them. nullptr, with nothing moved, where they do
    // not: read() them then. Valid until the next call on the stream.
    const std::uint8_t* read_in_place(std::size_t n) {
        const std::uint8_t* at = in_cache(n);
        if (at == nullptr) at = fetch_in_place(n);
        if (at != nullptr) pos_ += n;
        return at;
    }
    // One byte, or kEof with the end-of-file indicator set.
    int getc() {
        std::uint8_t byte = 0;
        if (read(&byte, 1) != 1) return kEof;
        return byte;
    }
    // Absolute and relative seeks; a seek clears end-of-file. A target before the start fails
    // and leaves the position alone, like fseek.
    bool seek(std::int64_t position) {
        if (position < 0 || source_ == nullptr) return false;
        pos_ = static_cast<std::uint64_t>(position);
        eof_ = false;
        return true;
    }
    bool seek_cur(std::int64_t delta) { return seek(static_cast<std::int64_t>(pos_) + delta); }
    std::uint64_t tell() const { return pos_; }
    bool eof() const { return eof_; }
    bool error() const { return error_; }
    // As clearerr, for the error indicator alone: a walk that goes past an unreadable sector
    // reads on, and the next failure sets it (and its offset) anew.
    void clear_error() { error_ = false; }
    // The source's size where it is known without reading it, else 0.
    std::uint64_t known_size() const { return source_ != nullptr ? source_->known_size() : 0; }
    // Where the first unreadable byte was met, once error() is set.
    std::uint64_t error_offset() const { return error_offset_; }
    // Whether any byte from `from` up to `to` can be read: false where every sector there is
    // unreadable or past the end. Reads the blocks it needs into the cache; touches neither the
    // position nor the indicators. A walk asks only after it met damage.
    bool readable_within(std::uint64_t from, std::uint64_t to);

    // Blocks fetched from the source since opening, for the benchmarks.
    std::uint64_t source_bytes_read() const { return source_bytes_; }

  private:
    // Eight blocks hold a whole mini-game record (maps and tile pool), so its many seeks between
    // the maps and the tiles never go back to the source.
    static constexpr std::size_t kBlockCount = 8;
    // After a failed block read, the block is read again sector by sector.
    static_assert(kBlockSize / kSectorSize <= 32, "one bit per sector of a block");

    struct Block {
        std::uint64_t start = 0;
        std::size_t length = 0;  // valid bytes; shorter than kBlockSize where the data ends
        std::uint64_t last_use = 0;
        bool valid = false;
        std::uint32_t bad_sectors = 0;  // bit k: sector k of the block could not be read

        // How many of count bytes from offset from can be read before an unreadable sector.
        std::size_t readable(std::size_t from, std::size_t count) const {
            for (std::size_t k = from / kSectorSize;
                 bad_sectors != 0 && k * kSectorSize < from + count; ++k) {
                if ((bad_sectors >> k & 1u) != 0)
                    return k * kSectorSize > from ? k * kSectorSize - from : 0;
            }
            return count;
        }
        std::vector<std::uint8_t> data;
    };

    // Where n bytes at pos lie whole and readable in block b, or nullptr.
    static const std::uint8_t* in_block(const Block* b, std::uint64_t pos, std::size_t n) {
        if (b == nullptr || b->bad_sectors != 0) return nullptr;
        const std::uint64_t at = pos - b->start;  // wraps, and so fails, below the block
        if (at >= b->length || n > b->length - at) return nullptr;
        return b->data.data() + at;
    }
    const std::uint8_t* in_cache(std::size_t n) {
        const std::uint8_t* at = in_block(current_, pos_, n);
        if (at == nullptr) {
            at = in_block(previous_, pos_, n);
            if (at == nullptr) return nullptr;
            std::swap(current_, previous_);
        }
        current_->last_use = ++tick_;
        return at;
    }
    const std::uint8_t* fetch_in_place(std::size_t n);
    std::size_t read_blocks(std::uint8_t* dst, std::size_t n);
    // Whether a block starting at start is held.
    bool cached(std::uint64_t start) const;
    // The block holding position pos, fetched if needed.
    const Block* block_for(std::uint64_t pos);
    void make_current(Block* block);

    std::unique_ptr<Source> source_;
    std::size_t block_size_ = kBlockSize;
    std::array<Block, kBlockCount> blocks_{};
    Block* current_ = nullptr;
    Block* previous_ = nullptr;  // the block in use before current_
    std::uint64_t tick_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t source_bytes_ = 0;
    bool eof_ = false;
    bool error_ = false;
    std::uint64_t error_offset_ = 0;
};

// Where finished bytes go.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    // The pieces one after another, as write of each would put them.
    virtual void write_gathered(std::span<const BytePiece> pieces) {
        for (const BytePiece& piece : pieces) write(piece.data, piece.size);
    }
};

class MemorySink final : public ByteSink {
  public:
    void write(const std::uint8_t* data, std::size_t n) override {
        bytes.insert(bytes.end(), data, data + n);
    }
    std::vector<std::uint8_t> bytes;
};

}  // namespace host
