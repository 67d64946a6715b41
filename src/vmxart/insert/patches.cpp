/*
 * Builds a whole patch in memory from two files of one size and puts it on disk only after both
 * were read to the end. write_patch opens the files, appends the format's header and hands two
 * callbacks to Differences::walk, which compares the files in step and reports the differing runs
 * in ascending order. For PPF each run becomes records with absolute offsets; for BPS the runs and
 * the gaps between them become actions that must follow that order. The put_ helpers append to one
 * buffer, so the order of the calls is the layout of the patch.
 */
#include "vmxart/insert/patches.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/files.hpp"
#include "host/image_file.hpp"

namespace vmx::art::insert {

namespace {

constexpr std::size_t kPiece = 1 << 20;
// Where a BIN image keeps the block a PPF 3.0 patch validates its target by.
constexpr std::uint64_t kPpfValidationAt = 0x9320;
constexpr std::size_t kPpfValidationBytes = 1024;

// The runs in which two files of one size differ, a piece at a time.
class Differences {
  public:
    // The size comes from a alone, so the caller must have compared the sizes first, as
    // write_patch does.
    Differences(std::shared_ptr<host::ImageBytes> a, std::shared_ptr<host::ImageBytes> b)
        : a_(std::move(a)), b_(std::move(b)), size_(a_->size()) {}
    std::uint64_t size() const { return size_; }
    // Calls run(offset, bytes of b) for each differing run, and each(piece of a, piece of b,
    // n) for every piece; false when a file cannot be read.
    template <typename Run, typename Each>
    bool walk(Run run, Each each) {
        std::vector<std::uint8_t> pa(kPiece), pb(kPiece);
        // The open run lives outside the loop over pieces, so one that crosses a piece boundary
        // comes out whole: differences at 1048570 to 1048580 give one call at 1048570 with 11
        // bytes.
        std::vector<std::uint8_t> pending;
        std::uint64_t pending_at = 0;
        for (std::uint64_t pos = 0; pos < size_;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_ - pos));
            // A short count fails like an error, since n is cut to what is left of size_.
            if (a_->read_at(pos, pa.data(), n) != static_cast<std::int64_t>(n) ||
                b_->read_at(pos, pb.data(), n) != static_cast<std::int64_t>(n))
                return false;
            each(pa.data(), pb.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                if (pa[i] != pb[i]) {
                    if (pending.empty()) pending_at = pos + i;
                    pending.push_back(pb[i]);
                } else if (!pending.empty()) {
                    // The vector is cleared right after the call, so run must use or copy the
                    // bytes before it returns.
                    run(pending_at, pending);
                    pending.clear();
                }
            }
            pos += n;
        }
        // A run that reaches the last byte has no equal byte after it to close it.
        if (!pending.empty()) run(pending_at, pending);
        return true;
    }

  private:
    std::shared_ptr<host::ImageBytes> a_, b_;
    std::uint64_t size_;
};

// Lowest byte first: 0x9320 becomes 20 93 and six zero bytes.
void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// BPS numbers: seven bits a byte, the last byte's high bit set, each further byte worth one more
// so that every number has one form.
void put_bps_number(std::vector<std::uint8_t>& out, std::uint64_t n) {
    for (;;) {
        const auto low = static_cast<std::uint8_t>(n & 0x7F);
        n >>= 7;
        if (n == 0) {
            out.push_back(static_cast<std::uint8_t>(0x80 | low));
            return;
        }
        out.push_back(low);
        // Takes off the one that a further byte is worth: 128 becomes 00 80, where without this
        // step it would be 00 81. 127 still fits the single byte FF.
        --n;
    }
}

// Continues a running CRC-32, starting from 0. zlib takes its length as a uInt, which may be
// narrower than size_t, so longer data goes in by steps of at most 1 GiB.
std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, data, piece));
        data += piece;
        n -= piece;
    }
    return crc;
}

}  // namespace

