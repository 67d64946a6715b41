/*
 * Reads a disc image once on the calling thread and hands its frames on in numbered chunks through
 * a ring of reusable slots. Three threads hash each track with MD5, SHA-1 and CRC-32, while one or
 * more checker threads share out the chunks and judge the data frames. A slot is filled again
 * after all these threads have released it, so a slow one holds back the reader. At the end the
 * ring is closed, the threads are joined, and their counts and faults are merged with the reader's
 * own.
 */
#include "vmxart/verify/frame_scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "host/bytes.hpp"

namespace vmx::art {

namespace {

namespace cd = disc::cd;

// Frames read at once: large reads for the file, small enough that the pieces in flight stay
// within a few tens of megabytes.
constexpr std::uint32_t kChunkFrames = 448;

// A piece of one track. frames and skip keep their full size of kChunkFrames between uses, so
// count says how many of their entries hold data now.
struct Chunk {
    std::vector<std::uint8_t> frames;  // 2352-byte frames
    std::vector<std::uint8_t> skip;    // per frame: 1 when it could not be read
    std::uint32_t count = 0;
    std::int32_t first_lba = 0;
    std::size_t track = 0;
    bool check = false;             // the frames are as stored, with their own checks
    std::uint64_t file_offset = 0;  // of the first frame in the image file
    std::uint32_t stride = 0;       // bytes a frame takes there
};

// Pieces read once and handed to every consumer in order; a slot is filled again once each has
// passed it.
class Ring {
  public:
    Ring(std::size_t slots, std::size_t consumers)
        : chunks_(slots), seq_(slots, kEmpty), pending_(slots, 0), consumers_(consumers) {}

    // Waits until each consumer has released the slot's earlier chunk, then gives the slot to the
    // producer, which fills it without the lock. With 14 slots, chunk 14 goes to slot 0 and waits
    // for chunk 0 to be released.
    Chunk& acquire(std::uint64_t seq) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t slot = seq % chunks_.size();
        freed_.wait(lock, [&] { return pending_[slot] == 0; });
        seq_[slot] = kEmpty;
        return chunks_[slot];
    }
    // The number and the count are set under the lock after the frames are written, so a consumer
    // that finds seq in the slot also sees the finished frames.
    void publish(std::uint64_t seq) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::size_t slot = seq % chunks_.size();
            seq_[slot] = seq;
            pending_[slot] = consumers_;
        }
        filled_.notify_all();
    }
    // total is the number of chunks published. Without this call a consumer that has passed the
    // last chunk would wait for ever, so it is due on the error path too.
    void close(std::uint64_t total) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            total_ = total;
        }
        filled_.notify_all();
    }
    // The chunk seq, or nullptr once the producer has closed before it.
    const Chunk* next(std::uint64_t seq) {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t slot = seq % chunks_.size();
        filled_.wait(lock, [&] { return seq_[slot] == seq || seq >= total_; });
        // The slot is looked at before total_, so chunks published ahead of close() are still
        // handed out. The pointer holds until this consumer calls release().
        return seq_[slot] == seq ? &chunks_[slot] : nullptr;
    }
    // Due once from each consumer for each chunk, whether it used the chunk or not; a missed call
    // would stall the producer at this slot.
    void release(std::uint64_t seq) {
        bool freed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            freed = --pending_[seq % chunks_.size()] == 0;
        }
        // Only the producer waits on freed_, so waking one thread is enough.
        if (freed) freed_.notify_one();
    }

  private:
    static constexpr std::uint64_t kEmpty = UINT64_MAX;
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable freed_;
    std::vector<Chunk> chunks_;
    std::vector<std::uint64_t> seq_;
    std::vector<std::size_t> pending_;
    std::size_t consumers_;
    std::uint64_t total_ = UINT64_MAX;
};

// What the checks of one frame found; nothing when they all hold. unchecked: it carries none.
std::optional<SectorFault::What> judge(cd::ConstFrame frame, std::int32_t lba, bool& unchecked,
                                       std::int64_t& other) {
    // The tests run in a fixed order and the first that fails names the fault: a frame with both
    // EDC and parity wrong counts as kEdc, and kParity means the EDC was not found wrong.
    const cd::FrameCheck check = cd::check_frame(frame, lba);
    using What = SectorFault::What;
    if (!check.sync) {
        if (std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; }))
            return What::kZeroed;
        return What::kNoSync;
    }
    if (!check.address) {
        const std::optional<std::int32_t> named = cd::frame_lba(frame);
        other = named ? *named : -1;
        return What::kAddress;
    }
    if (check.kind == cd::Kind::kUnknown) return What::kMode;
    if (!check.subheader) return What::kSubheader;
    if (check.edc == cd::Verdict::kWrong) return What::kEdc;
    if (check.parity == cd::Verdict::kWrong) return What::kParity;
    if (!check.zeros) return What::kZeros;
    unchecked = check.edc == cd::Verdict::kUnchecked || check.edc == cd::Verdict::kNone;
    return std::nullopt;
}

