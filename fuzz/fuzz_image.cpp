// The disc-image route: a mutated image becomes Read_Drive, the disc-info file and one archive
// are opened in it and read whole, and the archive is converted from the image with the
// post-conditions of the archive targets. Input byte 0 chooses: bits 0-1 the container (.iso;
// raw .bin; .cue with its .bin; .toc with its .bin), bits 2-4 the command (e n w v d s m, e).
// For the two sheets, bytes 1-2 give the sheet's length (little-endian) and the sheet follows;
// the rest is the image.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "convert/commands.hpp"
#include "disc/disc.hpp"
#include "harness.hpp"
#include "host/stream.hpp"
#include "postconditions.hpp"

namespace {

// More than any archive of the seeds; what lies beyond is the archive targets' ground.
constexpr std::size_t kMaxArchive = 4 * 1024 * 1024;

using fuzz::finding;
using fuzz::kAbort;

// The image files, and the workspace of the conversions.
struct Places {
    std::string images;
    postconditions::Workspace workspace;
    Places() : images(make_dir()), workspace(fuzz::workspace_base(), kAbort) {}
    static std::string make_dir() {
        std::string templ = fuzz::workspace_base() + "/vmxbmp-fuzz-image-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) finding("cannot make " + templ);
        return templ;
    }
};

Places& places() {
    static Places p;
    return p;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) ||
        std::fclose(f) != 0) {
        finding("cannot write " + path);
    }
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
        if (got < 0) break;  // an unreadable sector ends the archive here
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
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    const int container = choice & 3;
    const auto all = vmx::commands();
    const vmx::Command& command = all[((choice >> 2) & 7) % all.size()];
    data += 1;
    size -= 1;

    const std::string& dir = places().images;
    const std::string bin = dir + "/disc.bin";
    std::string drive;
    if (container == 0 || container == 1) {
        drive = dir + (container == 0 ? "/disc.iso" : "/disc.bin");
        put(drive, data, size);
    } else {
        if (size < 2) return 0;
        const std::size_t sheet =
            std::min<std::size_t>(static_cast<std::size_t>(data[0] | data[1] << 8), size - 2);
        drive = dir + (container == 2 ? "/disc.cue" : "/disc.toc");
        put(drive, data + 2, sheet);
        put(bin, data + 2 + sheet, size - 2 - sheet);
    }

    disc::Result<std::unique_ptr<host::Source>> info = disc::open_on_disc(drive, "/velmor5.inf");
    if (!info && info.problem().fault == disc::Fault::kNone) finding("a failure without a reason");
    if (info && *info == nullptr) finding("an opened file without a source");
    if (info) {
        // The disc number as the disc check reads it.
        const std::vector<std::uint8_t> head = read_whole(**info);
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
    ::unlink(bin.c_str());
    return 0;
}
