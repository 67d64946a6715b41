// CHD disc images (MAME's Compressed Hunks of Data), version 5 as chdman writes it, read-only.
// The file comes in through a read-at-offset callback; the header, the hunk map and the CD track
// metadata (chd_format.hpp) are checked when it is opened, each hunk when it is first read (its
// CRC included). A hunk that cannot be read makes its frames unreadable, nothing more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disc/chd_codecs.hpp"
#include "disc/chd_format.hpp"
#include "disc/chd_pool.hpp"
#include "disc/locking.hpp"

namespace disc::chd {

// Up to n bytes at offset into dst: the count read (short only at the end), or -1.
using ReadAt = std::function<std::int64_t(std::uint64_t offset, std::uint8_t* dst, std::size_t n)>;

// The map, compressed (every file with codecs) or one 32-bit offset per hunk, read through read.
Reason parse_map(const Header& header, const ReadAt& read, std::uint64_t file_size,
                 std::vector<MapEntry>& map);

// The tracks of the CHT2 or CHTR entries, read through read and laid out as chdman pads them
// (each to a multiple of four frames).
Reason parse_tracks(const Header& header, const ReadAt& read, std::uint64_t file_size,
                    std::vector<Track>& tracks);

// The bytes of decompressed hunks that copies read again, kept for the whole process beyond each
// image's cache; 0 gives the default, 6 MiB.
void set_kept_bytes(std::size_t bytes);

class Image final : private Stream {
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
    ~Image() override;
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

    // The bytes its tables by hunk take: the map and what was worked out from it (shared with the
    // readers another() makes) and its own table of cached hunks.
    std::size_t table_bytes() const;

    // A hook for tests only, which count the file's reads: decompresses the rest of the window
    // ahead of a stream on this thread and waits for the workers' hunks, so that when it
    // returns, the read-ahead in hand is done.
    void finish_read_ahead_for_tests();

  private:
    struct Parsed;
    enum SlotState : std::uint8_t { kEmpty, kBusy, kClaimed, kReady, kFailed };
    friend struct Slot;

    Image(ReadAt read, unsigned workers, std::shared_ptr<const Parsed> parsed);
    std::uint32_t source_of(std::uint32_t index) const;
    // read_, one call at a time, from any thread.
    bool read_file(std::uint64_t offset, std::uint8_t* dst, std::size_t n);
    // The compressed bytes of a codec hunk into compressed.
    bool fetch(std::uint32_t index, std::vector<std::uint8_t>& compressed);
    // Decompresses the decoders' input into bytes and checks the CRC: any thread, own decoders.
    bool decode(std::uint32_t index, std::uint8_t* bytes, Decoders& decoders) const;
    bool load(std::uint32_t index, std::unique_ptr<std::uint8_t[]>& bytes, Decoders& decoders);
    // The state a slot ends in once hunk index is loaded into its bytes: kReady, kFailed, or
    // kEmpty when there was no memory for it. Called without the lock by the slot's one filler.
    SlotState fill(std::uint32_t index, std::unique_ptr<std::uint8_t[]>& bytes, Decoders& decoders);
    Slot* find(std::uint32_t index) REQUIRES(pool_mutex);
    // slot now holds hunk index, read next at position.
    void assign(Slot& slot, std::uint32_t index, std::uint32_t position) REQUIRES(pool_mutex);
    // Where the hunk read at position is read again, when copies read it again.
    std::uint32_t next_use(std::uint32_t position) const;
    // The slots of a new reader, and what the hunk size gives.
    void make_cache() REQUIRES(pool_mutex);
    bool add_slot() REQUIRES(pool_mutex);
    // One more slot for a hunk read again later, within the process's budget.
    bool keep_hunk() REQUIRES(pool_mutex);
    // The slot to reuse among those nobody fills or reads: an empty one, else the least recently
    // used of those not read again, else the one read again furthest ahead; with keep_ahead, none
    // that holds a hunk of the window ahead of the stream. A new slot instead while the
    // process's budget for hunks read again allows.
    Slot* victim(bool keep_ahead) REQUIRES(pool_mutex);
    // The pool's side (Stream).
    bool has_ahead() const override REQUIRES(pool_mutex);
    std::uint64_t frames_left() const override REQUIRES(pool_mutex);
    Slot* claim_ahead() override REQUIRES(pool_mutex);
    void fill_claimed(Slot& slot, Decoders& decoders) override REQUIRES(pool_mutex);
    // The decompressed hunk, checked against its CRC; nullptr when it cannot be read. Valid until
    // the next call. streaming: the read goes on in order, so the next hunks are read ahead.
    const std::uint8_t* hunk(std::uint32_t index, bool streaming);
    // The frame's bytes in its hunk, as hunk().
    const std::uint8_t* frame_at(std::uint64_t frame);
    // Moves the window ahead of the stream to the hunk after from.
    void read_ahead(std::uint32_t from) REQUIRES(pool_mutex);
    bool start_workers();
    // The slots and the window ahead for a share of the read-ahead among streams streams.
    void fit_share(std::size_t streams) REQUIRES(pool_mutex);
    // Waits for one of the workers' hunks of this image.
    void wait_for_worker(PoolLock& lock) REQUIRES(pool_mutex);

