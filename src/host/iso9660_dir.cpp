#include "host/iso9660_dir.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "host/files.hpp"

namespace host::iso9660 {
namespace {

// Volume descriptors looked at from sector 16 on, before the set terminator.
constexpr std::uint32_t kMaxDescriptors = 64;
// Rock Ridge continuation areas followed for one record, and sectors read for them in one
// directory (records share their continuation sectors, so most need no read of their own).
constexpr int kMaxContinuationHops = 8;
constexpr int kMaxContinuationReads = 1024;
constexpr std::size_t kMinRecord = 34;  // the fixed part and a one-byte name

using Sector = std::array<std::uint8_t, kSectorSize>;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool is_descriptor(const Sector& s) {
    return std::memcmp(s.data() + 1, "CD001", 5) == 0 && s[6] == 1;
}

struct Volume {
    std::optional<Extent> primary;
    std::optional<Extent> joliet;
    std::uint32_t limit = 0;  // sectors of the image; no extent reaches past it
};

// An extent must start inside the image. It may run past its end: an image cut short still
// gives the sectors it has, and reading the others fails.
bool starts_inside(const Extent& e, std::uint32_t limit) {
    return e.lsn < limit || (e.size == 0 && e.lsn == limit);
}

// The root directory of a volume descriptor, or nothing when it starts outside the image.
std::optional<Extent> root_of(const Sector& s, std::uint32_t limit) {
    const std::uint8_t* record = s.data() + 156;
    if (record[0] < kMinRecord) return std::nullopt;
    Extent root{le32(record + 2), le32(record + 10)};
    if (root.lsn < kPvdSector || root.lsn >= limit) return std::nullopt;
    return root;
}

std::optional<Volume> read_volume(SectorReader& reader) {
    Volume volume;
    Sector s{};
    std::optional<Sector> joliet;
    for (std::uint32_t lsn = kPvdSector; lsn < kPvdSector + kMaxDescriptors; ++lsn) {
        if (!reader.read(lsn, s.data(), 1) || !is_descriptor(s) || s[0] == 255) break;
        if (s[0] == 1 && !volume.primary) {
            volume.limit = std::max(le32(s.data() + 80), reader.sector_count());
            volume.primary = root_of(s, volume.limit);
            if (!volume.primary) return std::nullopt;
        } else if (s[0] == 2 && !joliet && s[88] == '%' && s[89] == '/' &&
                   (s[90] == '@' || s[90] == 'C' || s[90] == 'E')) {
            joliet = s;
        }
    }
    if (!volume.primary) return std::nullopt;
    if (joliet) volume.joliet = root_of(*joliet, volume.limit);
    return volume;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// A name without its ";N" version, and without the dot that plain ISO names keep when they have
// no extension ("README.;1").
std::string_view bare_name(std::string_view name) {
    std::size_t semi = name.rfind(';');
    if (semi != std::string_view::npos &&
        name.find_first_not_of("0123456789", semi + 1) == std::string_view::npos) {
        name = name.substr(0, semi);
    }
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool loose_match(std::string_view name, std::string_view want) {
    return iequal(name, want) || iequal(bare_name(name), bare_name(want));
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Joliet names are UCS-2, big-endian; the names looked for are ASCII, so a lone surrogate needs
// no more than to stay unmatched.
std::string joliet_name(const std::uint8_t* p, std::size_t len) {
    std::string name;
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        append_utf8(name, static_cast<std::uint32_t>(p[i]) << 8 | p[i + 1]);
    }
    return name;
}

// Reads directories of one tree, with a budget for the Rock Ridge continuation areas.
class Walker {
  public:
    Walker(SectorReader& reader, std::uint32_t limit, bool joliet)
        : reader_(reader), limit_(limit), joliet_(joliet) {}

    // The entry of dir named want, of the wanted kind.
    std::optional<Extent> lookup(const Extent& dir, std::string_view want, bool want_dir) {
        std::optional<Extent> loose;
        continuation_reads_ = kMaxContinuationReads;
        std::uint64_t bytes =
            std::min<std::uint64_t>(dir.size, std::uint64_t{kMaxDirectorySectors} * kSectorSize);
        auto sectors = static_cast<std::uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
        sectors = std::min(sectors, limit_ - std::min(limit_, dir.lsn));
        Sector s{};
        for (std::uint32_t i = 0; i < sectors; ++i) {
            // What was read before an unreadable sector still counts.
            if (!reader_.read(dir.lsn + i, s.data(), 1)) break;
            std::size_t end =
                std::min<std::uint64_t>(kSectorSize, bytes - std::uint64_t{i} * kSectorSize);
            std::size_t pos = 0;
            while (pos < end) {
                std::size_t len = s[pos];
                // Records never cross a sector: a zero length pads to its end, and a record that
                // cannot be whole leaves nothing trustworthy after it.
                if (len < kMinRecord || pos + len > end) break;
                const std::uint8_t* r = s.data() + pos;
                pos += len;
                std::size_t name_len = r[32];
                if (name_len == 0 || 33 + name_len > len) continue;
                if (name_len == 1 && r[33] <= 1) continue;  // "." and ".."
                std::uint8_t flags = r[25];
                bool is_dir = (flags & 0x02) != 0;
                // Associated files, and interleaved files whose sectors are not contiguous.
                if ((flags & 0x04) != 0 || is_dir != want_dir || r[26] != 0 || r[27] != 0) continue;
                Extent extent{le32(r + 2), le32(r + 10)};
                if (!starts_inside(extent, limit_)) continue;
                std::string_view iso(reinterpret_cast<const char*>(r + 33), name_len);
                std::string name = joliet_ ? joliet_name(r + 33, name_len) : std::string(iso);
                if (!joliet_) {
                    std::size_t sua = 33 + name_len + (name_len % 2 == 0 ? 1 : 0);
                    if (sua < len) {
                        std::string rr = rock_ridge_name(r + sua, len - sua);
                        if (!rr.empty()) name = std::move(rr);
                    }
                }
                if (name == want) return extent;
                if (!loose && (loose_match(name, want) || (!joliet_ && loose_match(iso, want)))) {
                    loose = extent;
                }
            }
        }
        return loose;
    }

  private:
    // The alternate name of the NM entries of a system use area, empty where there is none.
    std::string rock_ridge_name(const std::uint8_t* area, std::size_t size) {
        std::string name;
        for (int hop = 0;; ++hop) {
            bool next = false;
            std::uint32_t block = 0;
            std::uint32_t offset = 0;
            std::uint32_t length = 0;
            for (std::size_t p = 0; p + 4 <= size;) {
                std::size_t len = area[p + 2];
                if (len < 4 || p + len > size) break;
                const std::uint8_t* e = area + p;
                p += len;
                if (e[0] == 'N' && e[1] == 'M' && len >= 5) {
                    // Flags for "." and "..", which name nothing.
                    if ((e[4] & 0x06) == 0)
                        name.append(reinterpret_cast<const char*>(e + 5), len - 5);
                } else if (e[0] == 'C' && e[1] == 'E' && len >= 28) {
                    next = true;
                    block = le32(e + 4);
                    offset = le32(e + 12);
                    length = le32(e + 20);
                } else if (e[0] == 'S' && e[1] == 'T') {
                    break;
                }
            }
            if (!next || hop >= kMaxContinuationHops || continuation_reads_ <= 0) break;
            if (block >= limit_ || offset >= kSectorSize || length > kSectorSize - offset) break;
            if (!continuation_block_ || *continuation_block_ != block) {
                --continuation_reads_;
                continuation_block_.reset();
                if (!reader_.read(block, continuation_.data(), 1)) break;
                continuation_block_ = block;
            }
            area = continuation_.data() + offset;
            size = length;
        }
        return name;
    }

    SectorReader& reader_;
    std::uint32_t limit_;
    bool joliet_;
    int continuation_reads_ = 0;
    Sector continuation_{};
    std::optional<std::uint32_t> continuation_block_;
};

std::optional<Extent> find_in_tree(SectorReader& reader, const Volume& volume, const Extent& root,
                                   const std::vector<std::string_view>& components, bool joliet) {
    Walker walker(reader, volume.limit, joliet);
    Extent dir = root;
    for (std::size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        std::optional<Extent> entry = walker.lookup(dir, components[i], !last);
        if (!entry || last) return entry;
        dir = *entry;
    }
    return std::nullopt;
}

}  // namespace

bool has_primary_volume(SectorReader& reader) {
    Sector s{};
    return reader.read(kPvdSector, s.data(), 1) && is_descriptor(s) && s[0] == 1;
}

std::optional<Extent> find_file(SectorReader& reader, std::string_view rel) {
    std::vector<std::string_view> components;
    while (!rel.empty()) {
        std::size_t cut = rel.find(kSeparator);
        std::string_view component = rel.substr(0, cut);
        if (!component.empty()) components.push_back(component);
        rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut + 1);
    }
    if (components.empty()) return std::nullopt;
    std::optional<Volume> volume = read_volume(reader);
    if (!volume) return std::nullopt;
    if (auto found = find_in_tree(reader, *volume, *volume->primary, components, false)) {
        return found;
    }
    if (volume->joliet) return find_in_tree(reader, *volume, *volume->joliet, components, true);
    return std::nullopt;
}

}  // namespace host::iso9660
