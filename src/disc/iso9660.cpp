#include "disc/iso9660.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "host/bytes.hpp"
#include "host/names.hpp"

namespace disc::iso9660 {
namespace {

// Volume descriptors looked at from sector 16 on, before the set terminator.
constexpr std::uint32_t kMaxDescriptors = 64;
// Rock Ridge continuation areas followed for one record, and sectors read for them in one
// directory (records share their continuation sectors, so most need no read of their own).
constexpr int kMaxContinuationHops = 8;
constexpr int kMaxContinuationReads = 1024;
constexpr std::size_t kMinRecord = 34;  // the fixed part and a one-byte name

constexpr std::uint8_t kFlagDirectory = 0x02;
constexpr std::uint8_t kFlagAssociated = 0x04;
constexpr std::uint8_t kFlagMultiExtent = 0x80;  // more parts of this file follow

using Sector = std::array<std::uint8_t, kSectorSize>;

bool is_descriptor(const Sector& s) {
    return std::memcmp(s.data() + 1, "CD001", 5) == 0 && s[6] == 1;
}

struct Volume {
    Extent primary;
    std::optional<Extent> joliet;
    Problem joliet_problem;   // a Joliet descriptor whose root lies outside
    Problem unterminated;     // the set ended without its terminator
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
    Extent root{host::read_le32(record + 2), host::read_le32(record + 10)};
    if (root.lsn < kPvdSector || root.lsn >= limit) return std::nullopt;
    return root;
}

Result<Volume> read_volume(SectorReader& reader) {
    Volume volume;
    bool primary = false;
    Sector s{};
    std::optional<Sector> joliet;
    std::uint32_t joliet_lsn = 0;
    std::uint32_t lsn = kPvdSector;
    bool terminated = false;
    for (; lsn < kPvdSector + kMaxDescriptors; ++lsn) {
        if (!reader.read_all(lsn, s.data(), 1) || !is_descriptor(s)) break;
        if (s[0] == 255) {
            terminated = true;
            break;
        }
        if (s[0] == 1 && !primary) {
            volume.limit = std::max(host::read_le32(s.data() + 80), reader.sector_count());
            std::optional<Extent> root = root_of(s, volume.limit);
            if (!root) return Problem{Fault::kRootOutside, lsn, ""};
            volume.primary = *root;
            primary = true;
        } else if (s[0] == 2 && !joliet && s[88] == '%' && s[89] == '/' &&
                   (s[90] == '@' || s[90] == 'C' || s[90] == 'E')) {
            joliet = s;
            joliet_lsn = lsn;
        }
    }
    if (!primary) return Problem{Fault::kNoPrimaryVolume, kPvdSector, ""};
    if (!terminated) volume.unterminated = Problem{Fault::kNoTerminator, lsn, ""};
    if (joliet) {
        volume.joliet = root_of(*joliet, volume.limit);
        if (!volume.joliet) volume.joliet_problem = Problem{Fault::kRootOutside, joliet_lsn, ""};
    }
    return volume;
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

host::NameMatch match(std::string_view name, std::string_view want) {
    return host::match_disc_name(name, want, host::NameRoute::kImage);
}

// A file being gathered from its records: a multi-extent file has one record per part, one
// after another, all of one name.
struct Candidate {
    FileExtents file;
    std::uint32_t sector = 0;  // of its first record
    bool open = false;         // more parts are to follow
    bool refused = false;      // a part is not usable: the file is not read in pieces
};

// Reads directories of one tree, with a budget for the Rock Ridge continuation areas.
class Walker {
  public:
    Walker(SectorReader& reader, std::uint32_t limit, bool joliet)
        : reader_(reader), limit_(limit), joliet_(joliet) {}

    // The entry of dir named want, of the wanted kind; otherwise the first damage met in dir
    // (path names dir), or kNotFound.
    Result<FileExtents> lookup(const Extent& dir, std::string_view want, bool want_dir,
                               const std::string& path) {
        problem_ = Problem{};
        path_ = &path;
        std::optional<Candidate> loose;
        std::optional<Candidate> exact;
        // The parts of a multi-extent file gathered now: one of the two above, or none.
        std::optional<Candidate>* gathering = nullptr;
        std::string open_id;  // the identifier of a record whose file has more parts
        bool in_multi = false;
        continuation_reads_ = kMaxContinuationReads;
        if (dir.size == 0) note(Fault::kDirectoryEmpty, dir.lsn);
        constexpr std::uint64_t kCapBytes = std::uint64_t{kMaxDirectorySectors} * kSectorSize;
        if (dir.size > kCapBytes) note(Fault::kDirectoryTooLong, dir.lsn);
        const std::uint64_t bytes = std::min<std::uint64_t>(dir.size, kCapBytes);
        auto sectors = static_cast<std::uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
        const std::uint32_t in_image = limit_ - std::min(limit_, dir.lsn);
        if (sectors > in_image) {
            note(Fault::kDirectoryPastImage, dir.lsn);
            sectors = in_image;
        }
        Sector s{};
        std::size_t index = 0;  // of the record in the directory
        for (std::uint32_t i = 0; i < sectors; ++i) {
            const std::uint32_t lsn = dir.lsn + i;
            // What was read before an unreadable sector still counts.
            if (!reader_.read_all(lsn, s.data(), 1)) {
                note(Fault::kUnreadable, lsn);
                break;
            }
            std::size_t end =
                std::min<std::uint64_t>(kSectorSize, bytes - std::uint64_t{i} * kSectorSize);
            std::size_t pos = 0;
            while (pos < end) {
                std::size_t len = s[pos];
                // Records never cross a sector: a zero length pads to its end, and a record that
                // cannot be whole leaves nothing trustworthy after it.
                if (len == 0) break;
                if (len < kMinRecord) {
                    note(Fault::kRecordTooShort, lsn);
                    break;
                }
                if (pos + len > end) {
                    note(Fault::kRecordCrossesSector, lsn);
                    break;
                }
                const std::uint8_t* r = s.data() + pos;
                pos += len;
                ++index;
                std::size_t name_len = r[32];
                if (name_len == 0 || 33 + name_len > len) {
                    note(Fault::kNameOutsideRecord, lsn);
                    continue;
                }
                const bool dot = name_len == 1 && r[33] <= 1;  // "." and ".."
                if (i == 0 && index <= 2 && (!dot || r[33] != index - 1))
                    note(Fault::kNoDotRecords, dir.lsn);
                if (dot) continue;
                const std::uint8_t flags = r[25];
                const Extent extent{host::read_le32(r + 2), host::read_le32(r + 10)};
                std::string_view iso(reinterpret_cast<const char*>(r + 33), name_len);
                // A later part of a file begun above: it belongs to that file alone.
                if (in_multi && iso == open_id) {
                    in_multi = (flags & kFlagMultiExtent) != 0;
                    if (gathering != nullptr) {
                        add_part(**gathering, extent, in_multi, lsn);
                        if (!(*gathering)->open) {
                            if ((*gathering)->refused) {
                                gathering->reset();
                            } else if (gathering == &exact) {
                                return exact->file;
                            }
                            gathering = nullptr;
                        }
                    }
                    continue;
                }
                if (gathering != nullptr) {
                    // The file ends before its last part.
                    note(Fault::kMultiExtentBroken, (*gathering)->sector);
                    gathering->reset();
                    gathering = nullptr;
                }
                in_multi = (flags & kFlagMultiExtent) != 0;
                if (in_multi) open_id = std::string(iso);
                const bool is_dir = (flags & kFlagDirectory) != 0;
                if ((flags & kFlagAssociated) != 0 || is_dir != want_dir) continue;
                // Interleaved files, whose sectors are not contiguous, and extents outside the
                // image are refused; their names say whether they were the ones looked for.
                const bool named = match(joliet_ ? joliet_name(r + 33, name_len) : std::string(iso),
                                         want) != host::NameMatch::kNone;
                if (r[26] != 0 || r[27] != 0) {
                    if (named) note(Fault::kInterleaved, lsn);
                    continue;
                }
                if (!starts_inside(extent, limit_)) {
                    if (named) note(Fault::kExtentOutside, lsn);
                    continue;
                }
                std::string name = joliet_ ? joliet_name(r + 33, name_len) : std::string(iso);
                if (!joliet_) {
                    std::size_t sua = 33 + name_len + (name_len % 2 == 0 ? 1 : 0);
                    if (sua < len) {
                        std::string rr = rock_ridge_name(r + sua, len - sua, lsn);
                        if (!rr.empty()) name = std::move(rr);
                    }
                }
                const host::NameMatch how = match(name, want);
                std::optional<Candidate>* slot = nullptr;
                if (how == host::NameMatch::kExact) {
                    slot = &exact;
                } else if (!loose && (how == host::NameMatch::kLoose ||
                                      (!joliet_ && match(iso, want) != host::NameMatch::kNone))) {
                    slot = &loose;
                }
                if (slot == nullptr) continue;
                *slot = Candidate{{}, lsn, false, false};
                add_part(**slot, extent, in_multi, lsn);
                if ((*slot)->refused) {
                    slot->reset();
                } else if ((*slot)->open) {
                    gathering = slot;
                } else if (slot == &exact) {
                    return exact->file;
                }
            }
        }
        if (gathering != nullptr) {
            note(Fault::kMultiExtentBroken, (*gathering)->sector);
            gathering->reset();
        }
        if (loose) return loose->file;
        if (problem_.fault != Fault::kNone) return problem_;
        return Problem{Fault::kNotFound, 0, path};
    }

  private:
    void note(Fault fault, std::uint64_t at) {
        if (problem_.fault == Fault::kNone) problem_ = Problem{fault, at, *path_};
    }

    // One more part of c. Every part but the last is whole sectors, and each starts inside the
    // image; otherwise the file is refused.
    void add_part(Candidate& c, const Extent& extent, bool more, std::uint32_t lsn) {
        c.open = more;
        if (c.refused) return;
        if (more && extent.size % kSectorSize != 0) {
            note(Fault::kMultiExtentBroken, c.sector);
            c.refused = true;
        } else if (!starts_inside(extent, limit_)) {
            note(Fault::kExtentOutside, lsn);
            c.refused = true;
        } else {
            c.file.parts.push_back(extent);
        }
    }

    // The alternate name of the NM entries of a system use area, empty where there is none.
    std::string rock_ridge_name(const std::uint8_t* area, std::size_t size, std::uint32_t lsn) {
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
                    block = host::read_le32(e + 4);
                    offset = host::read_le32(e + 12);
                    length = host::read_le32(e + 20);
                } else if (e[0] == 'S' && e[1] == 'T') {
                    break;
                }
            }
            if (!next) break;
            if (hop >= kMaxContinuationHops || continuation_reads_ <= 0) {
                note(Fault::kContinuationLoop, lsn);
                break;
            }
            if (block >= limit_ || offset >= kSectorSize || length > kSectorSize - offset) {
                note(Fault::kContinuationOutside, lsn);
                break;
            }
            if (!continuation_block_ || *continuation_block_ != block) {
                --continuation_reads_;
                continuation_block_.reset();
                if (!reader_.read_all(block, continuation_.data(), 1)) {
                    note(Fault::kUnreadable, block);
                    break;
                }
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
    Problem problem_;
    const std::string* path_ = nullptr;
};

Result<FileExtents> find_in_tree(SectorReader& reader, const Volume& volume, const Extent& root,
                                 const std::vector<std::string_view>& components, bool joliet) {
    Walker walker(reader, volume.limit, joliet);
    Extent dir = root;
    std::string path;
    for (std::size_t i = 0; i < components.size(); ++i) {
        bool last = i + 1 == components.size();
        Result<FileExtents> entry = walker.lookup(dir, components[i], !last, path);
        if (!entry || last) return entry;
        dir = entry->parts.front();
        path.append(components[i]).push_back('/');
    }
    return Problem{Fault::kNotFound, 0, path};
}

}  // namespace

Fault volume_at_sector_16(SectorReader& reader) {
    Sector s{};
    if (!reader.read_all(kPvdSector, s.data(), 1) || !is_descriptor(s)) return Fault::kNotAnImage;
    return s[0] == 1 ? Fault::kNone : Fault::kNoPrimaryVolume;
}

Result<FileExtents> find_file(SectorReader& reader, const std::vector<std::string_view>& wanted) {
    std::vector<std::string_view> components;
    for (std::string_view component : wanted) {
        if (!component.empty()) components.push_back(component);
    }
    if (components.empty()) return Problem{Fault::kNotFound, 0, ""};
    Result<Volume> volume = read_volume(reader);
    if (!volume) return volume.problem();
    Result<FileExtents> found = find_in_tree(reader, *volume, volume->primary, components, false);
    if (found) return found;
    Problem kept = found.problem();
    auto keep = [&kept](const Problem& later) {
        if (kept.fault == Fault::kNotFound && later.fault != Fault::kNone) kept = later;
    };
    if (volume->joliet) {
        Result<FileExtents> joliet =
            find_in_tree(reader, *volume, *volume->joliet, components, true);
        if (joliet) return joliet;
        keep(joliet.problem());
    } else {
        keep(volume->joliet_problem);
    }
    // A set cut short may have lost the descriptor of the tree that held the file.
    keep(volume->unterminated);
    return kept;
}

}  // namespace disc::iso9660