struct Checker {
    std::vector<SectorFault> faults;
    std::uint64_t sound = 0;
    std::uint64_t unchecked = 0;
    std::uint64_t not_data = 0;
};

// Whether a frame outside the file system's sectors is a data frame to check: only with a sync.
bool has_sync(const std::uint8_t* frame) {
    return std::equal(cd::kSync.begin(), cd::kSync.end(), frame);
}

void check_chunk(const Chunk& chunk, std::uint32_t volume_sectors, Checker& out) {
    for (std::uint32_t i = 0; i < chunk.count; ++i) {
        // The producer has already reported this frame as unreadable; its zeroed bytes would
        // otherwise give a second fault.
        if (chunk.skip[i] != 0) continue;
        const std::uint8_t* f = chunk.frames.data() + std::size_t{i} * cd::kFrameBytes;
        const std::int32_t lba = chunk.first_lba + static_cast<std::int32_t>(i);
        // Sectors below 0 are pregap, and those from volume_sectors on lie past the file system:
        // with 1000 sectors, 999 is inside and 1000 outside. A size of 0 sets no upper bound.
        const bool outside =
            lba < 0 || (volume_sectors != 0 && static_cast<std::uint32_t>(lba) >= volume_sectors);
        if (outside && !has_sync(f)) {
            ++out.not_data;
            continue;
        }
        bool unchecked = false;
        std::int64_t other = -1;
        const std::optional<SectorFault::What> what =
            judge(cd::ConstFrame(f, cd::kFrameBytes), lba, unchecked, other);
        if (!what) {
            ++(unchecked ? out.unchecked : out.sound);
            continue;
        }
        // The place in the file follows from the chunk's: a start of 1053696 and a stride of 2352
        // put frame 2 at 1058400. CHD chunks have both at 0, so their faults carry offset 0.
        out.faults.push_back(
            {lba, chunk.track, *what, other, chunk.file_offset + std::uint64_t{i} * chunk.stride});
    }
}

// The 2352-byte frame of a stored one: a 2448-byte frame without its subchannel, a 2336-byte
// one with the sync and header of its place, 2048 bytes of user data as the Mode 1 frame that
// they fix completely.
void to_frame(const std::uint8_t* stored, std::uint32_t size, std::int32_t lba, std::uint8_t* out) {
    cd::Frame frame(out, cd::kFrameBytes);
    switch (size) {
        case cd::kFrameBytes:
        case cd::kSubchannelFrameBytes:
            std::memcpy(out, stored, cd::kFrameBytes);
            return;
        case cd::kMode2FrameBytes: {
            std::memcpy(out, cd::kSync.data(), cd::kSync.size());
            const auto address = cd::address_of(lba);
            if (address) std::memcpy(out + cd::kAddressOffset, address->data(), 3);
            out[cd::kModeOffset] = 2;
            std::memcpy(out + cd::kMode2Offset, stored, cd::kMode2FrameBytes);
            return;
        }
        default:
            if (!cd::build_mode1(
                    frame, lba,
                    std::span<const std::uint8_t, cd::kUserBytes>(stored, cd::kUserBytes))) {
                // Slots are reused, so without this a frame that could not be built would show an
                // older chunk's bytes.
                std::memset(out, 0, cd::kFrameBytes);
            }
    }
}

class Scan {
  public:
    // A threads value of 0 still gives one checker. The three hash threads are consumers too:
    // threads of 4 gives 7 consumers and 14 slots, which at 1053696 bytes of frames each come to
    // about 15 MB.
    Scan(disc::RawImage& image, std::uint32_t volume_sectors, unsigned threads)
        : image_(image),
          volume_sectors_(volume_sectors),
          checkers_(std::max(1u, threads)),
          ring_(2 * checkers_.size() + 6, checkers_.size() + 3) {
        result_.tracks.resize(image.tracks.size());
        md5_.resize(image.tracks.size());
        sha1_.resize(image.tracks.size());
        crc_.resize(image.tracks.size());
    }

