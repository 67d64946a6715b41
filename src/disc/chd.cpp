#include "disc/chd.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "disc/chd_huffman.hpp"
#include "host/bytes.hpp"

namespace disc::chd {
namespace {

constexpr std::uint8_t kMagic[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
constexpr std::size_t kMapHeaderBytes = 16;
constexpr std::size_t kMetaHeaderBytes = 16;
// A CD has at most 99 tracks; other entries are few.
constexpr int kMaxMetadataEntries = 1024;
constexpr std::uint32_t kMaxMetadataText = 1024;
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
// A sleeping worker is woken when this many hunks ahead of a stream wait for one.
constexpr std::uint32_t kWakeHunks = 4;
// Frames read in order before the next hunks are decompressed ahead: more than a record header
// walk reads in one place, less than one block of a stream.
constexpr std::uint32_t kStreamFrames = 16;

bool read_exact(const ReadAt& read, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
    // An empty map stream has no buffer behind it; a reader need not take a null destination.
    if (n == 0) return true;
    return read(offset, dst, n) == static_cast<std::int64_t>(n);
}

bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
    return offset <= file_size && length <= file_size - offset;
}

// More than the metadata of any CD image takes.
constexpr std::uint64_t kMetadataSlack = std::uint64_t{16} << 20;

// Why a part from offset of length bytes is not inside the file: the file was cut short when a
// whole file of this header could reach that far (every hunk stored, its map and metadata),
// else the header or map that placed it there is damaged.
Reason outside(const Header& header, std::uint64_t offset, std::uint64_t length, Reason damage) {
    const std::uint64_t whole = kHeaderBytes + kMetadataSlack +
                                std::uint64_t{header.hunk_count} * (header.hunk_bytes + 8) +
                                kMapHeaderBytes + 256;
    if (offset <= whole && length <= whole - offset) return {Fault::kTruncated, offset + length};
    return damage;
}

// The compressed map's symbols beyond the four codec slots.
enum Symbol : std::uint8_t {
    kStored = 4,
    kSelf = 5,
    kParent = 6,
    kRepeatShort = 7,  // the last type again, 3 + the next symbol hunks in all
    kRepeatLong = 8,   // the same, 19 + 16a + b
    kSameSelf = 9,
    kNextSelf = 10,
    kParentHere = 11,
    kSameParent = 12,
    kNextParent = 13,
};

Reason parse_compressed_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                            std::vector<MapEntry>& map) {
    const std::uint64_t at = header.map_offset;
    std::uint8_t head[kMapHeaderBytes];
    if (!inside(at, kMapHeaderBytes, file_size))
        return outside(header, at, kMapHeaderBytes, {Fault::kBadMap, at});
    if (!read_exact(read, at, head, sizeof head)) return {Fault::kReadError, at};
    const std::uint64_t length = host::read_be32(head);
    std::uint64_t offset = host::read_be48(head + 4);
    const auto expected_crc = host::read_be16(head + 10);
    const unsigned length_bits = head[12];
    const unsigned self_bits = head[13];
    const unsigned parent_bits = head[14];
    // No entry needs more than 6 bytes, and the code table a few more.
    if (length_bits > 32 || self_bits > 32 || parent_bits > 32 ||
        length > std::uint64_t{header.hunk_count} * 8 + 256) {
        return {Fault::kBadMap, at};
    }
    if (!inside(at + kMapHeaderBytes, length, file_size))
        return outside(header, at + kMapHeaderBytes, length, {Fault::kBadMap, at});
    // At the tightest, a long repeat codes 274 hunks in a few bits.
    if (header.hunk_count > (length + 1) * 1024) return {Fault::kBadHeader, 32};
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(length));
    if (!read_exact(read, at + kMapHeaderBytes, stream.data(), stream.size()))
        return {Fault::kReadError, at};

