#include "disc/chd.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "disc/chd_huffman.hpp"
#include "host/bytes.hpp"

namespace disc::chd {
namespace {

// The decoded cache holds about this much, in whole hunks; half of it may be hunks decoded ahead.
constexpr std::size_t kCacheBytes = 512 * 1024;
// Hunks decoded ahead of the streams of a process, shared by the images read at once: for one,
// about 50 of chdman's hunks, so that the workers stay well ahead of a reader going at several
// times their speed each and are woken seldom.
constexpr std::size_t kReadAheadBytes = 1024 * 1024;
constexpr std::size_t kMaxSlots = 256;
// Hunks that copies read again are kept beyond the cache, up to this many bytes for the process
// (the set_kept_bytes default): chdman stores a hunk met again as a copy of the first.
constexpr std::size_t kKeptBytes = 6 << 20;
std::atomic<std::size_t> kept_limit{kKeptBytes};
std::atomic<std::size_t> kept_bytes{0};
constexpr std::size_t kMaxCacheSlots = 65535;
// Frames read in order before the next hunks are decompressed ahead: more than a record header
// walk reads in one place, less than one block of a stream.
constexpr std::uint32_t kStreamFrames = 16;

bool read_exact(const ReadAt& read, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    // An empty map stream has no buffer behind it; a reader need not take a null destination.
    if (n == 0) return true;
    return read(offset, dst, n) == static_cast<std::int64_t>(n);
}

Reason read_compressed_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                           std::vector<MapEntry>& map) {
    const std::uint64_t at = header.map_offset;
    std::uint8_t bytes[kMapHeaderBytes];
    if (!inside(at, kMapHeaderBytes, file_size))
        return outside(header, at, kMapHeaderBytes, {Fault::kBadMap, at});
    if (!read_exact(read, at, bytes, sizeof bytes)) return {Fault::kReadError, at};
    MapHead head;
    if (Reason reason = parse_map_head(header, bytes, file_size, head);
        reason.fault != Fault::kNone)
        return reason;
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(head.stream_bytes));
    if (!read_exact(read, at + kMapHeaderBytes, stream.data(), stream.size()))
        return {Fault::kReadError, at};
    return parse_compressed_map(header, head, stream, file_size, map);
}

Reason read_plain_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                      std::vector<MapEntry>& map) {
    const std::uint64_t bytes = plain_map_bytes(header);
    if (!inside(header.map_offset, bytes, file_size))
        return outside(header, header.map_offset, bytes, {Fault::kBadMap, header.map_offset});
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
    if (!read_exact(read, header.map_offset, raw.data(), raw.size()))
        return {Fault::kReadError, header.map_offset};
    return parse_plain_map(header, raw, file_size, map);
}

// The hunk whose data position index of the map reads: itself, or the one a copy names.
std::uint32_t source_in(const std::vector<MapEntry>& map, std::uint32_t index) {
    const MapEntry& entry = map[index];
    return entry.kind == MapEntry::kCopy ? static_cast<std::uint32_t>(entry.offset) : index;
}

// Past this many hunks, more than a CD of one-frame hunks holds, no next use is kept: a file
// that claims millions of copies costs its readers no more memory than its map, and its
// copies are read back through the cache as any other hunk.
constexpr std::size_t kMaxNextUses = std::size_t{1} << 19;

// By position in the map: where the data of that hunk is read next, when copies read it again;
// empty for a map without copies.
std::vector<std::uint32_t> next_uses(const std::vector<MapEntry>& map) {
    const auto copies = std::count_if(map.begin(), map.end(),
                                      [](const MapEntry& e) { return e.kind == MapEntry::kCopy; });
    if (copies == 0 || map.size() > kMaxNextUses) return {};
    std::vector<std::uint32_t> next(map.size(), UINT32_MAX);
    std::vector<std::uint32_t> later(map.size(), UINT32_MAX);  // by source: its next use
    for (auto i = static_cast<std::uint32_t>(map.size()); i-- > 0;) {
        const std::uint32_t source = source_in(map, i);
        next[i] = later[source];
        later[source] = i;
    }
    return next;
}

}  // namespace