    ScanResult run() {
        std::vector<std::thread> threads;
        // A hash depends on the order of its bytes, so its chunks are not split over threads; the
        // three kinds of hash run side by side instead.
        threads.emplace_back([this] {
            consume([this](const Chunk& c) {
                md5_[c.track].update(c.frames.data(), std::size_t{c.count} * cd::kFrameBytes);
            });
        });
        threads.emplace_back([this] {
            consume([this](const Chunk& c) {
                sha1_[c.track].update(c.frames.data(), std::size_t{c.count} * cd::kFrameBytes);
            });
        });
        threads.emplace_back([this] {
            consume([this](const Chunk& c) {
                crc_[c.track] = digest::crc32(
                    std::span(c.frames.data(), std::size_t{c.count} * cd::kFrameBytes),
                    crc_[c.track]);
            });
        });
        for (std::size_t t = 0; t < checkers_.size(); ++t) {
            threads.emplace_back([this, t] {
                std::uint64_t seq = 0;
                while (const Chunk* c = ring_.next(seq)) {
                    // Checkers take the chunks in turn: of 4, checker 1 checks chunks 1, 5 and 9.
                    // It still releases the others, because a slot waits for each consumer.
                    if (seq % checkers_.size() == t && c->check)
                        check_chunk(*c, volume_sectors_, checkers_[t]);
                    ring_.release(seq++);
                }
            });
        }
        try {
            if (image_.chd) {
                produce_chd();
            } else {
                produce_file();
            }
        } catch (...) {
            // The threads must be ended before the exception goes on: they use this object, and
            // destroying a thread that is still joinable terminates the program.
            ring_.close(seq_);
            for (std::thread& t : threads) t.join();
            throw;
        }
        ring_.close(seq_);
        for (std::thread& t : threads) t.join();
        for (std::size_t i = 0; i < image_.tracks.size(); ++i) {
            TrackDigests& d = result_.tracks[i];
            d.md5 = digest::hex_of(md5_[i].finish());
            d.sha1 = digest::hex_of(sha1_[i].finish());
            d.crc = crc_[i];
        }
        for (Checker& c : checkers_) {
            result_.sound += c.sound;
            result_.unchecked += c.unchecked;
            result_.not_data += c.not_data;
            result_.faults.insert(result_.faults.end(), c.faults.begin(), c.faults.end());
        }
        result_.faults.insert(result_.faults.end(), producer_faults_.begin(),
                              producer_faults_.end());
        // Each checker saw scattered chunks, so the joined list is out of order: for one track
        // from sector 0 and 2 checkers, the first has sectors 0-447 and 896-1343, the second
        // 448-895.
        std::stable_sort(result_.faults.begin(), result_.faults.end(),
                         [](const SectorFault& a, const SectorFault& b) {
                             return a.track != b.track ? a.track < b.track : a.lba < b.lba;
                         });
        return std::move(result_);
    }

  private:
    // Takes the chunks in order from 0 until the ring is closed. work must not keep the chunk, as
    // its slot may be refilled after the release.
    void consume(const std::function<void(const Chunk&)>& work) {
        std::uint64_t seq = 0;
        while (const Chunk* c = ring_.next(seq)) {
            work(*c);
            ring_.release(seq++);
        }
    }

    // Claims the slot for chunk seq_ without advancing seq_, which the caller does on publishing.
    // Old frame bytes stay in the slot, so the caller must write all count frames and set
    // file_offset and stride; skip is cleared here.
    Chunk& begin_chunk(std::size_t track, std::int32_t lba, std::uint32_t count, bool check) {
        Chunk& c = ring_.acquire(seq_);
        c.frames.resize(std::size_t{kChunkFrames} * cd::kFrameBytes);
        c.skip.assign(kChunkFrames, 0);
        c.count = count;
        c.first_lba = lba;
        c.track = track;
        c.check = check;
        return c;
    }

    // Every track of the file in turn (a sheet may put several in one file); the first is the
    // data track whose file system says how long it must be.
    void produce_file() {
        for (std::size_t t = 0; t < image_.tracks.size(); ++t) produce_track(t);
    }