    BitReader bits(stream.data(), stream.size());
    HuffmanCode code;
    if (!read_rle_code(bits, 16, 8, code)) return {Fault::kBadMap, at};
    const std::uint32_t count = header.hunk_count;
    std::vector<std::uint8_t> types(count);
    std::uint8_t last = 0;
    std::uint64_t repeat = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (repeat > 0) {
            types[i] = last;
            --repeat;
            continue;
        }
        int symbol = code.decode(bits);
        if (symbol == kRepeatShort || symbol == kRepeatLong) {
            // Before any type, the last is slot 0.
            types[i] = last;
            const int a = code.decode(bits);
            const int b = symbol == kRepeatLong ? code.decode(bits) : 0;
            if (a < 0 || b < 0) return {Fault::kBadMap, at};
            repeat = symbol == kRepeatShort
                         ? 2 + static_cast<unsigned>(a)
                         : 2 + 16 + (static_cast<unsigned>(a) << 4) + static_cast<unsigned>(b);
            if (repeat > count - i - 1) return {Fault::kBadMap, at};
        } else if (symbol >= 0 && symbol <= kNextParent) {
            types[i] = last = static_cast<std::uint8_t>(symbol);
        } else {
            return {Fault::kBadMap, at};
        }
        if (bits.overflowed()) return {Fault::kBadMap, at};
    }

    map.assign(count, MapEntry{});
    std::uint16_t crc = 0xffff;
    std::uint64_t last_self = 0;
    std::uint64_t last_parent = 0;
    const std::uint64_t units_per_hunk = header.hunk_bytes / header.unit_bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        MapEntry& entry = map[i];
        std::uint8_t type = types[i];
        std::uint64_t where = offset;
        std::uint32_t size = 0;
        std::uint16_t hunk_crc = 0;
        switch (type) {
            case 0:
            case 1:
            case 2:
            case 3:
                if (header.compressors[type] == 0) return {Fault::kBadMap, at};
                size = bits.read(length_bits);
                hunk_crc = static_cast<std::uint16_t>(bits.read(16));
                offset += size;
                break;
            case kStored:
                size = header.hunk_bytes;
                hunk_crc = static_cast<std::uint16_t>(bits.read(16));
                offset += size;
                break;
            case kSelf:
                where = last_self = bits.read(self_bits);
                break;
            case kParent:
                where = last_parent = bits.read(parent_bits);
                break;
            case kNextSelf:
                ++last_self;
                [[fallthrough]];
            case kSameSelf:
                type = kSelf;
                where = last_self;
                break;
            case kParentHere:
                type = kParent;
                where = last_parent = std::uint64_t{i} * units_per_hunk;
                break;
            case kNextParent:
                last_parent += units_per_hunk;
                [[fallthrough]];
            case kSameParent:
                type = kParent;
                where = last_parent;
                break;
            default:
                return {Fault::kBadMap, at};
        }
        std::uint8_t raw[12];
        raw[0] = type;
        for (int b = 0; b < 3; ++b) raw[1 + b] = static_cast<std::uint8_t>(size >> (16 - 8 * b));
        for (int b = 0; b < 6; ++b) raw[4 + b] = static_cast<std::uint8_t>(where >> (40 - 8 * b));
        raw[10] = static_cast<std::uint8_t>(hunk_crc >> 8);
        raw[11] = static_cast<std::uint8_t>(hunk_crc);
        crc = crc16(raw, crc);

        entry.crc = hunk_crc;
        entry.length = size;
        entry.offset = where;
        if (type <= kStored) {
            entry.kind = static_cast<MapEntry::Kind>(type);
            entry.checked = true;
            if (!inside(where, size, file_size)) return {Fault::kBadMap, at};
        } else if (type == kSelf) {
            // Only an earlier hunk, and a copy of a copy goes straight to the first.
            if (where >= i) return {Fault::kBadMap, at};
            const MapEntry& source = map[static_cast<std::size_t>(where)];
            entry = source.kind == MapEntry::kCopy ? source : MapEntry{};
            if (source.kind != MapEntry::kCopy) {
                entry.kind = MapEntry::kCopy;
                entry.offset = where;
            }
        } else {
            entry.kind = MapEntry::kParent;
        }
    }
    if (bits.overflowed()) return {Fault::kBadMap, at};
    if (crc != expected_crc) return {Fault::kMapCrc, at};
    return {};
}

