// A finished extraction as the page and the manifest show it: this run's discs and pictures, with
// the pictures an earlier run into the same folder left there unchanged merged into their disc,
// family and number.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vmxart/report/listing.hpp"

namespace vmx::art {

// A written picture of an earlier run's manifest, and where it came from.
struct EarlierPicture {
    int disc_number = 0;
    std::string disc;  // as that run was given it
    char letter = '?';
    std::string family;
    std::string archive;
    ListedPicture picture;
    PictureFiles files;  // files.picture is set
};

// This run's pictures as the page and the manifest read them: an archive's pictures one at a
// time, so that a run of any size holds no second record of each. The two are made at once:
// every member may be called from two threads at the same time.
class RunPictures {
  public:
    virtual ~RunPictures() = default;
    // files is null for a picture that left no record of its files.
    using Visit = std::function<void(const ListedPicture&, const PictureFiles*)>;
    // The pictures of archive `archive` of this run's disc `disc`, in number order.
    virtual void each(std::size_t disc, std::size_t archive, const Visit& visit) const = 0;
    virtual std::uint64_t count(std::size_t disc, std::size_t archive) const = 0;
    virtual std::uint64_t damaged(std::size_t disc, std::size_t archive) const = 0;
    // Whether this run recorded the files of a picture of that output name.
    virtual bool has_files(const std::string& output) const = 0;
};

// One extraction as the page and the manifest show it. The discs' archives are read for their
// own fields only: their pictures come from pictures.
struct RunOutline {
    const std::vector<DiscListing>& discs;  // this run's, in the order given
    const RunPictures& pictures;
    const std::vector<EarlierPicture>& earlier;  // kept from earlier runs
    const std::vector<std::string>& problems;    // this run's report, a line each
    const RunSettings* settings = nullptr;       // the manifest's record of the options
};

// This run's discs with the kept pictures of earlier runs put into their disc and family (a disc
// or family this run did not read is added after those it did, in number and table order); the
// pictures of each family by number. An earlier picture whose name this run recorded, or one
// shown before, is left out.
struct ViewArchive {
    const ListedArchive* head = nullptr;  // its fields but the pictures
    bool this_run = false;
    std::size_t run_archive = 0;                 // its index in this run's disc, when this_run
    std::vector<const EarlierPicture*> earlier;  // by number
};
struct ViewDisc {
    const DiscListing* head = nullptr;  // its fields but the archives
    std::size_t run_disc = 0;           // its index in this run's discs, when one of them
    std::vector<ViewArchive> archives;
};
struct RunView {
    std::vector<ViewDisc> discs;
    std::size_t discs_of_this_run = 0;  // the first ones; the rest hold earlier pictures only
    std::size_t earlier_shown = 0;
    std::deque<DiscListing> added_discs;
    std::deque<ListedArchive> added_archives;

    // Every picture of an archive of the view in order, this run's and earlier ones.
    void each(const RunOutline& run, const ViewDisc& disc, const ViewArchive& archive,
              const RunPictures::Visit& visit) const;
};
RunView view_of_run(const RunOutline& run);

// This run's totals of a disc of run.discs, as the page and the manifest give them.
DiscTotals disc_totals(const RunOutline& run, std::size_t disc);

// Where a document goes as it is made, a piece at a time.
using TextSink = std::function<void(std::string_view)>;
// A piece of about this size is handed on at once.
inline constexpr std::size_t kTextPiece = 64 << 10;

// Writes a document of the run a piece at a time: the page or the manifest.
using DocumentWriter = void (*)(const RunOutline& run, const TextSink& sink);

}  // namespace vmx::art
