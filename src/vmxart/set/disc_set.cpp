#include "vmxart/set/disc_set.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>

#include "disc/chd.hpp"
#include "disc/chd_image.hpp"
#include "disc/disc.hpp"
#include "disc/iso9660.hpp"
#include "disc/sheets.hpp"
#include "host/bytes.hpp"
#include "host/files.hpp"
#include "messages/messages.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/set/disc_faults.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

namespace {

// The hunks of CHD images that copies read again, kept for the run: a set's discs repeat much of
// their art.
constexpr std::size_t kKeptChdBytes = 32 << 20;
// Every archive of a set streams at once, and each job decompresses the hunks it needs itself
// when no thread has them in hand. An extraction has the default decoding threads, but only as
// many decode at once as its scheduler has threads without work (one at least): a
// decoding thread set aside with a hunk in hand keeps its reader waiting (three fixed threads
// made a set 15 % slower and one large disc 40 %, bench/run.py --only-chd), while at the end of a
// run most threads wait for the last walks, which the idle ones then feed. A listing encodes
// nothing and leaves cores free, but more than three threads only wait for the pool's lock.
constexpr unsigned kChdThreadsListing = 3;

// How far an image reaches when its file holds fewer sectors than its volume records.
struct Cut {
    std::uint32_t held = 0;
    std::uint32_t recorded = 0;
};

// Nothing for a directory, an image that holds its whole volume, or one whose primary volume
// descriptor cannot be read (the reader says what is wrong with that).
std::optional<Cut> cut_of(disc::SectorReader* sectors) {
    if (sectors == nullptr) return std::nullopt;
    std::array<std::uint8_t, disc::kSectorSize> pvd{};
    if (!sectors->read_all(disc::iso9660::kPvdSector, pvd.data(), 1) || pvd[0] != 1 ||
        std::memcmp(pvd.data() + 1, "CD001", 5) != 0) {
        return std::nullopt;
    }
    const Cut cut{sectors->sector_count(), host::read_le32(pvd.data() + 80)};
    if (cut.held >= cut.recorded) return std::nullopt;
    return cut;
}

std::string cut_text(const Cut& cut) {
    return format(text::kImageCutShort, cut.held, cut.recorded);
}

// Whether any sector of a file of the disc lies at or past end.
bool reaches(disc::SectorReader& sectors, const std::string& rel, std::uint32_t end) {
    const disc::Result<disc::iso9660::FileExtents> file =
        disc::iso9660::find_file(sectors, host::path_components(rel));
    if (!file) return false;
    return std::any_of(file->parts.begin(), file->parts.end(), [&](const auto& part) {
        return part.lsn + (part.size + disc::kSectorSize - 1) / disc::kSectorSize > end;
    });
}

// Faults of a disc that is read and holds nothing of the set: the user has given another disc.
// Every other fault is damage, a cut or a missing piece of this one.
bool holds_no_disc(disc::Fault fault) {
    using disc::Fault;
    return fault == Fault::kNotFound || fault == Fault::kNotAnImage ||
           fault == Fault::kNoPrimaryVolume || fault == Fault::kSheetTooLarge ||
           fault == Fault::kChdNoDataTrack;
}

// A fault in English; a file the system refused to open for want of descriptors says so.
std::string fault_text(const disc::Problem& problem) {
    if (problem.fault == disc::Fault::kCannotOpen) {
        if (const int code = host::take_file_error(); host::out_of_descriptors(code))
            return host::error_text(code);
    }
    return disc_fault_text(problem);
}

// Why the disc cannot be read: the cut of its image when it has one.
std::string unreadable(const std::optional<Cut>& cut, const std::string& reason) {
    return format(text::kCannotReadDisc, cut ? cut_text(*cut).c_str() : reason.c_str());
}

// The disc-info file: the game's signature, then the digit of the disc.
std::string identify(disc::DiscFiles& files, const std::string& drive, int& number,
                     std::optional<Cut>& cut) {
    disc::Result<std::unique_ptr<host::Source>> source =
        files.open(host::host_path("\\velmor5.inf"));
    cut = cut_of(files.image_sectors());
    if (!source) {
        const disc::Problem& problem = source.problem();
        if (!host::exists(drive)) return text::kNoSuchPath;
        if (problem.fault == disc::Fault::kNotFound)
            return format(text::kNotADisc, text::kNoDiscInfo);
        if (holds_no_disc(problem.fault))
            return format(text::kNotADisc, disc_fault_text(problem).c_str());
        // A sheet made on another machine: its data file was looked for there and beside it.
        // The path of a name relative to the sheet begins with the sheet's folder.
        const std::string folder = host::directory_of(drive);
        if (problem.fault == disc::Fault::kSheetMissingFile &&
            disc::sheets::is_absolute_name(problem.path) &&
            (folder.empty() || problem.path.compare(0, folder.size(), folder) != 0)) {
            const std::string beside =
                folder + std::string(disc::sheets::file_name_of(problem.path));
            return unreadable(
                cut, format(text::kSheetFileMissingBeside, problem.path.c_str(), beside.c_str()));
        }
        // Its record points past a cut image, or its sector cannot be read.
        if (!cut && (problem.fault == disc::Fault::kExtentOutside ||
                     problem.fault == disc::Fault::kUnreadable)) {
            return format(text::kDiscInfoUnreadable, disc_fault_text(problem).c_str());
        }
        return unreadable(cut, fault_text(problem));
    }
    host::InStream info(std::move(*source));
    std::array<std::uint8_t, 8> head{};
    const std::size_t got = info.read(head.data(), head.size());
    if (info.error()) {
        return cut ? unreadable(cut, "") : format(text::kDiscInfoUnreadable, text::kReadError);
    }
    const bool signed_by_game = got >= 7 && std::memcmp(head.data(), "VELMOR2", 7) == 0;
    if (got < 7) return format(text::kDiscInfoUnreadable, text::kCutShort);
    if (!signed_by_game) return format(text::kNotADisc, text::kNotOfTheSet);
    if (got < 8 || head[7] < '1' || head[7] > '9')
        return format(text::kNotADisc, text::kNoDiscNumber);
    number = head[7] - '0';
    return "";
}

// An archive of a disc: opened, or not on the disc, or named but hidden by damage.
ArchiveJob open_archive(disc::DiscFiles& files, const Disc& disc, const Command& command,
                        bool& present) {
    ArchiveJob job;
    job.command = &command;
    disc::Result<std::unique_ptr<host::Source>> opened =
        files.open(archive_rel_path(command, disc.number));
    present = opened || opened.problem().fault != disc::Fault::kNotFound;
    if (opened) {
        job.source = std::move(*opened);
    } else if (present) {
        job.error = fault_text(opened.problem());
    }
    return job;
}

// Damage of a directory hides every archive in it alike: said once for the disc, not once for
// each archive.
void take_shared_damage(DiscPlan& plan) {
    std::vector<ArchiveJob> kept;
    for (ArchiveJob& job : plan.archives) {
        const bool shared =
            !job.error.empty() &&
            std::count_if(plan.archives.begin(), plan.archives.end(),
                          [&](const ArchiveJob& other) { return other.error == job.error; }) > 1;
        if (!shared) {
            kept.push_back(std::move(job));
        } else if (std::find(plan.errors.begin(), plan.errors.end(), job.error) ==
                   plan.errors.end()) {
            plan.errors.push_back(job.error);
        }
    }
    plan.archives = std::move(kept);
}

}  // namespace

