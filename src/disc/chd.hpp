// CHD disc images (MAME's Compressed Hunks of Data), version 5 as chdman writes it, read-only.
// The file comes in through a read-at-offset callback; the header, the hunk map and the CD track
// metadata are checked when it is opened, each hunk when it is first read (its CRC included).
// A hunk that cannot be read makes its frames unreadable, nothing more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disc/chd_codecs.hpp"

namespace disc::chd {

// Up to n bytes at offset into dst: the count read (short only at the end), or -1.
using ReadAt = std::function<std::int64_t(std::uint64_t offset, std::uint8_t* dst, std::size_t n)>;

enum class Fault : std::uint8_t {
    kNone,
    kNotChd,          // no "MComprHD" at the start
    kOldVersion,      // version 3 or 4 (`chdman copy` makes a version 5 file)
    kUnknownVersion,  // another version
    kNeedsParent,     // the file holds only the differences to a parent CHD
    kBadHeader,       // sizes that no CD image has, or a field out of the file
    kTruncated,       // the file ends before its map, metadata or hunks (`where`: the size needed)
    kUnknownCodec,    // a codec this reader does not know (`where`: its FourCC)
    kBadMap,          // the hunk map cannot be decoded, or points out of the file
    kMapCrc,          // the decoded map does not match its CRC
    kBadMetadata,     // the metadata list is damaged, or its tracks make no sense
    kNoTracks,        // no CD track metadata: not a CD image
    kNoDataTrack,     // only audio tracks
    kReadError,       // the file could not be read
};

struct Reason {
    Fault fault = Fault::kNone;
    std::uint64_t where = 0;  // the byte offset in the file where the fault was found; for
                              // kUnknownCodec the codec's FourCC
};

// A track as the CD metadata gives it.
struct Track {
    std::string type;  // MODE1, MODE1_RAW, MODE2_RAW, AUDIO, ...
    std::uint32_t sector_bytes = 0;
    std::uint32_t user_offset = 0;  // where a data sector's 2048 user bytes start in it
    std::uint32_t first_frame = 0;  // in the file's frames, of the track's sector 0
    std::uint32_t frames = 0;
    std::uint32_t pregap_frames = 0;  // stored in front of first_frame (a PGTYPE of V...)
    bool audio() const { return type == "AUDIO"; }
};

struct Header {
    std::uint32_t version = 0;
    std::uint32_t compressors[4] = {};
    std::uint64_t logical_bytes = 0;
    std::uint64_t map_offset = 0;
    std::uint64_t meta_offset = 0;
    std::uint32_t hunk_bytes = 0;
    std::uint32_t unit_bytes = 0;
    std::uint32_t hunk_count = 0;
};

inline constexpr std::size_t kHeaderBytes = 124;
// The bounds of this reader: a CD of any length in frames, hunks of a sensible size.
inline constexpr std::uint64_t kMaxUnits = std::uint64_t{1} << 21;
inline constexpr std::uint32_t kMaxHunkBytes = 1 << 20;

// The header's fields, or why the bytes are no CHD this reader takes.
Reason parse_header(const std::uint8_t (&bytes)[kHeaderBytes], std::uint64_t file_size,
                    Header& header);

// One entry of the hunk map, after the compressed map's shorthands are expanded.
struct MapEntry {
    enum Kind : std::uint8_t { kCodec0, kCodec1, kCodec2, kCodec3, kStored, kCopy, kParent, kZero };
    Kind kind = kZero;
    std::uint16_t crc = 0;
    bool checked = false;      // the CRC applies (not in uncompressed files)
    std::uint32_t length = 0;  // compressed bytes
    std::uint64_t offset = 0;  // in the file; for a copy, the hunk copied
};

// The map, compressed (every file with codecs) or one 32-bit offset per hunk.
Reason parse_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                 std::vector<MapEntry>& map);

// The tracks of the CHT2 or CHTR entries, laid out as chdman pads them (each to a multiple of
// four frames).
Reason parse_tracks(const Header& header, const ReadAt& read, std::uint64_t file_size,
                    std::vector<Track>& tracks);

// The bytes of decompressed hunks that copies read again, kept for the whole process beyond each
// image's cache; 0 gives the default, 6 MiB.
void set_kept_bytes(std::size_t bytes);

class Image {
  public:
    // Opens the file; nullptr with the reason when it cannot be read as a CD image. With workers,
    // a sequential read has the next hunks decompressed ahead by the decoding threads of the
    // process, shared by every image that streams at once, at least that many of them (read is
    // then called from those threads too, one call at a time).
    static std::unique_ptr<Image> open(ReadAt read, std::uint64_t file_size, Reason& reason,
                                       unsigned workers = 0);
    // Another reader of the same file, through read (the file opened again), with an empty
    // cache of its own: what open parsed is copied, not read again.
    std::unique_ptr<Image> another(ReadAt read) const;
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    const Header& header() const { return parsed_->header; }
    const std::vector<Track>& tracks() const { return parsed_->tracks; }
    // The first track that is not audio.
    const Track& data_track() const { return parsed_->tracks[parsed_->data_track]; }

    // count frames of unit_bytes from frame into dst; false when one of them cannot be read.
    bool read_frames(std::uint64_t frame, std::uint8_t* dst, std::uint32_t count);
    // The 2048 user bytes of count sectors of the data track; false as read_frames.
    bool read_sectors(std::uint32_t lsn, std::uint8_t* dst, std::uint32_t count);
    // No hunk after the one of the data track's sector end - 1 is read ahead (the file being read
    // ends there); sectors past it still read when asked for.
    void reads_end_at(std::uint32_t end);
    // Decompresses the rest of the window ahead of a stream on this thread and waits for the
    // workers' hunks: when it returns, the read-ahead in hand is done.
    void finish_read_ahead();

