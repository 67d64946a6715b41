// vmxart bounded by what its input holds: the memory a run takes for many small sheets and for
// an earlier manifest at its limit, the pictures kept from an earlier manifest as their files
// show them, and names with control characters shown escaped in every text line.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/names.hpp"
#include "support.hpp"
#include "vmxart/report/manifest.hpp"
#include "vmxart_support.hpp"

namespace {

using testing_support::read_file;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::vmxart::make_sample;
using testing_support::vmxart::run_vmxart;

std::string text_of(const testing_support::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ShownName, ControlCharactersAreEscapedAndTheRestKept) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"disc1.cue", "disc1.cue"},
        {"C:\\Games\\Velmor 2.iso", "C:\\Games\\Velmor 2.iso"},
        {"a\x1b]0;owned\x07.iso", "a\\e]0;owned\\x07.iso"},
        {"one\ntwo\r\tthree", "one\\ntwo\\r\\tthree"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        // U+009B, the one-byte start of a control sequence, and U+00E9 beside it.
        {"csi\xc2\x9b"
         "2J\xc3\xa9",
         "csi\\xc2\\x9b2J\xc3\xa9"},
        {"\xe3\x83\x99\xe3\x83\xab", "\xe3\x83\x99\xe3\x83\xab"},
        {"end\xc2", "end\xc2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(host::shown_name(c.name), c.shown);
    }
}

// What the sanitizers add to a run's memory is kept small: their quarantine of freed blocks is
// turned off, so that memory handed back counts as handed back in every build.
const std::string kAsanOptions =
    "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

// Runs of vmxart with a temporary directory of their own.
struct Runs {
    ScratchDir root;
    std::string temp = root / "temp";
    Runs() { testing_support::make_dirs(temp); }
    RunResult vmxart(const std::vector<std::string>& args) const {
        std::vector<std::string> env = testing_support::vmxart::temp_env(temp);
        env.push_back(kAsanOptions);
        return run_vmxart(args, env);
    }
};

#ifndef _WIN32

// One run of vmxart, with the peak resident size of that process alone (wait4), in bytes; 0
// when the host does not say.
struct MeasuredRun {
    int status = -1;
    std::string out;
    std::string err;
    std::uint64_t peak = 0;
};

MeasuredRun measured_run(const std::vector<std::string>& args, const std::string& temp) {
    std::vector<std::string> strings = {VMXART_EXE};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<std::string> env = {"LANG=C", "PATH=/usr/bin:/bin", "TMPDIR=" + temp, kAsanOptions};
    std::vector<char*> argv;
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_path = temp + "/measured.out";
    const std::string err_path = temp + "/measured.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    MeasuredRun run;
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = text_of(read_file(out_path));
    run.err = text_of(read_file(err_path));
    run.peak = usage.ru_maxrss > 0 ? static_cast<std::uint64_t>(usage.ru_maxrss) * 1024 : 0;
    return run;
}

// What a run may take beyond the same run on a small input.
constexpr std::uint64_t kBudget = 64 << 20;

struct MeasuredRuns : Runs {
    // How much more the large run's peak is than the small one's; nothing when the host does
    // not say.
    std::optional<std::uint64_t> growth(const std::vector<std::string>& small,
                                        const std::vector<std::string>& large, MeasuredRun& run) {
        const MeasuredRun base = measured_run(small, temp);
        run = measured_run(large, temp);
        if (base.peak == 0 || run.peak == 0) return std::nullopt;
        return run.peak > base.peak ? run.peak - base.peak : 0;
    }
};

TEST(BoundedMemory, TenThousandEmptySheets) {
    MeasuredRuns m;
    const std::string few = m.root / "few";
    const std::string many = m.root / "many";
    testing_support::make_dirs(few);
    testing_support::make_dirs(many);
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "disc" + std::to_string(i) + ".cue";
        if (i < 10) write_file(few + "/" + name, std::string());
        write_file(many + "/" + name, std::string());
    }
    MeasuredRun run;
    const std::optional<std::uint64_t> growth = m.growth({"list", few}, {"list", many}, run);
    if (!growth) GTEST_SKIP() << "the host gives no peak memory of a child";
    EXPECT_NE(run.err, "");  // each sheet is no disc, and says so
    EXPECT_LT(*growth, kBudget) << "peak grew by " << (*growth >> 20) << " MiB";
}

