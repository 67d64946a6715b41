// Many disc arguments: a file given again and again is one disc, said once, and costs no more
// than once; a run takes a bounded number of discs; a descriptor the system refuses says so.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files.hpp"
#include "support.hpp"
#include "vmxart/set/disc_set.hpp"
#include "vmxart/set/expand_discs.hpp"
#include "vmxart_support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testing_support::host_lines;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::vmxart::make_sample;
using testing_support::vmxart::run_vmxart;
using testing_support::vmxart::temp_env;

std::string playlist_of(const std::string& entry, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += entry + "\n";
    return text;
}

#ifndef _WIN32
// The peak resident memory of one run of vmxart, in KiB, from the kernel's account of that child
// alone (wait4), its output thrown away.
long peak_kib_of_run(const std::vector<std::string>& args, const std::string& temp) {
    std::vector<std::string> argv_text = {VMXART_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string tmpdir = "TMPDIR=" + temp;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::putenv(const_cast<char*>(tmpdir.c_str()));
        ::execv(VMXART_EXE, argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}
#endif

// A playlist naming one CHD image a thousand times: list and extract take the disc once, say so
// once, and hold no more memory than for the image given once.
TEST(VmxartManyDiscs, OneImageAThousandTimesIsOneDisc) {
    if (std::string why = testing_support::images::why_no_chd(); !why.empty()) GTEST_SKIP() << why;
    ScratchDir root;
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    const std::string tree = root / "disc";
    ASSERT_EQ(make_sample({tree}), "");
    const std::string iso = root / "disc.iso";
    const std::string chd = root / "disc.chd";
    testing_support::images::make_iso_of(tree, iso, "-R");
    testing_support::images::make_chd_of(iso, {}, chd, "");
    const std::string playlist = root / "many.m3u";
    testing_support::write_file(playlist, playlist_of("disc.chd", 1000));
    const std::string said = host_lines("vmxart: " + chd + ": given 1000 times; taken once\n");

    const RunResult once = run_vmxart({"list", chd}, temp_env(temp));
    ASSERT_EQ(once.status, 0) << once.err;
    const RunResult many = run_vmxart({"list", playlist}, temp_env(temp));
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, said);
    EXPECT_EQ(many.out, once.out);

    const std::string out_once = root / "out-once";
    const std::string out_many = root / "out-many";
    const RunResult x_once =
        run_vmxart({"extract", "-q", "--no-gallery", "-o", out_once, chd}, temp_env(temp));
    ASSERT_EQ(x_once.status, 0) << x_once.err;
    const RunResult x_many =
        run_vmxart({"extract", "-q", "--no-gallery", "-o", out_many, playlist}, temp_env(temp));
    EXPECT_EQ(x_many.status, 0);
    EXPECT_EQ(x_many.err, said);
    EXPECT_EQ(testing_support::list_dir(out_many), testing_support::list_dir(out_once));
    const std::string disc_dir = testing_support::list_dir(out_once).front();
    EXPECT_EQ(testing_support::list_dir(out_many + kSep + disc_dir),
              testing_support::list_dir(out_once + kSep + disc_dir));

#ifndef _WIN32
    // Each disc opened held its image's map and hunk cache: a thousand of them were gigabytes.
    // The sanitizers' shadow memory scales both runs alike, so the bound holds under them too.
    for (const char* command : {"list", "extract"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        const bool extract = std::string(command) == "extract";
        if (extract) args.insert(args.end(), {"-q", "--no-gallery", "-o"});
        const auto run_args = [&](const std::string& disc, const std::string& out) {
            std::vector<std::string> a = args;
            if (extract) a.push_back(out);
            a.push_back(disc);
            return a;
        };
        const long single = peak_kib_of_run(run_args(chd, root / "rss-once"), temp);
        const long repeated = peak_kib_of_run(run_args(playlist, root / "rss-many"), temp);
        ASSERT_GT(single, 0);
        ASSERT_GT(repeated, 0);
        EXPECT_LT(repeated, 2 * single + 32 * 1024) << single << " KiB once";
    }
#endif
}

// Another path to the same file or folder is the same disc: taken once, not a clash of numbers.
TEST(VmxartManyDiscs, TwoPathsToOneDiscAreOneDisc) {
    ScratchDir root;
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    const std::string disc = root / "disc";
    ASSERT_EQ(make_sample({disc}), "");
    testing_support::make_dirs(root / "sub");
    struct Case {
        const char* name;
        std::string other;
    };
    std::vector<Case> cases = {
        {"through ..", root / ("sub" + kSep + ".." + kSep + "disc")},
        {"the same path", disc},
    };
#ifndef _WIN32
    // A folder's symbolic link is POSIX's; Windows links files only (hard links).
    const std::string link = root / "link";
    std::filesystem::create_directory_symlink(disc, link);
    cases.push_back({"a symbolic link", link});
#endif
    const RunResult alone = run_vmxart({"list", disc}, temp_env(temp));
    ASSERT_EQ(alone.status, 0) << alone.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_vmxart({"list", disc, c.other}, temp_env(temp));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, host_lines("vmxart: " + disc + ": given 2 times; taken once\n"));
        EXPECT_EQ(r.out, alone.out);
        // Windows drops a name's trailing dots: the case's name is no folder name.
        const std::string out = root / std::string("out").append(std::to_string(&c - cases.data()));
        const RunResult x = run_vmxart({"extract", "-q", "-o", out, c.other, disc}, temp_env(temp));
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, host_lines("vmxart: " + c.other + ": given 2 times; taken once\n"));
    }
}