Reason parse_plain_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                       std::vector<MapEntry>& map) {
    const std::uint64_t bytes = std::uint64_t{header.hunk_count} * 4;
    if (!inside(header.map_offset, bytes, file_size))
        return outside(header, header.map_offset, bytes, {Fault::kBadMap, header.map_offset});
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
    if (!read_exact(read, header.map_offset, raw.data(), raw.size()))
        return {Fault::kReadError, header.map_offset};
    map.assign(header.hunk_count, MapEntry{});
    for (std::uint32_t i = 0; i < header.hunk_count; ++i) {
        std::uint64_t offset =
            std::uint64_t{host::read_be32(raw.data() + std::size_t{i} * 4)} * header.hunk_bytes;
        MapEntry& entry = map[i];
        // Offset 0 is a hunk never written, which reads as zeros.
        if (offset == 0) continue;
        if (!inside(offset, header.hunk_bytes, file_size)) {
            return outside(header, offset, header.hunk_bytes,
                           {Fault::kBadMap, header.map_offset + std::uint64_t{i} * 4});
        }
        entry.kind = MapEntry::kStored;
        entry.offset = offset;
        entry.length = header.hunk_bytes;
    }
    return {};
}

// The sector size of a CD track type and where the user data of a data sector lies in it.
struct TrackForm {
    std::string_view type;
    std::uint32_t sector_bytes;
    std::uint32_t user_offset;
};

constexpr TrackForm kTrackForms[] = {
    {"MODE1", 2048, 0},       {"MODE1_RAW", 2352, 16},  {"MODE2", 2336, 8},
    {"MODE2_FORM1", 2048, 0}, {"MODE2_FORM2", 2324, 0}, {"MODE2_FORM_MIX", 2336, 8},
    {"MODE2_RAW", 2352, 24},  {"AUDIO", 2352, 0},
};

struct TrackText {
    std::uint32_t number = 0;
    std::string type;
    std::uint32_t frames = 0;
    std::uint32_t pregap = 0;
    bool pregap_in_file = false;
};

std::optional<std::uint32_t> number_of(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:1601 PREGAP:0 PGTYPE:MODE1 ..."
std::optional<TrackText> parse_track_text(std::string_view text) {
    TrackText track;
    bool have_number = false;
    bool have_frames = false;
    while (!text.empty()) {
        std::size_t space = text.find(' ');
        std::string_view field = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = field.substr(0, colon);
        std::string_view value = field.substr(colon + 1);
        if (key == "TYPE") {
            track.type = value;
            continue;
        }
        if (key == "PGTYPE") {
            // A pregap whose type starts with V has its frames in the file.
            track.pregap_in_file = !value.empty() && value.front() == 'V';
            continue;
        }
        std::uint32_t* target = key == "TRACK"    ? &track.number
                                : key == "FRAMES" ? &track.frames
                                : key == "PREGAP" ? &track.pregap
                                                  : nullptr;
        if (target == nullptr) continue;
        std::optional<std::uint32_t> number = number_of(value);
        if (!number) return std::nullopt;
        *target = *number;
        have_number |= key == "TRACK";
        have_frames |= key == "FRAMES";
    }
    if (!have_number || !have_frames || track.type.empty()) return std::nullopt;
    return track;
}

}  // namespace

Reason parse_header(const std::uint8_t (&bytes)[kHeaderBytes], std::uint64_t file_size,
                    Header& header) {
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return {Fault::kNotChd, 0};
    header.version = host::read_be32(bytes + 12);
    if (header.version == 3 || header.version == 4) return {Fault::kOldVersion, 12};
    if (header.version != 5) return {Fault::kUnknownVersion, 12};
    if (host::read_be32(bytes + 8) != kHeaderBytes) return {Fault::kBadHeader, 8};
    for (int i = 0; i < 4; ++i) header.compressors[i] = host::read_be32(bytes + 16 + 4 * i);
    header.logical_bytes = host::read_be64(bytes + 32);
    header.map_offset = host::read_be64(bytes + 40);
    header.meta_offset = host::read_be64(bytes + 48);
    header.hunk_bytes = host::read_be32(bytes + 56);
    header.unit_bytes = host::read_be32(bytes + 60);
    if (std::any_of(bytes + 104, bytes + 124, [](std::uint8_t b) { return b != 0; }))
        return {Fault::kNeedsParent, 104};
    if (header.hunk_bytes == 0 || header.hunk_bytes > kMaxHunkBytes || header.unit_bytes == 0 ||
        header.hunk_bytes % header.unit_bytes != 0) {
        return {Fault::kBadHeader, 56};
    }
    if (header.logical_bytes / header.unit_bytes > kMaxUnits) return {Fault::kBadHeader, 32};
    header.hunk_count = static_cast<std::uint32_t>((header.logical_bytes + header.hunk_bytes - 1) /
                                                   header.hunk_bytes);
    if (header.map_offset < kHeaderBytes) return {Fault::kBadHeader, 40};
    if (header.map_offset >= file_size)
        return outside(header, header.map_offset, 1, {Fault::kBadHeader, 40});
    return {};
}

