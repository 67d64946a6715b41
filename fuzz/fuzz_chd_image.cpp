// The disc-image route through a CHD: the input is a disc's sectors, which become the hunks of a
// CHD built here (header, track metadata, hunks, compressed map with its CRC), written as
// Read_Drive; the disc-info file and one archive are opened in it, read whole and converted, with
// the post-conditions of the archive targets. Input byte 0 chooses: bits 0-2 the command, bits
// 3-4 the frames of a hunk (1, 2, 4, 8), bit 5 deflated hunks where smaller, bit 6 raw Mode 1
// frames instead of cooked ones, bit 7 one byte of the map changed (bytes 1-2 say where, byte 3
// how). The sectors follow. Undamaged, the CHD must give the disc-info file as the same sectors
// in an ISO image give it.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "chd_writing.hpp"
#include "convert/commands.hpp"
#include "disc/disc.hpp"
#include "harness.hpp"
#include "host/stream.hpp"
#include "postconditions.hpp"

namespace {

using chd_writing::bits_for;
using chd_writing::BitWriter;
using chd_writing::crc16;
using chd_writing::put_be;

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSector = 2048;
constexpr std::size_t kFrame = 2448;
constexpr std::size_t kHeaderBytes = 124;
constexpr std::size_t kMaxArchive = 4 * 1024 * 1024;

using fuzz::finding;
using fuzz::kAbort;

struct Places {
    std::string images;
    postconditions::Workspace workspace;
    Places() : images(make_dir()), workspace(fuzz::workspace_base(), kAbort) {}
    static std::string make_dir() {
        std::string templ = fuzz::workspace_base() + "/vmxbmp-fuzz-chd-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) finding("cannot make " + templ);
        return templ;
    }
};

Places& places() {
    static Places p;
    return p;
}

void put_file(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr ||
        (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        std::fclose(f) != 0) {
        finding("cannot write " + path);
    }
}

// CRC-16/CCITT (initial 0xFFFF, polynomial 0x1021), the map's and each hunk's check.

std::uint8_t bcd(unsigned value) {
    return static_cast<std::uint8_t>((value / 10) << 4 | value % 10);
}

// Raw deflate of a hunk, as the zlib codec stores it; empty when it does not get smaller.
Bytes deflated(const std::uint8_t* data, std::size_t n) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    Bytes out(deflateBound(&z, static_cast<uLong>(n)));
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END || out.size() >= n) return {};
    return out;
}

struct Built {
    Bytes file;
    std::size_t map_at = 0;
};