Reason parse_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                 std::vector<MapEntry>& map) {
    return header.compressors[0] == 0 ? read_plain_map(header, read, file_size, map)
                                      : read_compressed_map(header, read, file_size, map);
}

Reason parse_tracks(const Header& header, const ReadAt& read, std::uint64_t file_size,
                    std::vector<Track>& tracks) {
    std::vector<TrackEntry> entries;
    std::uint64_t at = header.meta_offset;
    for (int count = 0; at != 0; ++count) {
        std::uint8_t bytes[kMetaHeaderBytes];
        if (count == kMaxMetadataEntries || at < kHeaderBytes) return {Fault::kBadMetadata, at};
        if (!inside(at, kMetaHeaderBytes, file_size))
            return outside(header, at, kMetaHeaderBytes, {Fault::kBadMetadata, at});
        if (!read_exact(read, at, bytes, sizeof bytes)) return {Fault::kReadError, at};
        MetaEntry entry;
        if (Reason reason = parse_meta_entry(header, at, bytes, file_size, entry);
            reason.fault != Fault::kNone) {
            return reason;
        }
        if (is_track_entry(entry)) {
            std::string text(entry.length, '\0');
            if (!read_exact(read, at + kMetaHeaderBytes,
                            reinterpret_cast<std::uint8_t*>(text.data()), text.size())) {
                return {Fault::kReadError, at};
            }
            TrackEntry track;
            if (Reason reason = parse_track_entry(text, at, track); reason.fault != Fault::kNone)
                return reason;
            entries.push_back(std::move(track));
        }
        at = entry.next;
    }
    return lay_out_tracks(header, std::move(entries), tracks);
}

// A cache slot moves kEmpty -> kBusy (the reading thread fills it) or kClaimed (a worker of the
// pool fills it) -> kReady or kFailed. A slot is picked for reuse only among kEmpty, kReady and
// kFailed ones, never the one the reading thread reads from, so its filler owns its bytes alone.
// A failed hunk stays failed while it is in the cache: every sector read from it fails at once.
struct Slot {
    Image::SlotState state GUARDED_BY(pool_mutex) = Image::kEmpty;
    std::uint16_t number = 0;  // in cache_, from 1
    std::uint32_t hunk GUARDED_BY(pool_mutex) = 0;
    std::uint32_t next GUARDED_BY(pool_mutex) = UINT32_MAX;  // the hunk read next from it
    std::uint64_t used GUARDED_BY(pool_mutex) = 0;
    // Made when first filled, and left uninitialised: a hunk is written whole before it is read.
    // Its filler's alone while it fills, then read by the reading thread.
    std::unique_ptr<std::uint8_t[]> bytes;
};

Image::Image(ReadAt read, unsigned workers, std::shared_ptr<const Parsed> parsed)
    : read_(std::move(read)), parsed_(std::move(parsed)), workers_(workers) {
    PoolLock lock(false);
    make_cache();
}

Image::~Image() {
    {
        PoolLock lock(pool_ != nullptr);
        kept_bytes -= kept_slots_ * parsed_->header.hunk_bytes;
        if (pool_ == nullptr) return;
        pool_->remove(*this);
        closing_ = true;
        while (busy_ > 0) lock.wait(decoded_);
    }
    Pool::leave();
}