    Mutex read_mutex_;
    ReadAt read_ GUARDED_BY(read_mutex_);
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
    // The reading thread's own: its decoders, where its reads have got to, and the pool it
    // joined, which it alone sets.
    Decoders decoders_;
    std::uint32_t frames_per_hunk_ = 1;
    std::uint64_t frame_count_ = 0;          // in whole hunks
    std::uint64_t next_frame_ = UINT64_MAX;  // the frame after the one read last
    std::uint32_t run_ = 0;                  // frames read in order up to it
    unsigned workers_ = 0;
    Pool* pool_ = nullptr;  // once the image streams
    // The hunk returned last, for the next frames of it without the lock: the reading thread's
    // copy of current_, whose slot no other thread reuses.
    std::uint32_t current_hunk_ = 0;
    const std::uint8_t* current_bytes_ = nullptr;

    // The last hunks decompressed and the next ones being decompressed, so that a reader going
    // back and forth inside a few hunks decompresses each once and one going forward finds the
    // next hunk ready.
    std::vector<std::unique_ptr<Slot>> cache_ GUARDED_BY(pool_mutex);
    std::vector<std::uint16_t> slot_of_ GUARDED_BY(pool_mutex);  // by hunk: its slot, 0 for none
    std::size_t kept_slots_ GUARDED_BY(pool_mutex) = 0;  // slots beyond the cache, hunks read again
    std::uint64_t clock_ GUARDED_BY(pool_mutex) = 0;
    Slot* current_ GUARDED_BY(pool_mutex) = nullptr;  // the hunk returned last
    // The window ahead of a stream: the hunks after from_ and before ahead_limit_, those up to
    // ahead_until_ taken by a worker or ready.
    std::uint32_t from_ GUARDED_BY(pool_mutex) = 0;
    std::uint32_t ahead_until_ GUARDED_BY(pool_mutex) = 0;
    std::uint32_t ahead_limit_ GUARDED_BY(pool_mutex) = 0;
    std::uint32_t ahead_ GUARDED_BY(pool_mutex) = 0;        // how far ahead of a sequential read
    std::size_t share_streams_ GUARDED_BY(pool_mutex) = 0;  // the streams ahead_ is sized for
    std::uint32_t ahead_end_ GUARDED_BY(pool_mutex) = UINT32_MAX;  // none read ahead from here
    std::condition_variable decoded_;           // a worker finished one of this image's hunks
    unsigned busy_ GUARDED_BY(pool_mutex) = 0;  // workers filling its slots
    bool reader_waits_ GUARDED_BY(pool_mutex) = false;
    bool closing_ GUARDED_BY(pool_mutex) = false;
};

}  // namespace disc::chd