// The CHD of sectors: one MODE1 (or MODE1_RAW) track, laid out as chdman lays it out. A hunk the
// same as an earlier one is a copy of it ("same source as the last" when it copies the last
// source again); the rest are deflated or stored.
Built build_chd(const std::uint8_t* sectors, std::size_t size, std::size_t frames_per_hunk,
                bool deflate_hunks, bool raw) {
    const std::size_t frames = std::max<std::size_t>(1, (size + kSector - 1) / kSector);
    const std::size_t padded = (frames + 3) / 4 * 4;
    const std::size_t hunk_bytes = frames_per_hunk * kFrame;
    const std::size_t hunks = (padded * kFrame + hunk_bytes - 1) / hunk_bytes;
    Bytes logical(hunks * hunk_bytes, 0);
    for (std::size_t f = 0; f < frames; ++f) {
        std::uint8_t* frame = &logical[f * kFrame];
        std::uint8_t* user = frame;
        if (raw) {
            frame[0] = 0;
            std::memset(frame + 1, 0xFF, 10);
            const auto address = static_cast<unsigned>(f + 150);
            frame[12] = bcd(address / 4500);
            frame[13] = bcd(address / 75 % 60);
            frame[14] = bcd(address % 75);
            frame[15] = 1;
            user = frame + 16;
        }
        const std::size_t at = f * kSector;
        if (at < size) std::memcpy(user, sectors + at, std::min(kSector, size - at));
    }

    Built built;
    Bytes& file = built.file;
    file.assign(kHeaderBytes, 0);
    std::memcpy(file.data(), "MComprHD", 8);
    put_be(file, 8, kHeaderBytes, 4);
    put_be(file, 12, 5, 4);
    put_be(file, 16, 0x7a6c6962, 4);  // "zlib"
    put_be(file, 32, padded * kFrame, 8);
    put_be(file, 48, file.size(), 8);
    put_be(file, 56, hunk_bytes, 4);
    put_be(file, 60, kFrame, 4);
    const std::string text = std::string("TRACK:1 TYPE:") + (raw ? "MODE1_RAW" : "MODE1") +
                             " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
                             " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    Bytes meta(16, 0);
    put_be(meta, 0, 0x43485432, 4);  // "CHT2"
    meta[4] = 1;
    put_be(meta, 5, text.size() + 1, 3);
    meta.insert(meta.end(), text.begin(), text.end());
    meta.push_back(0);
    file.insert(file.end(), meta.begin(), meta.end());

    struct Entry {
        std::uint8_t symbol;  // as the map codes it
        std::uint8_t type;    // as the CRC sees it
        std::size_t length = 0;
        std::size_t where = 0;
        std::uint16_t crc = 0;
    };
    std::vector<Entry> entries;
    const std::size_t first_offset = file.size();
    std::size_t offset = first_offset;
    std::size_t last_source = 0;
    for (std::size_t h = 0; h < hunks; ++h) {
        const std::uint8_t* hunk = &logical[h * hunk_bytes];
        const std::uint16_t crc = crc16(hunk, hunk_bytes);
        std::size_t source = h;
        for (std::size_t e = 0; e < h && source == h; ++e) {
            if (entries[e].type != 5 &&
                std::memcmp(&logical[e * hunk_bytes], hunk, hunk_bytes) == 0)
                source = e;
        }
        if (source != h) {
            entries.push_back(
                {static_cast<std::uint8_t>(source == last_source ? 9 : 5), 5, 0, source, 0});
            last_source = source;
            continue;
        }
        Bytes data = deflate_hunks ? deflated(hunk, hunk_bytes) : Bytes{};
        const bool stored = data.empty();
        if (stored) data.assign(hunk, hunk + hunk_bytes);
        const std::uint8_t type = stored ? 4 : 0;
        entries.push_back({type, type, data.size(), offset, crc});
        offset += data.size();
        file.insert(file.end(), data.begin(), data.end());
    }

    std::size_t longest = 0;
    for (const Entry& e : entries) longest = std::max(longest, e.type == 0 ? e.length : 0);
    const unsigned length_bits = bits_for(longest);
    const unsigned self_bits = bits_for(hunks);
    BitWriter bits;
    // Every symbol 4 bits long: a complete code.
    for (int symbol = 0; symbol < 16; ++symbol) bits.put(4, 4);
    for (const Entry& e : entries) bits.put(e.symbol, 4);
    std::uint16_t map_crc = 0xffff;
    for (const Entry& e : entries) {
        if (e.type == 0) bits.put(e.length, length_bits);
        if (e.symbol == 5) bits.put(e.where, self_bits);
        if (e.type != 5) bits.put(e.crc, 16);
        Bytes raw_entry(12, 0);
        raw_entry[0] = e.type;
        put_be(raw_entry, 1, e.type == 4 ? hunk_bytes : e.length, 3);
        put_be(raw_entry, 4, e.where, 6);
        put_be(raw_entry, 10, e.crc, 2);
        map_crc = crc16(raw_entry.data(), raw_entry.size(), map_crc);
    }
    built.map_at = file.size();
    put_be(file, 40, built.map_at, 8);
    Bytes head(16, 0);
    put_be(head, 0, bits.bytes().size(), 4);
    put_be(head, 4, first_offset, 6);
    put_be(head, 10, map_crc, 2);
    head[12] = static_cast<std::uint8_t>(length_bits);
    head[13] = static_cast<std::uint8_t>(self_bits);
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), bits.bytes().begin(), bits.bytes().end());
    return built;
}

