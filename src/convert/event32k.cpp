// The direct-colour event archive: 144-row pictures of 15-bit colour words, no palette.
#include <vector>

#include "bitmap/archive.hpp"
#include "convert/commands.hpp"
#include "convert/convert.hpp"

namespace vmx {

namespace {

constexpr std::int32_t kHeight = 144;

// Pictures 14 and 17 are the two double-width ones.
constexpr std::int32_t picture_width(int number) {
    return (number == 14 || number == 17) ? 576 : 288;
}

// Row by row, each straight from the stream's block where it lies whole in one.
void stage_rows(host::InStream& archive, Staging& staging, std::vector<std::uint8_t>& row) {
    for (std::int32_t r = 0; r < kHeight; ++r) {
        if (const std::uint8_t* in_place = archive.read_in_place(row.size())) {
            staging.write(in_place, row.size());
            continue;
        }
        archive.read(row.data(), row.size());
        staging.write(row.data(), row.size());
    }
}

}  // namespace

int convert_event32k(ConvertMode mode, ConversionContext& context) {
    host::InStream& archive = context.archive;
    const Command& command = command_for(mode);
    std::vector<std::uint8_t> row;
    int written = 0;
    for (int number = 1;;) {
        const std::int32_t width = picture_width(number);
        const std::uint64_t record = archive.tell();
        bool starts_unreadable = false;
        if (probe_end(archive)) {
            // A walk past damage reads on: the record's length follows from its number, so an
            // unreadable first sector costs this picture alone.
            if (!goes_past(archive, context.writer)) return written;
            archive.seek(static_cast<std::int64_t>(record));
            archive.clear_error();
            starts_unreadable = true;
        }

        row.resize(2 * static_cast<std::size_t>(width));
        const PictureWriter::Answer answer = context.writer.offer(number);
        if (answer == PictureWriter::Answer::kStop) return written;
        // A record of which nothing can be read gives no picture, only a lost stretch.
        const std::size_t bytes = row.size() * kHeight;
        if (starts_unreadable && passed_as_lost(archive, context.writer, record,
                                                sector_end_target(record + bytes, 0), number)) {
            ++number;
            continue;
        }
        if (answer == PictureWriter::Answer::kPass) {
            ++number;
            archive.seek_cur(static_cast<std::int64_t>(row.size()) * kHeight);
            if (!next_record(archive, context.writer, record, number - 1)) return written;
            continue;
        }
        context.staging.begin();
        // The rows lie one after another: read whole into the staging where it has the room.
        if (std::uint8_t* place = context.staging.room(bytes)) {
            archive.read(place, bytes);
        } else {
            stage_rows(archive, context.staging, row);
        }
        context.staging.finish();

        const PictureDescription description =
            staged_picture(context, command, number, record, width, kHeight, nullptr);
        ++number;
        deliver_picture(context, description);
        ++written;

        if (!next_record(archive, context.writer, record, number - 1)) return written;
    }
}

}  // namespace vmx