std::string write_patch(PatchFormat format, const std::string& from, const std::string& to,
                        bool raw_frames, const std::string& path) {
    auto a = host::ImageBytes::open(from, false);
    auto b = host::ImageBytes::open(to, false);
    if (!a || !b) return "cannot read " + (a ? to : from);
    if (a->size() != b->size()) return from + " and " + to + " differ in size";
    Differences diff(a, b);
    std::vector<std::uint8_t> out;
    bool ok = true;
    if (format == PatchFormat::kPpf) {
        // The block ends at 37664 + 1024 = 38688, so a shorter image goes without it. The flag
        // byte below must agree, because the first record starts right after the header or after
        // the block.
        const bool validate = raw_frames && a->size() >= kPpfValidationAt + kPpfValidationBytes;
        for (const char c : std::string_view("PPF30")) out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(2);  // the method of version 3.0
        std::string description = "vmxart insert";
        // The description has a fixed width: with 5 bytes of magic, 1 of method and 4 of flags the
        // header is 60 bytes long.
        description.resize(50, ' ');
        out.insert(out.end(), description.begin(), description.end());
        out.push_back(0);  // a BIN image
        out.push_back(validate ? 1 : 0);
        out.push_back(0);  // no undo data
        out.push_back(0);
        if (validate) {
            std::vector<std::uint8_t> block(kPpfValidationBytes);
            if (a->read_at(kPpfValidationAt, block.data(), block.size()) !=
                static_cast<std::int64_t>(block.size()))
                return "cannot read " + from;
            out.insert(out.end(), block.begin(), block.end());
        }
        ok = diff.walk(
            [&](std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
                // A record's length is one byte, so a long run is split: 600 bytes at 1000 become
                // 255 at 1000, 255 at 1255 and 90 at 1510.
                for (std::size_t done = 0; done < bytes.size();) {
                    const std::size_t n = std::min<std::size_t>(255, bytes.size() - done);
                    put_le64(out, at + done);
                    out.push_back(static_cast<std::uint8_t>(n));
                    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                               bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
                    done += n;
                }
            },
            [](const std::uint8_t*, const std::uint8_t*, std::size_t) {});
    } else {
        for (const char c : std::string_view("BPS1")) out.push_back(static_cast<std::uint8_t>(c));
        put_bps_number(out, a->size());
        put_bps_number(out, b->size());
        put_bps_number(out, 0);     // no metadata
        std::uint64_t written = 0;  // of the target, by the actions so far
        std::uint32_t source_crc = 0;
        std::uint32_t target_crc = 0;
        ok = diff.walk(
            [&](std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
                // An action holds its length less one above a two-bit code. With written at 4 and
                // a run at 10, the 6 equal bytes give 5 << 2 = 20, stored as 94. The test fails
                // only for a run at the start of the file, where there is no gap and a length of
                // zero has no form.
                if (at > written) put_bps_number(out, (at - written - 1) << 2 | 0);  // source read
                put_bps_number(out, (bytes.size() - 1) << 2 | 1);                    // target read
                out.insert(out.end(), bytes.begin(), bytes.end());
                written = at + bytes.size();
            },
            [&](const std::uint8_t* pa, const std::uint8_t* pb, std::size_t n) {
                source_crc = crc_of(source_crc, pa, n);
                target_crc = crc_of(target_crc, pb, n);
            });
        // The equal tail, which walk does not report; without it the actions would stop short of
        // the target size. Two identical files come down to this one action.
        if (diff.size() > written) put_bps_number(out, (diff.size() - written - 1) << 2 | 0);
        put_le32(out, source_crc);
        put_le32(out, target_crc);
        // Covers everything before it, the two sums just appended included, so it has to come
        // last.
        put_le32(out, crc_of(0, out.data(), out.size()));
    }
    // Returning here, before the file is created, means that a failed read leaves nothing at path.
    // walk does not tell which file failed, so both are named.
    if (!ok) return "cannot read " + from + " or " + to;
    auto file =
        host::PendingFile::create_unnamed(host::directory_of(path), ".vmxart-", ".tmp", 0644);
    if (!file)
        return "cannot create " + path + " (" + host::error_text(host::take_file_error()) + ")";
    file->write(out.data(), out.size());
    if (!file->commit(path))
        return "cannot write " + path + " (" + host::error_text(host::take_file_error()) + ")";
    return "";
}

}  // namespace vmx::art::insert