// Reads the whole file as the stream does, in blocks, and checks what read_at promises: never
// more than asked, the same bytes again for the same range, nothing past the end.
std::vector<std::uint8_t> read_whole(host::Source& source) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> block(64 * 1024);
    std::vector<std::uint8_t> again(block.size());
    while (bytes.size() < kMaxArchive) {
        const std::uint64_t at = bytes.size();
        const std::int64_t got = source.read_at(at, block.data(), block.size());
        if (got < 0) break;
        if (static_cast<std::uint64_t>(got) > block.size()) finding("read_at gave more than asked");
        const std::int64_t second = source.read_at(at, again.data(), again.size());
        if (second >= 0 &&
            (second != got || !std::equal(block.begin(), block.begin() + got, again.begin()))) {
            finding("the same range read twice differs");
        }
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
        if (static_cast<std::size_t>(got) < block.size()) {
            if (source.read_at(bytes.size() + 1, block.data(), 1) > 0) {
                finding("bytes past the end of a file");
            }
            break;
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t choice = data[0];
    const auto all = vmx::commands();
    const vmx::Command& command = all[(choice & 7) % all.size()];
    const std::size_t frames_per_hunk = std::size_t{1} << ((choice >> 3) & 3);
    const bool deflate_hunks = (choice & 0x20) != 0;
    const bool raw = (choice & 0x40) != 0;
    const bool damage = (choice & 0x80) != 0;
    const std::size_t damage_at = static_cast<std::size_t>(data[1] | data[2] << 8);
    const std::uint8_t damage_by = data[3];

    Built built = build_chd(data + 4, size - 4, frames_per_hunk, deflate_hunks, raw);
    if (damage && built.map_at + damage_at < built.file.size()) {
        built.file[built.map_at + damage_at] ^= damage_by;
    }
    const std::string drive = places().images + "/disc.chd";
    put_file(drive, built.file);

    disc::Result<std::unique_ptr<host::Source>> info = disc::open_on_disc(drive, "/velmor5.inf");
    if (!info && info.problem().fault == disc::Fault::kNone) finding("a failure without a reason");
    if (info && *info == nullptr) finding("an opened file without a source");
    const std::vector<std::uint8_t> head = info ? read_whole(**info) : Bytes{};
    if (!damage) {
        // The ISO of the same sectors, padded as the track is.
        const std::size_t frames = std::max<std::size_t>(1, (size - 4 + kSector - 1) / kSector);
        Bytes iso(data + 4, data + size);
        iso.resize((frames + 3) / 4 * 4 * kSector, 0);
        const std::string iso_path = places().images + "/disc.iso";
        put_file(iso_path, iso);
        disc::Result<std::unique_ptr<host::Source>> same =
            disc::open_on_disc(iso_path, "/velmor5.inf");
        if (static_cast<bool>(same) != static_cast<bool>(info)) {
            finding(info ? "the CHD opens a file the ISO does not"
                         : "the ISO opens a file the CHD does not");
        }
        if (same && read_whole(**same) != head) finding("the CHD and the ISO give other bytes");
        ::unlink(iso_path.c_str());
    }
    if (info) {
        int disc = 2;
        if (head.size() >= 7 && std::memcmp(head.data(), "VELMOR2", 7) == 0) {
            disc = (head.size() > 7 ? head[7] : -1) - '0';
        }
        const std::string rel = vmx::archive_rel_path(command, disc);
        if (disc::Result<std::unique_ptr<host::Source>> archive = disc::open_on_disc(drive, rel)) {
            read_whole(**archive);
            postconditions::Setup setup;
            setup.mode = command.mode;
            setup.disc = disc;
            postconditions::run_once(places().workspace, command.converter, setup,
                                     std::move(*disc::open_on_disc(drive, rel)), false, kAbort);
        }
    }
    ::unlink(drive.c_str());
    return 0;
}