std::unique_ptr<Image> Image::open(ReadAt read, std::uint64_t file_size, Reason& reason,
                                   unsigned workers) {
    std::uint8_t bytes[kHeaderBytes];
    if (file_size < kHeaderBytes) {
        reason = {Fault::kNotChd, 0};
        return nullptr;
    }
    if (!read_exact(read, 0, bytes, sizeof bytes)) {
        reason = {Fault::kReadError, 0};
        return nullptr;
    }
    auto parsed = std::make_shared<Parsed>();
    reason = parse_header(bytes, file_size, parsed->header);
    if (reason.fault != Fault::kNone) return nullptr;
    const Header& header = parsed->header;
    for (int i = 0; i < 4; ++i) {
        if (header.compressors[i] == 0) continue;
        std::optional<Codec> codec = codec_of(header.compressors[i]);
        if (!codec) {
            // The code itself: what a user can look up.
            reason = {Fault::kUnknownCodec, header.compressors[i]};
            return nullptr;
        }
        parsed->codecs[i] = *codec;
        parsed->has_codec[i] = true;
    }
    reason = parse_tracks(header, read, file_size, parsed->tracks);
    if (reason.fault != Fault::kNone) return nullptr;
    if (header.unit_bytes != kFrameBytes || header.hunk_bytes % kFrameBytes != 0) {
        reason = {Fault::kBadHeader, 56};
        return nullptr;
    }
    const auto data =
        std::find_if(parsed->tracks.begin(), parsed->tracks.end(),
                     [](const Track& t) { return !t.audio() && t.sector_bytes != 2324; });
    if (data == parsed->tracks.end()) {
        reason = {Fault::kNoDataTrack, header.meta_offset};
        return nullptr;
    }
    parsed->data_track = static_cast<std::size_t>(data - parsed->tracks.begin());
    reason = parse_map(header, read, file_size, parsed->map);
    if (reason.fault != Fault::kNone) return nullptr;
    parsed->next_use = next_uses(parsed->map);
    return std::unique_ptr<Image>(new Image(std::move(read), workers, std::move(parsed)));
}

std::unique_ptr<Image> Image::another(ReadAt read) const {
    return std::unique_ptr<Image>(new Image(std::move(read), workers_, parsed_));
}

void Image::make_cache() {
    std::size_t slots =
        std::clamp<std::size_t>(kCacheBytes / parsed_->header.hunk_bytes, 4, kMaxSlots);
    for (std::size_t i = 0; i < slots; ++i) add_slot();
    slot_of_.assign(parsed_->map.size(), 0);
    // Fewer ahead than half the slots, so that the hunks just read stay too.
    ahead_ = static_cast<std::uint32_t>(slots / 2 - 1);
    frames_per_hunk_ = parsed_->header.hunk_bytes / parsed_->header.unit_bytes;
    frame_count_ = std::uint64_t{frames_per_hunk_} * parsed_->map.size();
}

std::uint32_t Image::source_of(std::uint32_t index) const {
    return source_in(parsed_->map, index);
}

bool Image::read_file(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    MutexLock lock(read_mutex_);
    return read_exact(read_, offset, dst, n);
}

bool Image::fetch(std::uint32_t index, std::vector<std::uint8_t>& compressed) {
    const MapEntry& entry = parsed_->map[index];
    // The writer stores a hunk that does not compress as it is: a longer length is damage.
    if (entry.length > parsed_->header.hunk_bytes) return false;
    compressed.resize(entry.length);
    return read_file(entry.offset, compressed.data(), compressed.size());
}

bool Image::decode(std::uint32_t index, std::uint8_t* bytes, Decoders& decoders) const {
    const MapEntry& entry = parsed_->map[index];
    const std::size_t codec = entry.kind;
    const std::span<std::uint8_t> out(bytes, parsed_->header.hunk_bytes);
    return codec <= MapEntry::kCodec3 && parsed_->has_codec[codec] &&
           decoders.decode(parsed_->codecs[codec], decoders.input(), out) &&
           (!entry.checked || crc16(out) == entry.crc);
}