// Past the cap, one line ends the run before anything more is looked at or written.
TEST(VmxartManyDiscs, MoreDiscsThanTheCapEndTheRun) {
    ScratchDir root;
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    std::vector<std::string> files;
    for (std::size_t i = 0; i <= vmx::art::kMaxDiscs; ++i) {
        const std::string number = std::to_string(i);
        files.push_back(root / std::string("x").append(number).append(".iso"));
        testing_support::write_file(files.back(), std::string("no disc ").append(number));
    }
    const std::string too_many = host_lines(
        "vmxart: more than 64 discs given (a set has 9): give vmxart at most 64 at a time; "
        "nothing was done\n");
    const std::string out = root / "out";
    for (std::size_t discs : {vmx::art::kMaxDiscs, vmx::art::kMaxDiscs + 1}) {
        for (const std::vector<std::string>& head :
             {std::vector<std::string>{"list"}, std::vector<std::string>{"extract", "-o", out}}) {
            SCOPED_TRACE(head[0] + " of " + std::to_string(discs));
            std::vector<std::string> args = head;
            args.insert(args.end(), files.begin(),
                        files.begin() + static_cast<std::ptrdiff_t>(discs));
            // The same file again and again counts once.
            args.insert(args.end(), 100, files.front());
            const RunResult r = run_vmxart(args, temp_env(temp));
            EXPECT_EQ(r.status, 1);
            if (discs > vmx::art::kMaxDiscs) {
                EXPECT_EQ(r.err, too_many);
                EXPECT_EQ(r.out, "");
            } else {
                // Every disc is said to be none, and the cap is not met.
                EXPECT_EQ(r.err.find("more than"), std::string::npos);
                EXPECT_NE(r.err.find(files[discs - 1] + ": not a disc"), std::string::npos)
                    << r.err;
            }
            EXPECT_FALSE(testing_support::file_exists(out));
        }
    }
}

#ifndef _WIN32
// A disc the system gives no descriptor for says so, not that it cannot be opened. The limit is
// lowered in this process, around the planning alone: in a whole run under a low limit the
// sanitizers, which probe memory through a pipe, fail first.
TEST(VmxartManyDiscs, NoDescriptorLeftIsSaidWithItsReason) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    ScratchDir root;
    const std::string tree = root / "disc";
    ASSERT_EQ(make_sample({tree}), "");
    const std::string iso = root / "disc.iso";
    testing_support::images::make_iso_of(tree, iso, "-R");
    // Once with descriptors to spare, which also leaves the checks the sanitizers make of the
    // planning's types known to them.
    const std::vector<vmx::art::DiscPlan> sound = vmx::art::plan_discs({iso}, "", 1);
    ASSERT_EQ(sound.size(), 1u);
    ASSERT_EQ(sound[0].disc.error, "");

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> held;
    std::vector<vmx::art::DiscPlan> starved;
    {
        struct rlimit low = saved;
        low.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
        starved = vmx::art::plan_discs({iso}, "", 1);
        for (int fd : held) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    ASSERT_EQ(starved.size(), 1u);
    EXPECT_EQ(starved[0].disc.error, "cannot be read: " + host::error_text(EMFILE));
    EXPECT_EQ(host::error_text(EMFILE), "too many open files");
}
#endif

}  // namespace