    void produce_track(std::size_t t) {
        const disc::RawTrack& track = image_.tracks[t];
        const std::uint32_t size = track.frame_size;
        // Audio carries no such checks, and the checks in frames built from user data are made by
        // to_frame(), so they would tell nothing about the image.
        const bool check = image_.kind == disc::RawImage::Kind::kFrames && !track.audio;
        std::vector<std::uint8_t> stored;
        for (std::uint32_t done = 0; done < track.frames;) {
            const std::uint32_t count = std::min(kChunkFrames, track.frames - done);
            const std::int32_t lba = track.first_lba + static_cast<std::int32_t>(done);
            Chunk& c = begin_chunk(t, lba, count, check);
            c.file_offset = track.start + std::uint64_t{done} * size;
            c.stride = size;
            const std::size_t bytes = std::size_t{count} * size;
            // Frames of 2352 bytes go straight into place; others through a buffer.
            std::uint8_t* into = c.frames.data();
            if (size != cd::kFrameBytes) {
                stored.resize(bytes);
                into = stored.data();
            }
            const std::int64_t got = image_.data->read_at(c.file_offset, into, bytes);
            // A short or failed read does not stop the scan. The rest of the piece is zeroed so
            // that bytes left from an older piece are neither hashed nor judged: if 1000000 of
            // 1053696 bytes arrive, the last 53696 are cleared, and a negative result clears them
            // all.
            if (got != static_cast<std::int64_t>(bytes)) {
                result_.read_error = true;
                if (got < static_cast<std::int64_t>(bytes))
                    std::memset(into + std::max<std::int64_t>(got, 0), 0,
                                bytes - static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
            }
            if (size != cd::kFrameBytes) {
                for (std::uint32_t i = 0; i < count; ++i) {
                    to_frame(stored.data() + std::size_t{i} * size, size,
                             lba + static_cast<std::int32_t>(i),
                             c.frames.data() + std::size_t{i} * cd::kFrameBytes);
                }
            }
            ring_.publish(seq_++);
            done += count;
        }
        result_.tracks[t].size = std::uint64_t{track.frames} * cd::kFrameBytes;
        // volume_sectors_ is held against the first track alone, whose file system it describes.
        if (t != 0) return;
        // Frames the file system claims beyond the end of the image.
        const std::int64_t end = track.first_lba + static_cast<std::int64_t>(track.frames);
        if (volume_sectors_ > end && end >= 0) {
            // One fault stands for the whole gap. With 1000 sectors claimed and frames up to 989,
            // it has lba 990 and other 1000, from which fault_text() counts 9 more after it.
            producer_faults_.push_back({static_cast<std::int32_t>(end), 0,
                                        SectorFault::What::kMissing, volume_sectors_,
                                        track.start + std::uint64_t{track.frames} * size});
        } else if (track.tail_bytes != 0 && !track.audio && volume_sectors_ == 0) {
            // Past a whole file system the bytes are no sector of it (a Nero image's table).
            producer_faults_.push_back({static_cast<std::int32_t>(end), 0,
                                        SectorFault::What::kMissing, end + 1,
                                        track.start + std::uint64_t{track.frames} * size});
        }
    }

    // Reads the CHD in units, which run on across its tracks, and cuts each batch into one chunk
    // for each track it touches. Here track.start counts units, where produce_track() takes it as
    // a byte offset.
    void produce_chd() {
        disc::chd::Image& chd = *image_.chd;
        const std::uint32_t unit = chd.header().unit_bytes;
        const std::uint32_t per_hunk = chd.header().hunk_bytes / unit;
        const std::uint64_t units = chd.header().logical_bytes / unit;
        digest::Sha1 raw;
        std::vector<std::uint8_t> stored(std::size_t{kChunkFrames} * unit);
        for (std::uint64_t at = 0; at < units;) {
            const auto count =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkFrames, units - at));
            std::vector<std::uint8_t> bad(count, 0);
            // One bad hunk fails the whole batch, so a second pass zeroes and marks just the
            // frames that fail and keeps the good ones around them.
            if (!chd.read_frames(at, stored.data(), count)) {
                // Frame by frame, to find the hunks that fail.
                for (std::uint32_t i = 0; i < count; ++i) {
                    if (!chd.read_frames(at + i, stored.data() + std::size_t{i} * unit, 1)) {
                        bad[i] = 1;
                        std::memset(stored.data() + std::size_t{i} * unit, 0, unit);
                    }
                }
            }
            // Taken before the tracks are cut out and the audio is swapped, so units that belong
            // to no track are hashed here too.
            raw.update(stored.data(), std::size_t{count} * unit);
            for (std::size_t t = 0; t < image_.tracks.size(); ++t) {
                const disc::RawTrack& track = image_.tracks[t];
                // The overlap of batch and track. For units 448-895 and a first track of 500
                // frames, from is 448 and to is 500, which gives 52 frames; a long second track
                // starting at 500 gets the other 396.
                const std::uint64_t from = std::max<std::uint64_t>(at, track.start);
                const std::uint64_t to =
                    std::min<std::uint64_t>(at + count, track.start + track.frames);
                if (from >= to) continue;
                const std::int32_t lba =
                    track.first_lba + static_cast<std::int32_t>(from - track.start);
                const auto n = static_cast<std::uint32_t>(to - from);
                const bool check = !track.audio && (track.frame_size == cd::kFrameBytes);
                Chunk& c = begin_chunk(t, lba, n, check);
                c.file_offset = 0;
                c.stride = 0;
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::size_t k = static_cast<std::size_t>(from - at) + i;
                    std::uint8_t* out = c.frames.data() + std::size_t{i} * cd::kFrameBytes;
                    if (track.audio) {
                        // A CHD keeps audio samples big-endian; a .bin has them as a CD does.
                        const std::uint8_t* in = stored.data() + k * unit;
                        // Swaps the two bytes of each 16-bit sample, because the track hashes are
                        // taken over the .bin form.
                        for (std::size_t b = 0; b < cd::kFrameBytes; b += 2) {
                            out[b] = in[b + 1];
                            out[b + 1] = in[b];
                        }
                    } else {
                        to_frame(stored.data() + k * unit, track.frame_size,
                                 lba + static_cast<std::int32_t>(i), out);
                    }
                    // The zeros are still hashed, which keeps the track's length, but skip hides
                    // them from the checkers. The fault names the hunk: unit 500, at 8 units a
                    // hunk, is in hunk 62.
                    if (bad[k] != 0) {
                        c.skip[i] = 1;
                        producer_faults_.push_back(
                            {lba + static_cast<std::int32_t>(i), t, SectorFault::What::kUnreadable,
                             static_cast<std::int64_t>((at + k) / per_hunk), 0});
                    }
                }
                ring_.publish(seq_++);
            }
            at += count;
        }
        for (std::size_t t = 0; t < image_.tracks.size(); ++t)
            result_.tracks[t].size = std::uint64_t{image_.tracks[t].frames} * cd::kFrameBytes;
        result_.chd_raw_sha1 = digest::hex_of(raw.finish());
    }

    disc::RawImage& image_;
    std::uint32_t volume_sectors_;
    // Must stay declared ahead of ring_, whose initializer asks for its size: members are
    // initialized in declaration order.
    std::vector<Checker> checkers_;
    Ring ring_;
    // Number of the next chunk to fill and, since publishing raises it by one, also the total that
    // close() needs.
    std::uint64_t seq_ = 0;
    ScanResult result_;
    std::vector<digest::Md5> md5_;
    std::vector<digest::Sha1> sha1_;
    std::vector<std::uint32_t> crc_;
    std::vector<SectorFault> producer_faults_;
};

}  // namespace