bool Image::load(std::uint32_t index, std::unique_ptr<std::uint8_t[]>& bytes, Decoders& decoders) {
    const MapEntry& entry = parsed_->map[index];
    if (bytes == nullptr) bytes.reset(new std::uint8_t[parsed_->header.hunk_bytes]);
    const std::span<std::uint8_t> out(bytes.get(), parsed_->header.hunk_bytes);
    switch (entry.kind) {
        case MapEntry::kZero:
            std::fill(out.begin(), out.end(), std::uint8_t{0});
            return true;
        case MapEntry::kParent:
        case MapEntry::kCopy:
            return false;  // copies are redirected by hunk()
        case MapEntry::kStored:
            return read_file(entry.offset, out.data(), out.size()) &&
                   (!entry.checked || crc16(out) == entry.crc);
        default:
            return fetch(index, decoders.input()) && decode(index, bytes.get(), decoders);
    }
}

Image::SlotState Image::fill(std::uint32_t index, std::unique_ptr<std::uint8_t[]>& bytes,
                             Decoders& decoders) {
    try {
        return load(index, bytes, decoders) ? kReady : kFailed;
    } catch (...) {
        // No memory to decode it in: forgotten, so that it is tried again when asked for.
        return kEmpty;
    }
}

Slot* Image::find(std::uint32_t index) {
    const std::uint32_t number = slot_of_[index];
    if (number == 0) return nullptr;
    Slot* slot = cache_[number - 1].get();
    return slot->state != kEmpty && slot->hunk == index ? slot : nullptr;
}

void Image::assign(Slot& slot, std::uint32_t index, std::uint32_t position) {
    if (slot_of_[slot.hunk] == slot.number) slot_of_[slot.hunk] = 0;
    slot.hunk = index;
    slot.next = position;
    slot.used = ++clock_;
    slot_of_[index] = slot.number;
}

std::uint32_t Image::next_use(std::uint32_t position) const {
    return parsed_->next_use.empty() ? UINT32_MAX : parsed_->next_use[position];
}

bool Image::add_slot() {
    // The slot numbers of slot_of_ are 16 bits.
    if (cache_.size() >= kMaxCacheSlots) return false;
    auto slot = std::make_unique<Slot>();
    slot->number = static_cast<std::uint16_t>(cache_.size() + 1);
    cache_.push_back(std::move(slot));
    return true;
}

Slot* Image::victim(bool keep_ahead) {
    // The slot whose hunk is read again last (Belady's rule, for a reader going forward): first
    // an empty one, then one read nowhere ahead (the least recently used of them), then the one
    // read again furthest ahead.
    Slot* best = nullptr;
    std::uint64_t best_score = 0;
    for (const auto& slot : cache_) {
        const bool free = slot->state == kEmpty || slot->state == kReady || slot->state == kFailed;
        if (!free || slot.get() == current_) continue;
        std::uint64_t score = 0;
        if (slot->state == kEmpty) {
            score = UINT64_MAX;
        } else if (slot->next == UINT32_MAX || slot->next <= from_) {
            score = (std::uint64_t{1} << 62) - slot->used;
        } else {
            // A hunk decoded ahead and not yet read is worth more to the read-ahead than any
            // other.
            if (keep_ahead && slot->next < ahead_limit_) continue;
            score = slot->next - from_;
        }
        if (best == nullptr || score > best_score) {
            best = slot.get();
            best_score = score;
        }
    }
    // A hunk still to be read again is kept while the process's budget for such hunks allows.
    if (!parsed_->next_use.empty() && (best == nullptr || best_score < (std::uint64_t{1} << 32)) &&
        keep_hunk()) {
        return cache_.back().get();
    }
    return best;
}

bool Image::keep_hunk() {
    const std::size_t limit = kept_limit.load();
    std::size_t kept = kept_bytes.load();
    do {
        if (kept + parsed_->header.hunk_bytes > limit) return false;
    } while (!kept_bytes.compare_exchange_weak(kept, kept + parsed_->header.hunk_bytes));
    if (!add_slot()) {
        kept_bytes -= parsed_->header.hunk_bytes;
        return false;
    }
    ++kept_slots_;
    return true;
}