Reason parse_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                 std::vector<MapEntry>& map) {
    return header.compressors[0] == 0 ? parse_plain_map(header, read, file_size, map)
                                      : parse_compressed_map(header, read, file_size, map);
}

Reason parse_tracks(const Header& header, const ReadAt& read, std::uint64_t file_size,
                    std::vector<Track>& tracks) {
    std::vector<TrackText> texts;
    std::uint64_t at = header.meta_offset;
    for (int entries = 0; at != 0; ++entries) {
        std::uint8_t head[kMetaHeaderBytes];
        if (entries == kMaxMetadataEntries || at < kHeaderBytes) return {Fault::kBadMetadata, at};
        if (!inside(at, kMetaHeaderBytes, file_size))
            return outside(header, at, kMetaHeaderBytes, {Fault::kBadMetadata, at});
        if (!read_exact(read, at, head, sizeof head)) return {Fault::kReadError, at};
        const std::uint32_t tag = host::read_be32(head);
        const auto length = host::read_be24(head + 5);
        if (!inside(at + kMetaHeaderBytes, length, file_size))
            return outside(header, at + kMetaHeaderBytes, length, {Fault::kBadMetadata, at});
        if (tag == fourcc("CHT2") || tag == fourcc("CHTR")) {
            if (length > kMaxMetadataText) return {Fault::kBadMetadata, at};
            std::string text(length, '\0');
            if (!read_exact(read, at + kMetaHeaderBytes,
                            reinterpret_cast<std::uint8_t*>(text.data()), text.size())) {
                return {Fault::kReadError, at};
            }
            text.resize(std::strlen(text.c_str()));
            std::optional<TrackText> track = parse_track_text(text);
            if (!track) return {Fault::kBadMetadata, at};
            texts.push_back(*track);
        }
        at = host::read_be64(head + 8);
    }
    if (texts.empty()) return {Fault::kNoTracks, header.meta_offset};
    std::stable_sort(texts.begin(), texts.end(),
                     [](const TrackText& a, const TrackText& b) { return a.number < b.number; });
    const std::uint64_t units = header.logical_bytes / header.unit_bytes;
    std::uint64_t frame = 0;
    tracks.clear();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const TrackText& text = texts[i];
        const auto* form = std::find_if(std::begin(kTrackForms), std::end(kTrackForms),
                                        [&](const TrackForm& f) { return f.type == text.type; });
        std::uint32_t skipped = text.pregap_in_file ? text.pregap : 0;
        if (text.number != i + 1 || form == std::end(kTrackForms) || skipped > text.frames ||
            frame + text.frames > units) {
            return {Fault::kBadMetadata, header.meta_offset};
        }
        Track track;
        track.type = text.type;
        track.sector_bytes = form->sector_bytes;
        track.user_offset = form->user_offset;
        track.first_frame = static_cast<std::uint32_t>(frame + skipped);
        track.frames = text.frames - skipped;
        track.pregap_frames = skipped;
        tracks.push_back(track);
        // chdman pads every track to a multiple of four frames.
        frame += (std::uint64_t{text.frames} + 3) / 4 * 4;
    }
    return {};
}

