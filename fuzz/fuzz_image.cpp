// The disc-image route: a mutated image becomes Read_Drive, the disc-info file and one archive
// are opened in it and read whole, and the archive is converted with the post-conditions of the
// archive targets. Input byte 0 chooses: bits 0-1 the container (.iso; raw .bin; .cue with its
// .bin; .toc with its .bin), bits 2-4 the command (e w n d s v m, e again). For the two sheets,
// bytes 1-2 give the sheet's length (little-endian) and the sheet follows; the rest is the image.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "harness.hpp"
#include "host/disc.hpp"
#include "host/stream.hpp"

namespace {

struct Route {
    const char* rel;
    vmx::ConvertMode mode;
    vmx::Converter converter;
};

const std::array<Route, 8> kRoutes = {{
    {"/velmor1/eyecatch.all", vmx::ConvertMode::kEyecatch, vmx::convert_eyecatch_wallpaper},
    {"/velmor1/wpall2.all", vmx::ConvertMode::kWallpaper, vmx::convert_eyecatch_wallpaper},
    {"/velmor1/nbgfile2.all", vmx::ConvertMode::kBackground, vmx::convert_background},
    {"/velmor1/eddata.all", vmx::ConvertMode::kEnding, vmx::convert_background},
    {"/velmor1/edstf.all", vmx::ConvertMode::kStaffRoll, vmx::convert_background},
    {"/velmor1/ebg32k.all", vmx::ConvertMode::kEvent32k, vmx::convert_event32k},
    {"/velmor3/moal.ab", vmx::ConvertMode::kMinigame, vmx::convert_minigame},
    {"/velmor1/eyecatch.all", vmx::ConvertMode::kEyecatch, vmx::convert_eyecatch_wallpaper},
}};

// More than any archive of the seeds; what lies beyond is the archive targets' ground.
constexpr std::size_t kMaxArchive = 4 * 1024 * 1024;

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

const std::string& image_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("VMXBMP_FUZZ_DIR");
        if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0') base = "/tmp";
        std::string templ = std::string(base) + "/vmxbmp-fuzz-image-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) finding("cannot make " + templ);
        return templ;
    }();
    return dir;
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
    const Route& route = kRoutes[(choice >> 2) & 7];
    data += 1;
    size -= 1;

    const std::string& dir = image_dir();
    const std::string bin = dir + "/disc.bin";
    std::string drive;
    if (container == 0 || container == 1) {
        drive = dir + (container == 0 ? "/disc.iso" : "/disc.bin");
        put(drive, data, size);
    } else {
        if (size < 2) return 0;
        std::size_t sheet = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
        drive = dir + (container == 2 ? "/disc.cue" : "/disc.toc");
        put(drive, data + 2, sheet);
        put(bin, data + 2 + sheet, size - 2 - sheet);
    }

    std::string missing;
    std::unique_ptr<host::Source> info = host::open_on_disc(drive, "/velmor5.inf", &missing);
    if (info != nullptr && !missing.empty()) finding("a file both opened and missing");
    if (info != nullptr) {
        read_whole(*info);
        std::unique_ptr<host::Source> archive = host::open_on_disc(drive, route.rel, &missing);
        if (archive != nullptr) {
            const std::vector<std::uint8_t> bytes = read_whole(*archive);
            fuzz::Setup setup;
            setup.mode = route.mode;
            fuzz::convert(route.converter, setup, bytes.data(), bytes.size());
        }
    }
    ::unlink(drive.c_str());
    ::unlink(bin.c_str());
    return 0;
}