void set_kept_bytes(std::size_t bytes) {
    kept_limit.store(bytes != 0 ? bytes : kKeptBytes);
}

bool Image::has_ahead() const {
    return ahead_until_ + 1 < ahead_limit_;
}

std::uint64_t Image::frames_left() const {
    const std::uint64_t end = std::min<std::uint64_t>(ahead_end_, parsed_->map.size());
    return end > from_ ? end - from_ : 0;
}

Slot* Image::claim_ahead() {
    for (std::uint32_t next = ahead_until_ + 1; next < ahead_limit_; ahead_until_ = next++) {
        const std::uint32_t index = source_of(next);
        const MapEntry::Kind kind = parsed_->map[index].kind;
        if (kind > MapEntry::kCodec3 && kind != MapEntry::kStored) continue;
        if (Slot* cached = find(index); cached != nullptr) {
            // Read again at next: kept until then.
            if (cached->next <= from_ || cached->next > next) cached->next = next;
            continue;
        }
        Slot* slot = victim(true);
        if (slot == nullptr) return nullptr;
        slot->state = kClaimed;
        assign(*slot, index, next);
        ahead_until_ = next;
        return slot;
    }
    return nullptr;
}

void Image::fill_claimed(Slot& slot, Decoders& decoders) {
    const std::uint32_t index = slot.hunk;
    ++busy_;
    // The caller's lock is let go and taken again before it goes on.
    pool_mutex.unlock();
    const SlotState done = fill(index, slot.bytes, decoders);
    pool_mutex.spin_lock();
    slot.state = done;
    if (done == kEmpty) slot.used = 0;
    --busy_;
    // The image may be gone once the lock is let go: it is told while the lock is held.
    if (reader_waits_ || closing_) decoded_.notify_all();
}

void Image::wait_for_worker(PoolLock& lock) {
    reader_waits_ = true;
    lock.wait(decoded_);
    reader_waits_ = false;
}

bool Image::start_workers() {
    if (workers_ == 0) return false;
    Pool* pool = Pool::join(workers_);
    if (pool == nullptr) {
        workers_ = 0;
        return false;
    }
    PoolLock lock;
    pool_ = pool;
    fit_share(pool->stream_count() + 1);
    pool->add(*this);
    return true;
}

void Image::fit_share(std::size_t streams) {
    // This image's share of the read-ahead of the process, as twice as many slots; never fewer
    // than it has, which hunks kept for copies may have taken past kMaxSlots. The share grows as
    // the other streams end: the last one, which the run waits for, has the idle cores to fill it.
    share_streams_ = streams;
    const std::size_t share = kReadAheadBytes / streams;
    const std::size_t slots = std::max(
        cache_.size(), std::min<std::size_t>(2 * share / parsed_->header.hunk_bytes, kMaxSlots));
    while (cache_.size() < slots && add_slot()) {
    }
    ahead_ = static_cast<std::uint32_t>(cache_.size() / 2 - 1);
}

// The window ahead of a stream at hunk from: the workers fill it.
void Image::read_ahead(std::uint32_t from) {
    if (pool_->stream_count() < share_streams_) fit_share(pool_->stream_count());
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {parsed_->map.size(), std::uint64_t{from} + 1 + ahead_, ahead_end_}));
    if (ahead_until_ < from || ahead_until_ >= end) ahead_until_ = from;
    from_ = from;
    ahead_limit_ = std::max(end, from + 1);
    pool_->wake_for(ahead_limit_ - 1 - ahead_until_, ahead_until_ <= from + 1);
}

