/*
 * Merges two sources of pictures without copying this run's own. view_of_run builds a skeleton of
 * discs and archives that points into the run, and hangs the earlier pictures on it, sorted by
 * number. RunView::each later interleaves those with the pictures the run hands out one at a time,
 * while disc_totals counts from the run alone.
 */
#include "vmxart/report/run_view.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "convert/commands.hpp"

namespace vmx::art {

namespace {

// A letter not in the table gets the table's size, so it sorts after every known one.
std::size_t table_position(char letter) {
    const auto rows = commands();
    std::size_t i = 0;
    while (i < rows.size() && rows[i].letter != letter) ++i;
    return i;
}

}  // namespace

// The view holds pointers into run, which must therefore outlive it.
RunView view_of_run(const RunOutline& run) {
    RunView view;
    for (std::size_t d = 0; d < run.discs.size(); ++d) {
        ViewDisc disc;
        disc.head = &run.discs[d];
        disc.run_disc = d;
        for (std::size_t a = 0; a < run.discs[d].archives.size(); ++a)
            disc.archives.push_back({&run.discs[d].archives[a], true, a, {}});
        view.discs.push_back(std::move(disc));
    }
    view.discs_of_this_run = run.discs.size();
    std::set<std::string> shown;
    for (const EarlierPicture& e : run.earlier) {
        // Testing this run's files first keeps their names out of the set; the insertion then
        // fails for a name already shown.
        if (run.pictures.has_files(e.picture.output) || !shown.insert(e.picture.output).second)
            continue;
        ++view.earlier_shown;
        // A disc that carries an error never matches, so earlier pictures of its number go to an
        // added disc.
        auto disc = std::find_if(view.discs.begin(), view.discs.end(), [&](const ViewDisc& d) {
            return d.head->error.empty() && d.head->number == e.disc_number;
        });
        if (disc == view.discs.end()) {
            // After this run's discs, in number order.
            auto at = view.discs.begin() + static_cast<std::ptrdiff_t>(view.discs_of_this_run);
            while (at != view.discs.end() && at->head->number < e.disc_number) ++at;
            // A deque keeps its elements in place as it grows at the end, so the head pointers
            // taken from it stay good.
            DiscListing& added = view.added_discs.emplace_back();
            added.disc = e.disc;
            added.number = e.disc_number;
            ViewDisc entry;
            entry.head = &added;
            disc = view.discs.insert(at, std::move(entry));
        }
        std::vector<ViewArchive>& archives = disc->archives;
        auto archive = std::find_if(archives.begin(), archives.end(), [&](const ViewArchive& a) {
            return a.head->letter == e.letter;
        });
        if (archive == archives.end()) {
            auto at = archives.begin();
            while (at != archives.end() &&
                   table_position(at->head->letter) < table_position(e.letter))
                ++at;
            ListedArchive& added = view.added_archives.emplace_back();
            added.letter = e.letter;
            added.family = e.family;
            added.archive = e.archive;
            archive = archives.insert(at, ViewArchive{&added, false, 0, {}});
        }
        std::vector<const EarlierPicture*>& pictures = archive->earlier;
        // The upper bound puts equal numbers in the order run.earlier has them.
        auto at = std::upper_bound(
            pictures.begin(), pictures.end(), e.picture.number,
            [](int number, const EarlierPicture* p) { return number < p->picture.number; });
        pictures.insert(at, &e);
    }
    return view;
}

void RunView::each(const RunOutline& run, const ViewDisc& disc, const ViewArchive& archive,
                   const RunPictures::Visit& visit) const {
    // Shared by all calls of the lambda below, so each earlier picture is visited once. With 3 and
    // 5 from this run and 3, 4 and 7 from earlier, the order is 3, earlier 3, 4, 5, 7.
    std::size_t next = 0;
    PictureFiles files;
    // An earlier picture goes after this run's of the same number.
    auto earlier_before = [&](int number) {
        for (; next < archive.earlier.size() && archive.earlier[next]->picture.number < number;
             ++next) {
            // Copied because the flag is set on it; the next earlier picture overwrites it, so a
            // visitor must not keep the pointer.
            files = archive.earlier[next]->files;
            files.earlier = true;
            visit(archive.earlier[next]->picture, &files);
        }
    };
    if (archive.this_run) {
        run.pictures.each(disc.run_disc, archive.run_archive,
                          [&](const ListedPicture& p, const PictureFiles* f) {
                              earlier_before(p.number);
                              visit(p, f);
                              // Ties go to this run's picture first.
                              earlier_before(p.number + 1);
                          });
    }
    // Gives what follows this run's last picture, or the whole list when the archive is not of
    // this run.
    earlier_before(std::numeric_limits<int>::max());
}

DiscTotals disc_totals(const RunOutline& run, std::size_t disc) {
    DiscTotals totals;
    const DiscListing& listing = run.discs[disc];
    for (std::size_t a = 0; a < listing.archives.size(); ++a) {
        totals.pictures += run.pictures.count(disc, a);
        totals.placeholders += listing.archives[a].placeholders;
        // Damage adds up from three levels: pictures, archives and, after the loop, the disc's own
        // errors.
        totals.damaged += run.pictures.damaged(disc, a) + listing.archives[a].damage_count();
    }
    totals.damaged += listing.errors.size();
    return totals;
}

}  // namespace vmx::art
