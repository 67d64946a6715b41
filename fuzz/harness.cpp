#include "harness.hpp"

#include <dirent.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bmp_file.hpp"
#include "bitmap/staging.hpp"
#include "host/stream.hpp"
#include "messages/messages.hpp"

namespace fuzz {

namespace {

// Large enough for every picture of the real archives; a header that claims more makes the
// writes fail, which keeps each input fast and exercises the write-error path.
constexpr rlim_t kFileSizeLimit = 8 * 1024 * 1024;

[[noreturn]] void finding(const std::string& what) {
    // Through the sanitizer's report channel, which stays open when the fuzzer closes stderr.
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

void remove_tree(const std::string& dir) {
    for (const std::string& name : names_in(dir)) {
        std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            remove_tree(path);
        } else {
            ::unlink(path.c_str());
        }
    }
    ::rmdir(dir.c_str());
}

struct Workspace {
    std::string root;
    std::string temp;  // ends in the separator, as the program keeps it
    std::string out;

    Workspace() {
        const char* base = std::getenv("VMXBMP_FUZZ_DIR");
        if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0') base = "/tmp";
        std::string templ = std::string(base) + "/vmxbmp-fuzz-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) finding("cannot make the workspace in " + templ);
        root = templ;
        temp = root + "/temp/";
        out = root + "/out/";
        if (::mkdir(temp.c_str(), 0700) != 0 || ::mkdir(out.c_str(), 0700) != 0) {
            finding("cannot make the workspace directories");
        }
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur > kFileSizeLimit) {
            limit.rlim_cur = kFileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::signal(SIGXFSZ, SIG_IGN);
    }
    ~Workspace() { remove_tree(root); }
};

Workspace& workspace() {
    static Workspace ws;
    return ws;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A finished output must be exactly what its header says: no short file passes for a picture.
void check_output(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) finding(path + " is no file");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) finding("cannot open " + path);
    std::uint8_t h[54] = {};
    std::size_t got = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (got != sizeof h || h[0] != 'B' || h[1] != 'M') finding(path + " has no BMP header");
    const std::uint32_t bf_size = le32(h + 2);
    const std::uint32_t off_bits = le32(h + 10);
    const auto width = static_cast<std::int32_t>(le32(h + 18));
    const auto height = static_cast<std::int32_t>(le32(h + 22));
    const unsigned bits = static_cast<unsigned>(h[28] | h[29] << 8);
    const std::uint32_t image = le32(h + 34);
    if (bf_size != static_cast<std::uint64_t>(st.st_size)) {
        finding(path + ": bfSize " + std::to_string(bf_size) + ", file " +
                std::to_string(st.st_size));
    }
    if (width <= 0 || height <= 0 || (bits != 8 && bits != 24)) finding(path + ": bad geometry");
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits / 8 + 3) / 4 * 4;
    const std::uint32_t table = bits == 8 ? 1024 : 0;
    if (off_bits != 54 + table || image != row * static_cast<std::uint64_t>(height) ||
        bf_size != off_bits + image) {
        finding(path + ": sizes in the header disagree");
    }
}

}  // namespace

namespace {

// Reads as the archive does, except that every read touching one sector fails.
class UnreadableSector final : public host::Source {
  public:
    UnreadableSector(const std::uint8_t* data, std::size_t size, std::uint64_t sector)
        : bytes_(data, size), from_(sector * 2048), to_(from_ + 2048) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        if (offset < to_ && offset + n > from_) return -1;
        return bytes_.read_at(offset, dst, n);
    }

  private:
    host::MemorySource bytes_;
    std::uint64_t from_;
    std::uint64_t to_;
};

// Output name to content, in picture order (a longer number sorts after a shorter one).
using Outputs = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

std::vector<std::uint8_t> contents(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buffer[65536];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        std::fclose(f);
    }
    return bytes;
}

Outputs run_once(vmx::Converter converter, const Setup& setup, std::unique_ptr<host::Source> source,
                 bool keep) {
    Workspace& ws = workspace();

    vmx::RunOptions options;
    options.aspect = setup.aspect ? 1 : 0;
    options.range_low = setup.range_low;
    options.range_high = setup.range_high;
    host::InStream archive(std::move(source));
    vmx::StagingFile staging(ws.temp);
    vmx::BmpFileWriter writer(ws.out);
    vmx::ConversionObserver quiet;
    vmx::ConversionContext context{options, setup.disc, archive, staging, writer, quiet};

    try {
        converter(setup.mode, context);
    } catch (const vmx::ConversionFailure&) {
        // Damage that ends the conversion; what it leaves is checked below like any run.
    }
    staging.remove();
    for (const std::string& name : names_in(ws.temp)) {
        finding("left in the temporary directory: " + name);
    }

    Outputs outputs;
    for (const std::string& name : names_in(ws.out)) {
        const std::string path = ws.out + name;
        if (name.size() < 8 || name.compare(0, 3, "Vmx") != 0 ||
            name.compare(name.size() - 4, 4, ".bmp") != 0) {
            finding("unexpected file in the output directory: " + name);
        }
        check_output(path);
        outputs.emplace_back(name, keep ? contents(path) : std::vector<std::uint8_t>{});
        ::unlink(path.c_str());
    }
    std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size()
                                                : a.first < b.first;
    });
    return outputs;
}

}  // namespace

void convert(vmx::Converter converter, const Setup& setup, const std::uint8_t* archive,
             std::size_t size) {
    if (setup.unreadable_sector < 0) {
        run_once(converter, setup, std::make_unique<host::MemorySource>(archive, size), false);
        return;
    }
    const auto sector = static_cast<std::uint64_t>(setup.unreadable_sector);
    const Outputs clean =
        run_once(converter, setup, std::make_unique<host::MemorySource>(archive, size), true);
    const Outputs damaged =
        run_once(converter, setup, std::make_unique<UnreadableSector>(archive, size, sector), true);
    // The archive cut where the bad sector begins: what it writes needs no byte of that sector.
    const std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(size, sector * 2048));
    const Outputs before =
        run_once(converter, setup, std::make_unique<host::MemorySource>(archive, cut), true);

    if (damaged.size() > clean.size()) finding("more pictures with an unreadable sector");
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        if (damaged[i].first != clean[i].first) {
            finding("with an unreadable sector, " + damaged[i].first + " instead of " +
                    clean[i].first);
        }
        if (i + 1 < damaged.size() && damaged[i].second != clean[i].second) {
            finding(damaged[i].first + " differs although a later picture was read");
        }
    }
    // Every picture in front of the bad sector is written, and the one it falls into.
    if (damaged.size() < before.size()) {
        finding(
            "an unreadable sector lost pictures in front of it: " + std::to_string(damaged.size()) +
            " written, " + std::to_string(before.size()) + " lie before the sector");
    }
}

}  // namespace fuzz