// A cache slot moves kEmpty -> kBusy (the reading thread fills it) or kClaimed (a worker of the
// pool fills it) -> kReady or kFailed. A slot is picked for reuse only among kEmpty, kReady and
// kFailed ones, never the one the reading thread reads from, so its filler owns it alone. A failed
// hunk stays failed while it is in the cache: every sector read from it fails at once.
struct Image::Slot {
    SlotState state = kEmpty;
    std::uint16_t number = 0;  // in cache_, from 1
    std::uint32_t hunk = 0;
    std::uint32_t next = UINT32_MAX;  // the hunk read next from it, as far as known
    std::uint64_t used = 0;
    // Made when first filled, and left uninitialised: a hunk is written whole before it is read.
    std::unique_ptr<std::uint8_t[]> bytes;
};

// The decoding threads of the process, shared by every image read ahead at once (vmxart reads
// many): each thread takes the next hunk of the stream with the most frames left to read, so
// that the longest stream, which decides when the run ends, is never starved by the short ones.
// One lock guards the pool and the cache and read-ahead state of every image in it.
struct Image::Pool {
    std::mutex mutex;
    std::condition_variable work;
    std::vector<std::thread> threads;
    std::vector<Image*> streams;
    // Waking a thread costs the waker a system call: one is woken for a few hunks, and each
    // thread woken wakes the next while hunks remain.
    unsigned idle = 0;    // threads waiting for a hunk
    unsigned waking = 0;  // of them, woken and not yet running
    unsigned users = 0;   // images in streams or joining
    std::uint64_t round = 0;
    bool stop = false;

    // The pool with at least threads threads (fewer when the system gives no more), or nullptr.
    static Pool* join(unsigned threads);
    // The last image to leave stops and joins the threads.
    static void leave();
    void run();
    // The hunk some image's read-ahead needs next, claimed: the image with the most frames left
    // first. False when no image has one.
    bool take(Image*& image, Slot*& slot);
};

namespace {
std::mutex pool_registry;

// The pool's lock is held for a moment at a time by many threads: one that finds it taken tries
// again for about as long before it sleeps, since sleeping and being woken costs both threads a
// system call and the sleeper tens of microseconds.
constexpr int kSpins = 200;

void acquire(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < kSpins; ++i) {
        if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}
// guards the_pool and its users and threads
Image::Pool* the_pool = nullptr;
}  // namespace

Image::Pool* Image::Pool::join(unsigned threads) {
    std::lock_guard<std::mutex> registry(pool_registry);
    if (the_pool == nullptr) the_pool = new Pool;
    Pool& pool = *the_pool;
    ++pool.users;
    try {
        while (pool.threads.size() < threads) pool.threads.emplace_back([&pool] { pool.run(); });
    } catch (const std::system_error&) {
        // The threads that started do the work.
    }
    if (!pool.threads.empty()) return &pool;
    --pool.users;
    if (pool.users == 0) {
        delete the_pool;
        the_pool = nullptr;
    }
    return nullptr;
}

void Image::Pool::leave() {
    std::lock_guard<std::mutex> registry(pool_registry);
    Pool& pool = *the_pool;
    if (--pool.users > 0) return;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stop = true;
    }
    pool.work.notify_all();
    for (std::thread& thread : pool.threads) thread.join();
    delete the_pool;
    the_pool = nullptr;
}

bool Image::Pool::take(Image*& image, Slot*& slot) {
    // Few images stream at once: the order is found anew for every hunk. An image whose
    // slots are all in use is passed over in this round.
    ++round;
    for (;;) {
        Image* best = nullptr;
        for (Image* candidate : streams) {
            if (!candidate->has_ahead() || candidate->passed_ == round) continue;
            if (best == nullptr || candidate->frames_left() > best->frames_left()) best = candidate;
        }
        if (best == nullptr) return false;
        if ((slot = best->claim_ahead()) != nullptr) {
            image = best;
            return true;
        }
        best->passed_ = round;
    }
}