ScanResult scan_frames(disc::RawImage& image, std::uint32_t volume_sectors, unsigned threads) {
    return Scan(image, volume_sectors, threads).run();
}

std::string fault_text(const SectorFault& fault) {
    using What = SectorFault::What;
    switch (fault.what) {
        case What::kZeroed:
            return "is all zeros";
        case What::kNoSync:
            return "has no sync pattern";
        case What::kAddress:
            return fault.other < 0
                       ? "has a header address that names no sector"
                       : "has the header address of sector " + std::to_string(fault.other);
        case What::kMode:
            return "has an unknown mode byte";
        case What::kSubheader:
            return "has two Mode 2 subheaders that differ";
        case What::kZeros:
            return "has Mode 1 zero bytes that are not zero";
        case What::kEdc:
            return "fails its EDC";
        case What::kParity:
            return "fails its P/Q parity";
        case What::kUnreadable:
            return "cannot be read: CHD hunk " + std::to_string(fault.other) +
                   " does not decompress or fails its CRC";
        // other is one past the last missing sector, so lba + 1 marks a lone sector in which the
        // image breaks off.
        case What::kMissing:
            return fault.other > fault.lba + 1
                       ? "and the " + std::to_string(fault.other - fault.lba - 1) +
                             " after it are missing: the image is cut short"
                       : "is missing: the image ends inside it";
    }
    return {};
}

}  // namespace vmx::art
