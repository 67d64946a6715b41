#include "postconditions.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "bitmap/picture_file.hpp"
#include "bitmap/staging.hpp"
#include "messages/messages.hpp"

namespace postconditions {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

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

// The files of a PictureFileWriter, from a walk that goes past damage as vmxart's does.
class PastDamage final : public vmx::PictureWriter {
  public:
    explicit PastDamage(vmx::PictureWriter& inner) : inner_(inner) {}
    Answer offer(int number) override { return inner_.offer(number); }
    std::string write(const vmx::PictureDescription& picture, host::Source& staged) override {
        return inner_.write(picture, staged);
    }
    bool walks_past_damage() const override { return true; }

  private:
    vmx::PictureWriter& inner_;
};

}  // namespace

Workspace::Workspace(const std::string& base, const Report& report) {
    std::string templ = base + "/vmxbmp-check-XXXXXX";
#ifdef _WIN32
    // No mkdtemp: create_directory fails on a name that exists, so a fresh one is ours alone.
    std::random_device seed;
    bool made = false;
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
        std::snprintf(templ.data() + templ.size() - 6, 7, "%06x", seed() & 0xFFFFFFu);
        std::error_code ec;
        made = fs::create_directory(templ, ec);
    }
    if (!made) {
#else
    if (::mkdtemp(templ.data()) == nullptr) {
#endif
        report("cannot make the workspace in " + templ);
        return;
    }
    root_ = templ;
    temp_ = root_ + "/temp/";
    out_ = root_ + "/out/";
    std::error_code ec;
    if (!fs::create_directory(temp_, ec) || !fs::create_directory(out_, ec)) {
        report("cannot make the workspace directories under " + root_);
    }
}

Workspace::~Workspace() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string output_fault(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return path + " is no file";
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return "cannot size " + path;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "cannot open " + path;
    std::uint8_t h[54] = {};
    const std::size_t got = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    if (got != sizeof h || h[0] != 'B' || h[1] != 'M') return path + " has no BMP header";
    const std::uint32_t bf_size = le32(h + 2);
    const std::uint32_t off_bits = le32(h + 10);
    const auto width = static_cast<std::int32_t>(le32(h + 18));
    const auto height = static_cast<std::int32_t>(le32(h + 22));
    const auto bits = static_cast<unsigned>(h[28] | h[29] << 8);
    const std::uint32_t image = le32(h + 34);
    if (bf_size != size) {
        return path + ": bfSize " + std::to_string(bf_size) + ", file " + std::to_string(size);
    }
    if (width <= 0 || height <= 0 || (bits != 8 && bits != 24)) return path + ": bad geometry";
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits / 8 + 3) / 4 * 4;
    const std::uint32_t table = bits == 8 ? 1024 : 0;
    if (off_bits != 54 + table || image != row * static_cast<std::uint64_t>(height) ||
        bf_size != off_bits + image) {
        return path + ": sizes in the header disagree";
    }
    return "";
}

Outputs run_once(Workspace& workspace, vmx::Converter converter, const Setup& setup,
                 std::unique_ptr<host::Source> source, bool keep, const Report& report) {
    vmx::RunOptions options;
    options.aspect = setup.aspect ? 1 : 0;
    options.range_low = setup.range_low;
    options.range_high = setup.range_high;
    host::InStream archive(std::move(source));
    vmx::StagingFile staging(workspace.temp());
    vmx::PictureFileWriter files(workspace.out());
    PastDamage past(files);
    vmx::PictureWriter& writer = setup.past_damage ? static_cast<vmx::PictureWriter&>(past) : files;
    vmx::ConversionObserver quiet;
    vmx::ConversionContext context{options, setup.disc, archive, staging, writer, quiet};

    try {
        converter(setup.mode, context);
    } catch (const vmx::ConversionFailure&) {
        // Damage that ends the conversion; what it leaves is checked below like any run.
    }
    staging.remove();
    for (const std::string& name : names_in(workspace.temp())) {
        report("left in the temporary directory: " + name);
        std::error_code ec;
        fs::remove(workspace.temp() + name, ec);
    }

    Outputs outputs;
    for (const std::string& name : names_in(workspace.out())) {
        const std::string path = workspace.out() + name;
        if (name.size() < 8 || name.compare(0, 3, "Vmx") != 0 ||
            name.compare(name.size() - 4, 4, ".bmp") != 0) {
            report("unexpected file in the output directory: " + name);
        } else if (const std::string fault = output_fault(path); !fault.empty()) {
            report(fault);
        }
        outputs.emplace_back(name, keep ? contents(path) : std::vector<std::uint8_t>{});
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size()
                                                : a.first < b.first;
    });
    return outputs;
}

void convert(Workspace& workspace, vmx::Converter converter, const Setup& setup,
             const std::uint8_t* archive, std::size_t size, const Report& report) {
    auto whole = [&] { return std::make_unique<host::MemorySource>(archive, size); };
    // Going past damage changes nothing in front of it: every picture of the walk that ends
    // there, byte for byte, then perhaps more.
    auto past_too = [&](std::unique_ptr<host::Source> source, const Outputs& ended) {
        Setup past = setup;
        past.past_damage = true;
        const Outputs walked =
            run_once(workspace, converter, past, std::move(source), true, report);
        if (walked.size() < ended.size()) {
            report("fewer pictures past damage: " + std::to_string(walked.size()) + " of " +
                   std::to_string(ended.size()));
            return;
        }
        for (std::size_t i = 0; i < ended.size(); ++i) {
            if (walked[i] != ended[i]) report("past damage, " + walked[i].first + " differs");
        }
    };
    if (setup.unreadable_sector < 0) {
        const Outputs ended = run_once(workspace, converter, setup, whole(), true, report);
        past_too(whole(), ended);
        return;
    }
    const auto sector = static_cast<std::uint64_t>(setup.unreadable_sector);
    auto holed = [&] { return std::make_unique<UnreadableSector>(archive, size, sector); };
    const Outputs clean = run_once(workspace, converter, setup, whole(), true, report);
    const Outputs damaged = run_once(workspace, converter, setup, holed(), true, report);
    past_too(whole(), clean);
    past_too(holed(), damaged);
    // The archive cut where the bad sector begins: what it writes needs no byte of that sector.
    const auto cut = static_cast<std::size_t>(std::min<std::uint64_t>(size, sector * 2048));
    const Outputs before =
        run_once(workspace, converter, setup, std::make_unique<host::MemorySource>(archive, cut),
                 true, report);

    if (damaged.size() > clean.size()) {
        report("more pictures with an unreadable sector");
        return;
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        if (damaged[i].first != clean[i].first) {
            report("with an unreadable sector, " + damaged[i].first + " instead of " +
                   clean[i].first);
        }
        if (i + 1 < damaged.size() && damaged[i].second != clean[i].second) {
            report(damaged[i].first + " differs although a later picture was read");
        }
    }
    // Every picture in front of the bad sector is written, and the one it falls into.
    if (damaged.size() < before.size()) {
        report(
            "an unreadable sector lost pictures in front of it: " + std::to_string(damaged.size()) +
            " written, " + std::to_string(before.size()) + " lie before the sector");
    }
}

}  // namespace postconditions