void Image::Pool::run() try {
    Decoders decoders;
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    acquire(lock);
    for (;;) {
        Image* image = nullptr;
        Slot* slot = nullptr;
        while (!stop && !take(image, slot)) {
            ++idle;
            work.wait(lock);
            --idle;
            if (waking > 0) --waking;
        }
        if (stop) return;
        if (idle > waking &&
            std::any_of(streams.begin(), streams.end(), [](Image* i) { return i->has_ahead(); })) {
            ++waking;
            work.notify_one();
        }
        ++image->busy_;
        lock.unlock();
        const SlotState done = image->fill(*slot, decoders);
        acquire(lock);
        slot->state = done;
        if (done == kEmpty) slot->used = 0;
        --image->busy_;
        // The image may be gone once the lock is let go: it is told while the lock is held.
        if (image->reader_waits_ || image->closing_) image->decoded_.notify_all();
    }
} catch (...) {
    // No decoders for this thread: it takes no hunk, the others and the reading threads do.
}

Image::Image(ReadAt read, unsigned workers, std::shared_ptr<const Parsed> parsed)
    : read_(std::move(read)), parsed_(std::move(parsed)), workers_(workers) {
    make_cache();
}

Image::~Image() {
    kept_bytes -= kept_slots_ * parsed_->header.hunk_bytes;
    if (pool_ == nullptr) return;
    {
        std::unique_lock<std::mutex> lock(pool_->mutex);
        pool_->streams.erase(std::find(pool_->streams.begin(), pool_->streams.end(), this));
        closing_ = true;
        while (busy_ > 0) decoded_.wait(lock);
    }
    Pool::leave();
}

namespace {

// The hunk whose data position index of the map reads: itself, or the one a copy names.
std::uint32_t source_in(const std::vector<MapEntry>& map, std::uint32_t index) {
    const MapEntry& entry = map[index];
    return entry.kind == MapEntry::kCopy ? static_cast<std::uint32_t>(entry.offset) : index;
}

// By position in the map: where the data of that hunk is read next, when copies read it again;
// empty for a map without copies.
std::vector<std::uint32_t> next_uses(const std::vector<MapEntry>& map) {
    const auto copies = std::count_if(map.begin(), map.end(),
                                      [](const MapEntry& e) { return e.kind == MapEntry::kCopy; });
    if (copies == 0) return {};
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
    std::lock_guard<std::mutex> lock(read_mutex_);
    return read_exact(read_, offset, dst, n);
}

bool Image::fetch(std::uint32_t index, std::vector<std::uint8_t>& compressed) {
    const MapEntry& entry = parsed_->map[index];
    // The writer stores a hunk that does not compress as it is: a longer length is damage.
    if (entry.length > parsed_->header.hunk_bytes) return false;
    compressed.resize(entry.length);
    return read_file(entry.offset, compressed.data(), compressed.size());
}

bool Image::decode(std::uint32_t index, Slot& slot, Decoders& decoders) const {
    const MapEntry& entry = parsed_->map[index];
    const std::size_t codec = entry.kind;
    const std::span<std::uint8_t> out(slot.bytes.get(), parsed_->header.hunk_bytes);
    return codec <= MapEntry::kCodec3 && parsed_->has_codec[codec] &&
           decoders.decode(parsed_->codecs[codec], decoders.input(), out) &&
           (!entry.checked || crc16(out) == entry.crc);
}

bool Image::load(std::uint32_t index, Slot& slot, Decoders& decoders) {
    const MapEntry& entry = parsed_->map[index];
    if (slot.bytes == nullptr) slot.bytes.reset(new std::uint8_t[parsed_->header.hunk_bytes]);
    const std::span<std::uint8_t> out(slot.bytes.get(), parsed_->header.hunk_bytes);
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
            return fetch(index, decoders.input()) && decode(index, slot, decoders);
    }
}

Image::SlotState Image::fill(Slot& slot, Decoders& decoders) {
    try {
        return load(slot.hunk, slot, decoders) ? kReady : kFailed;
    } catch (...) {
        // No memory to decode it in: forgotten, so that it is tried again when asked for.
        return kEmpty;
    }
}