std::vector<std::string> duplicate_disc_numbers(const std::vector<Disc>& discs) {
    std::vector<std::string> clashes;
    std::vector<bool> told(discs.size(), false);
    for (std::size_t i = 0; i < discs.size(); ++i) {
        if (told[i] || !discs[i].error.empty()) continue;
        std::vector<const std::string*> same;
        for (std::size_t j = i; j < discs.size(); ++j) {
            if (discs[j].error.empty() && discs[j].number == discs[i].number) {
                same.push_back(&discs[j].given);
                told[j] = true;
            }
        }
        if (same.size() == 2) {
            clashes.push_back(
                format(text::kSameNumber, same[0]->c_str(), same[1]->c_str(), discs[i].number));
        } else if (same.size() > 2) {
            std::string all;
            for (std::size_t k = 0; k < same.size(); ++k)
                all += (k == 0 ? "" : k + 1 == same.size() ? " and " : ", ") + *same[k];
            clashes.push_back(format(text::kSameNumberMany, all.c_str(), discs[i].number));
        }
    }
    return clashes;
}

std::vector<const Command*> selected_commands(const std::string& letters) {
    std::vector<const Command*> rows;
    for (const Command& c : commands()) {
        if (letters.empty() || letters.find(c.letter) != std::string::npos) rows.push_back(&c);
    }
    return rows;
}