  private:
    struct Slot;
    struct Parsed;
    enum SlotState : std::uint8_t { kEmpty, kBusy, kClaimed, kReady, kFailed };

  public:
    // The decoding threads of the process (chd.cpp).
    struct Pool;

  private:
    Image(ReadAt read, unsigned workers, std::shared_ptr<const Parsed> parsed);
    std::uint32_t source_of(std::uint32_t index) const;
    // read_, one call at a time, from any thread.
    bool read_file(std::uint64_t offset, std::uint8_t* dst, std::size_t n);
    // The compressed bytes of a codec hunk into compressed.
    bool fetch(std::uint32_t index, std::vector<std::uint8_t>& compressed);
    // Decompresses the decoders' input into slot.bytes and checks the CRC: any thread, own
    // decoders.
    bool decode(std::uint32_t index, Slot& slot, Decoders& decoders) const;
    bool load(std::uint32_t index, Slot& slot, Decoders& decoders);
    // The state slot ends in once slot.hunk is loaded into it: kReady, kFailed, or kEmpty when
    // there was no memory for it.
    SlotState fill(Slot& slot, Decoders& decoders);
    Slot* find(std::uint32_t index);
    // slot now holds hunk index, read next at position.
    void assign(Slot& slot, std::uint32_t index, std::uint32_t position);
    // Where the hunk read at position is read again, when copies read it again.
    std::uint32_t next_use(std::uint32_t position) const;
    // The slots of a new reader, and what the hunk size gives.
    void make_cache();
    bool add_slot();
    // One more slot for a hunk read again later, within the process's budget.
    bool keep_hunk();
    // The slot to reuse among those nobody fills or reads: an empty one, else the least recently
    // used of those not read again, else the one read again furthest ahead; with keep_ahead, none
    // that holds a hunk of the window ahead of the stream. A new slot instead while the
    // process's budget for hunks read again allows.
    Slot* victim(bool keep_ahead);
    // The pool's side, its lock held: whether the window ahead has hunks not yet taken, how far
    // the stream has to go, and the next hunk of the window claimed for a worker.
    bool has_ahead() const;
    std::uint64_t frames_left() const;
    Slot* claim_ahead();
    // The decompressed hunk, checked against its CRC; nullptr when it cannot be read. Valid until
    // the next call. streaming: the read goes on in order, so the next hunks are read ahead.
    const std::uint8_t* hunk(std::uint32_t index, bool streaming);
    // The frame's bytes in its hunk, as hunk().
    const std::uint8_t* frame_at(std::uint64_t frame);
    // Moves the window ahead of the stream to the hunk after from (the pool's lock held).
    void read_ahead(std::uint32_t from);
    bool start_workers();
    // A hunk claimed for the read-ahead filled on this thread, the lock let go meanwhile.
    void fill_here(std::unique_lock<std::mutex>& lock, Slot& slot);
    // The pool's lock, or none before the image joined it.
    std::unique_lock<std::mutex> lock_pool();

    ReadAt read_;
    std::mutex read_mutex_;
    // What open reads of the file, the same for every reader of it: another() shares it.
    struct Parsed {
        Header header;
        std::vector<MapEntry> map;
        std::vector<Track> tracks;
        std::size_t data_track = 0;
        Codec codecs[4] = {};
        bool has_codec[4] = {};
        std::vector<std::uint32_t> next_use;  // by hunk: the next one copying the same data
    };
    std::shared_ptr<const Parsed> parsed_;
    Decoders decoders_;
    // The last hunks decompressed and the next ones being decompressed, so that a reader going
    // back and forth inside a few hunks decompresses each once and one going forward finds the
    // next hunk ready.
    std::vector<std::unique_ptr<Slot>> cache_;
    std::vector<std::uint16_t> slot_of_;  // by hunk: its slot's number, 0 for none
    std::size_t kept_slots_ = 0;          // slots beyond the cache, for hunks read again
    std::uint64_t clock_ = 0;
    Slot* current_ = nullptr;  // the hunk returned last
    std::uint32_t frames_per_hunk_ = 1;
    std::uint64_t frame_count_ = 0;          // in whole hunks
    std::uint64_t next_frame_ = UINT64_MAX;  // the frame after the one read last
    std::uint32_t run_ = 0;                  // frames read in order up to it
    // The window ahead of a stream: the hunks after from_ and before ahead_limit_, those up to
    // ahead_until_ taken by a worker or ready.
    std::uint32_t from_ = 0;
    std::uint32_t ahead_until_ = 0;
    std::uint32_t ahead_limit_ = 0;
    std::uint32_t ahead_ = 0;               // how far ahead of a sequential read
    std::uint32_t ahead_end_ = UINT32_MAX;  // no hunk from this one on is read ahead
    unsigned workers_ = 0;
    Pool* pool_ = nullptr;             // once the image streams
    std::condition_variable decoded_;  // a worker finished one of this image's hunks
    unsigned busy_ = 0;                // workers filling its slots
    bool reader_waits_ = false;
    bool closing_ = false;
    std::uint64_t passed_ = 0;  // the pool's round in which no slot was free
};

}  // namespace disc::chd