Image::Slot* Image::find(std::uint32_t index) {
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

Image::Slot* Image::victim(bool keep_ahead) {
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

Image::Slot* Image::claim_ahead() {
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

bool Image::start_workers() {
    if (workers_ == 0) return false;
    Pool* pool = Pool::join(workers_);
    if (pool == nullptr) {
        workers_ = 0;
        return false;
    }
    std::lock_guard<std::mutex> lock(pool->mutex);
    // This image's share of the read-ahead of the process, as twice as many slots.
    const std::size_t share = kReadAheadBytes / (pool->streams.size() + 1);
    const std::size_t slots =
        std::clamp<std::size_t>(2 * share / parsed_->header.hunk_bytes, cache_.size(), kMaxSlots);
    while (cache_.size() < slots && add_slot()) {
    }
    ahead_ = static_cast<std::uint32_t>(cache_.size() / 2 - 1);
    pool->streams.push_back(this);
    pool_ = pool;
    return true;
}

// The window ahead of a stream at hunk from: the workers fill it, the lock held.
void Image::read_ahead(std::uint32_t from) {
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        {parsed_->map.size(), std::uint64_t{from} + 1 + ahead_, ahead_end_}));
    if (ahead_until_ < from || ahead_until_ >= end) ahead_until_ = from;
    from_ = from;
    ahead_limit_ = std::max(end, from + 1);
    Pool& pool = *pool_;
    // A thread is woken for a few hunks at once, or at once when nothing is ready ahead.
    const std::uint32_t open = ahead_limit_ - 1 - ahead_until_;
    if (open > 0 && pool.idle > pool.waking && (open >= kWakeHunks || ahead_until_ <= from + 1)) {
        ++pool.waking;
        pool.work.notify_one();
    }
}

std::unique_lock<std::mutex> Image::lock_pool() {
    if (pool_ == nullptr) return {};
    std::unique_lock<std::mutex> lock(pool_->mutex, std::defer_lock);
    acquire(lock);
    return lock;
}

const std::uint8_t* Image::hunk(std::uint32_t wanted, bool streaming) {
    if (wanted >= parsed_->map.size()) return nullptr;
    const std::uint32_t index = source_of(wanted);
    if (current_ != nullptr && current_->hunk == index) return current_->bytes.get();
    if (streaming && pool_ == nullptr && workers_ != 0) start_workers();
    std::unique_lock<std::mutex> lock = lock_pool();
    current_ = nullptr;
    Slot* slot = find(index);
    // A worker has it in hand: it is done sooner than this thread could start it again, and
    // meanwhile this thread fills the next hunk of the window as a worker would.
    while (slot != nullptr && slot->state == kClaimed) {
        if (Slot* next = claim_ahead(); next != nullptr) {
            fill_here(lock, *next);
        } else {
            reader_waits_ = true;
            decoded_.wait(lock);
            reader_waits_ = false;
        }
        slot = find(index);
    }
    if (slot == nullptr) {
        // Every slot may be in the workers' hands after a few jumps; one of them finishes.
        while ((slot = victim(false)) == nullptr) {
            reader_waits_ = true;
            decoded_.wait(lock);
            reader_waits_ = false;
        }
        slot->state = kBusy;
        assign(*slot, index, wanted);
    }
    slot->used = ++clock_;
    slot->next = next_use(wanted);
    // The workers go on with the next hunks while this one is read here.
    if (streaming && pool_ != nullptr) read_ahead(wanted);
    if (slot->state == kBusy) {
        if (lock.owns_lock()) lock.unlock();
        const SlotState done = fill(*slot, decoders_);
        if (pool_ != nullptr) acquire(lock);
        slot->state = done;
        if (done == kEmpty) slot->used = 0;
    }
    if (slot->state != kReady) return nullptr;
    current_ = slot;
    return slot->bytes.get();
}

void Image::fill_here(std::unique_lock<std::mutex>& lock, Slot& slot) {
    ++busy_;
    lock.unlock();
    const SlotState done = fill(slot, decoders_);
    acquire(lock);
    slot.state = done;
    if (done == kEmpty) slot.used = 0;
    --busy_;
}

void Image::finish_read_ahead() {
    if (pool_ == nullptr) return;
    std::unique_lock<std::mutex> lock = lock_pool();
    while (Slot* next = claim_ahead()) fill_here(lock, *next);
    while (busy_ > 0) {
        reader_waits_ = true;
        decoded_.wait(lock);
        reader_waits_ = false;
    }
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
    std::unique_lock<std::mutex> lock = lock_pool();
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
