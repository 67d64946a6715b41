/*
 * Turns a run, merged with the pictures kept from earlier runs, into one JSON document. Nested
 * callbacks walk discs, archives and pictures while the text gathers in a single string, which
 * goes to the sink and is emptied between pictures, so the whole document is never held at once.
 */
#include "vmxart/report/manifest.hpp"

#include "vmxart/report/json_writer.hpp"

namespace vmx::art {

void write_manifest(const RunOutline& run, const TextSink& sink) {
    const RunView view = view_of_run(run);
    std::string out;
    JsonWriter json(out);
    write_document_json(
        json,
        [&] {
            for (std::size_t d = 0; d < view.discs.size(); ++d) {
                const ViewDisc& disc = view.discs[d];
                // The totals are this run's: pictures kept from earlier runs are not counted.
                DiscTotals totals;
                // The view keeps this run's discs first and in their order, so d also indexes
                // run.discs; an added disc has no entry there.
                if (d < view.discs_of_this_run) totals = disc_totals(run, d);
                write_disc_json(json, *disc.head, totals, [&] {
                    for (const ViewArchive& archive : disc.archives) {
                        write_archive_json(json, *archive.head, [&] {
                            view.each(run, disc, archive,
                                      [&](const ListedPicture& p, const PictureFiles* files) {
                                          write_picture_json(json, p, files);
                                          if (out.size() < kTextPiece) return;
                                          sink(out);
                                          out.clear();
                                      });
                        });
                    }
                });
            }
        },
        &run.problems, run.settings);
    out += '\n';
    // The remainder goes out whatever its size.
    sink(out);
}

}  // namespace vmx::art
