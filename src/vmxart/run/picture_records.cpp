/*
 * Packs each picture's outcome into a fixed-size record within a block of 128, and moves a block
 * to the temporary file once the last of its pictures is finished. add writes a provisional record
 * into a new slot, finish overwrites that slot, and each later unpacks the slots in order from
 * memory or from the file. Error texts have no fixed size, so they stay in a map keyed by the
 * picture's index. The reading methods take no lock on the blocks or the map, so they must run
 * after the last add and finish.
 */
#include "vmxart/run/picture_records.hpp"

#include <algorithm>
#include <cstring>

namespace vmx::art {

namespace {

// A record: the fixed fields, then each palette file's size and digest. The file is this run's
// own and read by it alone, so the fields lie as the processor keeps them.
constexpr std::size_t kOffsetAt = 0;
// Each offset follows from the widths before it: 8-byte fields at 0 and 8, 4-byte fields at 16, 20
// and 24, single bytes at 28 and 29, then the 32-byte digests at 32 and 64, which end at 96.
constexpr std::size_t kSizeAt = 8;
constexpr std::size_t kNumberAt = 16;
constexpr std::size_t kWidthAt = 20;
constexpr std::size_t kHeightAt = 24;
constexpr std::size_t kFlagsAt = 28;
constexpr std::size_t kPaletteCountAt = 29;
constexpr std::size_t kDigestAt = 32;
constexpr std::size_t kRecordDigestAt = 64;
constexpr std::size_t kFixedBytes = 96;
// 8 bytes of size and 32 of SHA-256, so a record with two palette files takes 96 + 2 * 40 = 176
// bytes.
constexpr std::size_t kPaletteBytes = 40;

// One bit each, as the four share the byte at kFlagsAt: a direct picture that was written has 1 |
// 4 = 5.
constexpr std::uint8_t kDirect = 1;
constexpr std::uint8_t kDamaged = 2;
constexpr std::uint8_t kWritten = 4;
constexpr std::uint8_t kHasRecord = 8;

// memcpy keeps the access defined whatever the alignment of the address; T has to be trivially
// copyable.
template <typename T>
void store(std::uint8_t* at, const T& value) {
    std::memcpy(at, &value, sizeof value);
}
template <typename T>
T load(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Leaves error alone, and palettes from palette_count on keep what an earlier record put there,
// since each reuses one outcome.
void unpack(const std::uint8_t* r, PictureOutcome& o) {
    o.offset = load<std::uint64_t>(r + kOffsetAt);
    o.size = load<std::uint64_t>(r + kSizeAt);
    o.number = load<std::int32_t>(r + kNumberAt);
    o.width = load<std::int32_t>(r + kWidthAt);
    o.height = load<std::int32_t>(r + kHeightAt);
    const std::uint8_t flags = r[kFlagsAt];
    o.direct = (flags & kDirect) != 0;
    o.damaged = (flags & kDamaged) != 0;
    o.written = (flags & kWritten) != 0;
    o.has_record = (flags & kHasRecord) != 0;
    std::memcpy(o.record_sha256.data(), r + kRecordDigestAt, o.record_sha256.size());
    o.palette_count = r[kPaletteCountAt];
    std::memcpy(o.sha256.data(), r + kDigestAt, o.sha256.size());
    for (std::size_t i = 0; i < o.palette_count; ++i) {
        const std::uint8_t* p = r + kFixedBytes + i * kPaletteBytes;
        o.palettes[i].size = load<std::uint64_t>(p);
        std::memcpy(o.palettes[i].sha256.data(), p + 8, o.palettes[i].sha256.size());
    }
}

}  // namespace

// The lock is held over the whole write, so that the offset handed back matches where the bytes
// went when several threads append.
std::optional<std::uint64_t> RecordSpill::append(const std::uint8_t* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return std::nullopt;
    if (file_ == nullptr) {
        file_ = host::PendingFile::create_unnamed(temp_dir_, "vmxart-", ".tmp", 0600);
        if (file_ == nullptr) {
            failed_ = true;
            host::take_file_error();  // the blocks stay in memory: nothing to report
            return std::nullopt;
        }
    }
    const host::BytePiece piece{data, n};
    file_->write_gathered({&piece, 1});
    // Flushed before success is reported, because finish frees its only other copy of the block as
    // soon as it gets an offset.
    if (!file_->flush()) {
        // What went in before stays readable; nothing more goes there.
        failed_ = true;
        host::take_file_error();
        return std::nullopt;
    }
    // size_ moves on only after a good flush: with 96-byte records the first block lies at 0 and
    // the second at 128 * 96 = 12288.
    const std::uint64_t at = size_;
    size_ += n;
    return at;
}

void RecordSpill::read(std::uint64_t at, std::uint8_t* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes any error left from before, so that the code taken after a failed read belongs to this
    // read.
    host::take_file_error();
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t got =
            file_ == nullptr ? -1 : file_->read_at(at + done, data + done, n - done);
        // A short read only advances done and the loop asks for the rest; 0 bytes or a negative
        // result, or no file at all, ends in RecordsLost.
        if (got <= 0) {
            const int code = host::take_file_error();
            throw RecordsLost(
                "the run's records cannot be read back from the temporary "
                "directory (" +
                (code != 0 ? host::error_text(code) : std::string("the file ends before them")) +
                ")");
        }
        done += static_cast<std::size_t>(got);
    }
}

PictureRecords::PictureRecords(RecordSpill& spill, std::size_t palette_files)
    : spill_(spill),
      palette_files_(palette_files),
      record_bytes_(kFixedBytes + palette_files * kPaletteBytes) {}

// Takes no lock: each slot has bytes of its own. Index 130 is the third record of its block (130 %
// 128 = 2), at byte 192 when records are 96 bytes.
void PictureRecords::put(const Slot& slot, const PictureOutcome& o) const {
    std::uint8_t* r = slot.block->bytes.get() + (slot.index % kBlockPictures) * record_bytes_;
    store(r + kOffsetAt, o.offset);
    store(r + kSizeAt, o.size);
    store(r + kNumberAt, std::int32_t{o.number});
    store(r + kWidthAt, o.width);
    store(r + kHeightAt, o.height);
    r[kFlagsAt] =
        static_cast<std::uint8_t>((o.direct ? kDirect : 0) | (o.damaged ? kDamaged : 0) |
                                  (o.written ? kWritten : 0) | (o.has_record ? kHasRecord : 0));
    std::memcpy(r + kRecordDigestAt, o.record_sha256.data(), o.record_sha256.size());
    // Held to the number the records were sized for, as one more would run into the next record.
    const std::size_t palettes = std::min(o.palette_count, palette_files_);
    r[kPaletteCountAt] = static_cast<std::uint8_t>(palettes);
    std::memcpy(r + kDigestAt, o.sha256.data(), o.sha256.size());
    for (std::size_t i = 0; i < palettes; ++i) {
        std::uint8_t* p = r + kFixedBytes + i * kPaletteBytes;
        store(p, o.palettes[i].size);
        std::memcpy(p + 8, o.palettes[i].sha256.data(), o.palettes[i].sha256.size());
    }
}

// For one thread only, as count_ and blocks_ are unguarded. A new block starts at index 0, 128,
// 256 and so on; blocks_ may move its pointers as it grows, but the blocks stay put, so slots
// given out earlier remain valid.
PictureRecords::Slot PictureRecords::add(const PictureOutcome& taken) {
    const std::size_t index = static_cast<std::size_t>(count_++);
    if (index % kBlockPictures == 0)
        blocks_.push_back(std::make_unique<Block>(kBlockPictures * record_bytes_));
    const Slot slot{blocks_.back().get(), index};
    put(slot, taken);
    if (taken.damaged) {
        ++damaged_;
        // Other threads may be finishing earlier pictures, and they write to the same map.
        std::lock_guard<std::mutex> lock(notable_mutex_);
        notable_[index] = Notable{taken.number, taken.offset, true, {}};
    }
    return slot;
}

// Must be called once per slot: a block's bytes may be gone after its last finish, and the
// countdown allows for one call per picture.
void PictureRecords::finish(Slot slot, const PictureOutcome& outcome) {
    put(slot, outcome);
    if (outcome.written) written_.fetch_add(1);
    if (!outcome.error.empty()) {
        std::lock_guard<std::mutex> lock(notable_mutex_);
        Notable& notable = notable_[slot.index];
        notable.number = outcome.number;
        notable.offset = outcome.offset;
        notable.damaged = outcome.damaged;
        notable.error = outcome.error;
    }
    // The last picture of a full block sends it to the file; the last block of an archive,
    // seldom full, stays in memory.
    Block& block = *slot.block;
    // The record is written before the countdown, and acquire-release ordering lets the thread
    // that takes the last step see the other threads' records. The count starts at 128 even for a
    // partly filled block, so one with 40 pictures stops at 88 and is not sent.
    if (block.unfinished.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Without an offset the bytes are kept, and each reads the block from memory.
    if (const std::optional<std::uint64_t> at =
            spill_.append(block.bytes.get(), kBlockPictures * record_bytes_)) {
        block.at = *at;
        block.bytes.reset();
    }
}

std::size_t PictureRecords::blocks_in_memory() const {
    return static_cast<std::size_t>(
        std::count_if(blocks_.begin(), blocks_.end(),
                      [](const std::unique_ptr<Block>& b) { return b->bytes != nullptr; }));
}

void PictureRecords::each_notable(const std::function<void(const Notable&)>& visit) const {
    for (const auto& [index, notable] : notable_) visit(notable);
}

// Holds at most one block read back at a time. The outcome passed to visit is overwritten by the
// next picture, so a visitor copies what it wants to keep.
void PictureRecords::each(const std::function<void(const PictureOutcome&)>& visit) const {
    std::vector<std::uint8_t> read_back;
    PictureOutcome outcome;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const Block& block = *blocks_[b];
        const std::uint8_t* bytes = block.bytes.get();
        if (bytes == nullptr) {
            read_back.resize(kBlockPictures * record_bytes_);
            spill_.read(block.at, read_back.data(), read_back.size());
            bytes = read_back.data();
        }
        const std::size_t first = b * kBlockPictures;
        // The last block may be part full: of 300 pictures the third block starts at 256 and holds
        // 44.
        const std::size_t n = std::min<std::size_t>(kBlockPictures, count_ - first);
        for (std::size_t i = 0; i < n; ++i) {
            unpack(bytes + i * record_bytes_, outcome);
            // Cleared for each picture, or the text of an earlier failure would carry over to
            // those without one.
            outcome.error.clear();
            if (auto it = notable_.find(first + i); it != notable_.end())
                outcome.error = it->second.error;
            visit(outcome);
        }
    }
}

}  // namespace vmx::art