std::string shown_archive_path(const Command& command, int disc_number) {
    std::string rel = archive_rel_path(command, disc_number);
    if (!rel.empty() && rel.front() == host::kSeparator) rel.erase(0, 1);
    for (char& c : rel) {
        if (c == host::kSeparator) c = '/';
    }
    return rel;
}

void prepare_chd_reading(bool encoding) {
    disc::set_chd_decoding_threads(encoding ? 0 : kChdThreadsListing);
    disc::set_chd_idle_processors(encoding ? 1 : UINT_MAX);
    disc::chd::set_kept_bytes(kKeptChdBytes);
}

void lend_idle_threads_to_chd(Scheduler& scheduler) {
    scheduler.observe_idle([](unsigned idle) { disc::set_chd_idle_processors(idle); });
}

std::vector<DiscPlan> plan_discs(const std::vector<std::string>& given, const std::string& letters,
                                 unsigned threads, std::vector<std::string>* clashes) {
    const std::vector<const Command*> rows = selected_commands(letters);
    std::vector<DiscPlan> plans(given.size());
    // The discs at once; each opened once for its disc-info file and, once every number is
    // known, all its archives, which then find its directories read already.
    std::vector<std::unique_ptr<disc::DiscFiles>> opened(given.size());
    std::vector<std::optional<Cut>> cuts(given.size());
    each_at_once(threads, given.size(), [&](std::size_t d) {
        DiscPlan& plan = plans[d];
        host::take_file_error();  // what an earlier disc of this thread left
        opened[d] = std::make_unique<disc::DiscFiles>(given[d]);
        plan.disc.given = given[d];
        plan.disc.error = identify(*opened[d], given[d], plan.disc.number, cuts[d]);
        if (!plan.disc.error.empty()) opened[d].reset();
    });
    // Two discs of one number are refused by their numbers, before an archive is opened.
    if (clashes != nullptr) {
        std::vector<Disc> discs;
        for (const DiscPlan& plan : plans) discs.push_back(plan.disc);
        *clashes = duplicate_disc_numbers(discs);
        if (!clashes->empty()) return plans;
    }
    each_at_once(threads, given.size(), [&](std::size_t d) {
        if (opened[d] == nullptr) return;
        DiscPlan& plan = plans[d];
        disc::DiscFiles& files = *opened[d];
        const std::optional<Cut>& cut = cuts[d];
        bool lost = false;
        for (const Command* command : rows) {
            bool present = false;
            ArchiveJob job = open_archive(files, plan.disc, *command, present);
            if (present) {
                lost = lost || !job.error.empty() ||
                       (cut && reaches(*files.image_sectors(),
                                       archive_rel_path(*command, plan.disc.number), cut->held));
                plan.archives.push_back(std::move(job));
            } else {
                plan.missing += command->letter;
            }
        }
        // What the cut takes away is said once for the disc, before what each archive lost.
        if (cut && lost)
            plan.errors.push_back(format(text::kCannotReadWhole, cut_text(*cut).c_str()));
        opened[d].reset();
    });
    // Every disc holds an eyecatch, a background and a wallpaper archive.
    const bool asked_for_common = std::any_of(rows.begin(), rows.end(), [](const Command* c) {
        return c->letter == 'e' || c->letter == 'n' || c->letter == 'w';
    });
    for (DiscPlan& plan : plans) {
        if (!plan.disc.error.empty()) continue;
        take_shared_damage(plan);
        if (plan.archives.empty() && plan.errors.empty() && asked_for_common)
            plan.errors.push_back(text::kNoArchives);
    }
    return plans;
}

}  // namespace vmx::art
