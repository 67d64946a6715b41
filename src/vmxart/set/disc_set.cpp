#include "vmxart/set/disc_set.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "disc/chd.hpp"
#include "disc/chd_image.hpp"
#include "disc/disc.hpp"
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
// when no thread has them in hand: one thread ahead of them all does the rest. The jobs of an
// extraction keep every core busy, and a decoding thread set aside with a hunk in hand keeps its
// reader waiting: three made a set 15 % slower and one large disc 40 % (bench/run.py
// --only-chd). A listing encodes nothing and leaves cores free, but more than three threads only
// wait for the pool's lock.
constexpr unsigned kChdThreadsExtracting = 1;
constexpr unsigned kChdThreadsListing = 3;

// The disc-info file: the game's signature, then the digit of the disc.
std::string identify(disc::DiscFiles& files, const std::string& drive, int& number) {
    disc::Result<std::unique_ptr<host::Source>> source =
        files.open(host::host_path("\\velmor5.inf"));
    if (!source) {
        const disc::Problem& problem = source.problem();
        if (!host::exists(drive)) return text::kNoSuchPath;
        if (problem.fault == disc::Fault::kNotFound)
            return format(text::kNotADisc, text::kNoDiscInfo);
        // Its record points past a cut image, or its sector cannot be read.
        if (problem.fault == disc::Fault::kExtentOutside ||
            problem.fault == disc::Fault::kUnreadable) {
            return format(text::kDiscInfoUnreadable, disc_fault_text(problem).c_str());
        }
        return format(text::kNotADisc, disc_fault_text(problem).c_str());
    }
    host::InStream info(std::move(*source));
    std::array<std::uint8_t, 8> head{};
    const std::size_t got = info.read(head.data(), head.size());
    if (info.error()) return format(text::kDiscInfoUnreadable, text::kReadError);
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
        job.error = disc_fault_text(opened.problem());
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

std::string duplicate_disc_numbers(const std::vector<Disc>& discs) {
    for (std::size_t i = 0; i < discs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (discs[i].error.empty() && discs[j].error.empty() &&
                discs[i].number == discs[j].number) {
                return format(text::kSameNumber, discs[j].given.c_str(), discs[i].given.c_str(),
                              discs[i].number);
            }
        }
    }
    return "";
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
    disc::set_chd_decoding_threads(encoding ? kChdThreadsExtracting : kChdThreadsListing);
    disc::chd::set_kept_bytes(kKeptChdBytes);
}

std::vector<DiscPlan> plan_discs(const std::vector<std::string>& given, const std::string& letters,
                                 unsigned threads) {
    const std::vector<const Command*> rows = selected_commands(letters);
    std::vector<DiscPlan> plans(given.size());
    // The discs at once; each opened once for its disc-info file and all its archives, which
    // then find its directories read already.
    each_at_once(threads, given.size(), [&](std::size_t d) {
        DiscPlan& plan = plans[d];
        disc::DiscFiles files(given[d]);
        plan.disc.given = given[d];
        plan.disc.error = identify(files, given[d], plan.disc.number);
        if (!plan.disc.error.empty()) return;
        for (const Command* command : rows) {
            bool present = false;
            ArchiveJob job = open_archive(files, plan.disc, *command, present);
            if (present) {
                plan.archives.push_back(std::move(job));
            } else {
                plan.missing += command->letter;
            }
        }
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