// An earlier manifest of the largest size read, all small values: no tree of them is built.
TEST(BoundedMemory, AnEarlierManifestAtItsLimit) {
    MeasuredRuns m;
    const std::string disc = m.root / "disc";
    ASSERT_EQ(make_sample({disc}), "");
    const std::string head = "{\"discs\":[{\"error\":[0";
    const std::string tail = "]}]}";
    std::string large = head;
    large.reserve(vmx::art::kMaxManifestBytes);
    while (large.size() + 2 + tail.size() <= vmx::art::kMaxManifestBytes) large += ",0";
    large += tail;
    ASSERT_LE(large.size(), vmx::art::kMaxManifestBytes);
    testing_support::make_dirs(m.root / "small");
    testing_support::make_dirs(m.root / "large");
    write_file(m.root / "small/manifest.json", head + tail);
    write_file(m.root / "large/manifest.json", large);
    MeasuredRun run;
    const std::optional<std::uint64_t> growth =
        m.growth({"extract", "-q", "--only", "e", "-o", m.root / "small", disc},
                 {"extract", "-q", "--only", "e", "-o", m.root / "large", disc}, run);
    if (!growth) GTEST_SKIP() << "the host gives no peak memory of a child";
    EXPECT_EQ(run.status, 0) << run.err;
    // Read whole, and taken as a manifest of no pictures: the new one is written.
    const nlohmann::json written =
        nlohmann::json::parse(text_of(read_file(m.root / "large/manifest.json")));
    EXPECT_EQ(written["discs"].size(), 1u);
    EXPECT_LT(*growth, kBudget) << "peak grew by " << (*growth >> 20) << " MiB";
}

TEST(ShownName, ADiscNamedWithEscapesIsEscapedInTextAndExactInJsonAndThePage) {
    Runs m;
    const std::string name = "set \x1b]0;owned\x07\nvmxart: disc 9: forged";
    const std::string shown = "set \\e]0;owned\\x07\\nvmxart: disc 9: forged";
    const std::string disc = m.root / name;
    ASSERT_EQ(make_sample({disc}), "");
    const std::string out = m.root / "out";

    const RunResult list = m.vmxart({"list", disc});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("disc 2: " + m.root.path() + "/" + shown + "\n"), std::string::npos);
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);

    const RunResult json = m.vmxart({"list", "--json", disc});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["discs"][0]["disc"], disc);

    // A folder whose disc information is no disc's, and an argument that is nothing: their
    // error lines name them escaped; the manifest's report has them as they are.
    const std::string bad = disc + " bad";
    testing_support::make_dirs(bad);
    write_file(bad + "/velmor5.inf", std::string("nothing of the set"));
    const RunResult run = m.vmxart({"extract", "-o", out, disc, bad, disc + "-gone"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
    EXPECT_NE(run.out.find("disc 2 (" + m.root.path() + "/" + shown + "): "), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("vmxart: " + m.root.path() + "/" + shown + "-gone: "), std::string::npos)
        << run.err;
    // Every line of the text output is one of the program's: none starts inside a name.
    for (const std::string& text : {run.out, run.err}) {
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            EXPECT_NE(line.rfind("vmxart: disc 9: forged", 0), 0u) << line;
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    const nlohmann::json manifest =
        nlohmann::json::parse(text_of(read_file(out + "/manifest.json")));
    EXPECT_EQ(manifest["discs"][0]["disc"], disc);
    EXPECT_NE(run.err.find("vmxart: " + m.root.path() + "/" + shown + " bad: "), std::string::npos)
        << run.err;
    ASSERT_GE(manifest["report"].size(), 1u);
    EXPECT_EQ(manifest["report"][0].get<std::string>().rfind(bad + ": ", 0), 0u)
        << manifest["report"];
    const std::string page = text_of(read_file(out + "/index.html"));
    EXPECT_NE(page.find(name), std::string::npos);
    EXPECT_EQ(page.find(shown), std::string::npos);
}

#endif

// Every picture object of a manifest, by its output name.
std::map<std::string, nlohmann::json> pictures_of(const nlohmann::json& manifest) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& disc : manifest["discs"]) {
        for (const auto& archive : disc["archives"]) {
            for (const auto& p : archive["pictures"]) out[p["output"]] = p;
        }
    }
    return out;
}