const std::uint8_t* Image::hunk(std::uint32_t wanted, bool streaming) {
    if (wanted >= parsed_->map.size()) return nullptr;
    const std::uint32_t index = source_of(wanted);
    if (current_bytes_ != nullptr && current_hunk_ == index) return current_bytes_;
    if (streaming && pool_ == nullptr && workers_ != 0) start_workers();
    PoolLock lock(pool_ != nullptr);
    current_ = nullptr;
    current_bytes_ = nullptr;
    Slot* slot = find(index);
    // A worker has it in hand: it is done sooner than this thread could start it again, and
    // meanwhile this thread fills the next hunk of the window as a worker would.
    while (slot != nullptr && slot->state == kClaimed) {
        if (Slot* next = claim_ahead(); next != nullptr) {
            fill_claimed(*next, decoders_);
        } else {
            wait_for_worker(lock);
        }
        slot = find(index);
    }
    if (slot == nullptr) {
        // Every slot may be in the workers' hands after a few jumps; one of them finishes.
        while ((slot = victim(false)) == nullptr) wait_for_worker(lock);
        slot->state = kBusy;
        assign(*slot, index, wanted);
    }
    slot->used = ++clock_;
    slot->next = next_use(wanted);
    // The workers go on with the next hunks while this one is read here.
    if (streaming && pool_ != nullptr) read_ahead(wanted);
    if (slot->state == kBusy) {
        lock.unlock();
        const SlotState done = fill(index, slot->bytes, decoders_);
        lock.lock();
        slot->state = done;
        if (done == kEmpty) slot->used = 0;
    }
    if (slot->state != kReady) return nullptr;
    current_ = slot;
    current_hunk_ = index;
    current_bytes_ = slot->bytes.get();
    return current_bytes_;
}

std::size_t Image::table_bytes() const {
    PoolLock lock(pool_ != nullptr);
    return parsed_->map.capacity() * sizeof(MapEntry) +
           parsed_->next_use.capacity() * sizeof(std::uint32_t) +
           slot_of_.capacity() * sizeof(std::uint16_t);
}

void Image::finish_read_ahead_for_tests() {
    if (pool_ == nullptr) return;
    PoolLock lock;
    while (Slot* next = claim_ahead()) fill_claimed(*next, decoders_);
    while (busy_ > 0) wait_for_worker(lock);
}

const std::uint8_t* Image::frame_at(std::uint64_t frame) {
    // A read that has gone on through a few hunks' worth of frames in order is a stream: only
    // then are the next hunks decompressed ahead, not for a walk that reads a sector here and
    // there (the record headers), whose hunks would be decompressed for nothing.
    run_ = frame == next_frame_ ? run_ + 1 : 0;
    next_frame_ = frame + 1;
    const std::uint8_t* h =
        hunk(static_cast<std::uint32_t>(frame / frames_per_hunk_), run_ >= kStreamFrames);
    if (h == nullptr) return nullptr;
    return h + (frame % frames_per_hunk_) * parsed_->header.unit_bytes;
}

void Image::reads_end_at(std::uint32_t end) {
    const Track& track = data_track();
    const std::uint64_t frame = std::uint64_t{track.first_frame} + std::min(end, track.frames);
    PoolLock lock(pool_ != nullptr);
    // The hunk holding the frame before, and none after it.
    ahead_end_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        parsed_->map.size(), (frame + frames_per_hunk_ - 1) / frames_per_hunk_));
}

bool Image::read_frames(std::uint64_t frame, std::uint8_t* dst, std::uint32_t count) {
    // Checked before any product, which a frame number near 2^64 would wrap.
    if (frame > frame_count_ || count > frame_count_ - frame) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* f = frame_at(frame + i);
        if (f == nullptr) return false;
        std::memcpy(dst + std::size_t{i} * parsed_->header.unit_bytes, f,
                    parsed_->header.unit_bytes);
    }
    return true;
}

bool Image::read_sectors(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count) {
    const Track& track = data_track();
    if (lsn >= track.frames || count > track.frames - lsn) return false;
    constexpr std::uint32_t kUserBytes = 2048;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* f = frame_at(std::uint64_t{track.first_frame} + lsn + i);
        if (f == nullptr) return false;
        std::memcpy(dst + std::size_t{i} * kUserBytes, f + track.user_offset, kUserBytes);
    }
    return true;
}

}  // namespace disc::chd