std::string archive_of(const nlohmann::json& manifest, const std::string& letter) {
    for (const auto& disc : manifest["discs"]) {
        for (const auto& archive : disc["archives"]) {
            if (archive["family"] == letter) return archive["archive"];
        }
    }
    return "";
}

TEST(KeptPictures, AreWhatTheirFilesShow) {
    for (const char* form : {"png", "bmp"}) {
        SCOPED_TRACE(form);
        Runs m;
        const std::string disc = m.root / "disc";
        const std::string out = m.root / "out";
        ASSERT_EQ(make_sample({disc}), "");
        const RunResult first =
            m.vmxart({"extract", "-q", "-f", form, "--only", "e", "-o", out, disc});
        ASSERT_EQ(first.status, 0) << first.err;
        nlohmann::json manifest = nlohmann::json::parse(text_of(read_file(out + "/manifest.json")));
        const std::map<std::string, nlohmann::json> truth = pictures_of(manifest);
        ASSERT_GE(truth.size(), 3u);
        const std::string wide = truth.begin()->first;
        const std::string damaged = std::next(truth.begin())->first;
        const std::string coloured = std::next(truth.begin(), 2)->first;
        ASSERT_EQ(truth.at(coloured)["colour"], "palette8");
        const std::string real_archive = archive_of(manifest, "e");
        // The manifest lies about what it has checked nothing of.
        for (auto& d : manifest["discs"]) {
            for (auto& a : d["archives"]) {
                a["archive"] = "../../elsewhere.all";
                a["name"] = "Forged";
                for (auto& p : a["pictures"]) {
                    if (p["output"] == wide) {
                        p["width"] = 4000;
                        p["height"] = 3;
                    }
                    if (p["output"] == damaged) p["damaged"] = true;
                    if (p["output"] == coloured) p["colour"] = "direct15";
                }
            }
        }
        write_file(out + "/manifest.json", manifest.dump(2) + "\n");

        // Another family: the earlier pictures are kept.
        const RunResult second =
            m.vmxart({"extract", "-q", "-f", form, "--only", "w", "-o", out, disc});
        ASSERT_EQ(second.status, 0) << second.err;
        const nlohmann::json now =
            nlohmann::json::parse(text_of(read_file(out + "/manifest.json")));
        const std::map<std::string, nlohmann::json> kept = pictures_of(now);
        ASSERT_EQ(kept.count(wide), 1u);
        EXPECT_EQ(kept.at(wide)["width"], truth.at(wide)["width"]);
        EXPECT_EQ(kept.at(wide)["height"], truth.at(wide)["height"]);
        EXPECT_EQ(kept.at(wide)["earlier_run"], true);
        // Damage leaves no mark in a file: a claim of it is not carried on.
        EXPECT_EQ(kept.count(damaged), 0u);
        ASSERT_EQ(kept.count(coloured), 1u);
        EXPECT_EQ(kept.at(coloured)["colour"], "palette8");
        EXPECT_EQ(archive_of(now, "e"), real_archive);
        const std::string page = text_of(read_file(out + "/index.html"));
        EXPECT_EQ(page.find("4000 x 3"), std::string::npos);
        EXPECT_EQ(page.find("elsewhere.all"), std::string::npos);
        EXPECT_EQ(page.find("Forged"), std::string::npos);
        const std::string real_size = std::to_string(truth.at(wide)["width"].get<int>()) + " x " +
                                      std::to_string(truth.at(wide)["height"].get<int>());
        EXPECT_NE(page.find(real_size), std::string::npos);
    }
}

}  // namespace
