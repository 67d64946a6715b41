// vmxart tells the whole truth: every loss of a damaged or cut disc is an error with its reason,
// the disc is read once, the queue and the staging keep their bounds, and list's JSON keeps its
// schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bitmap/staging.hpp"
#include "digest/sha256.hpp"
#include "host/files.hpp"
#include "host/stream.hpp"
#include "support.hpp"
#include "vmxart/command_line.hpp"
#include "vmxart/run.hpp"
#include "vmxart/run/picture_records.hpp"
#include "vmxart/run/scheduler.hpp"
#include "vmxart/run/spill_staging.hpp"
#include "vmxart/set/disc_set.hpp"
#include "vmxart_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::host_lines;
using testing_support::host_seps;
using testing_support::kSep;
using testing_support::RunResult;
using testing_support::ScratchDir;

using testing_support::vmxart::make_sample;

RunResult vmxart(const std::vector<std::string>& args, const std::string& temp) {
    return testing_support::vmxart::run_vmxart(args, testing_support::vmxart::temp_env(temp));
}

void cut_file(const std::string& path, std::uintmax_t size) {
    fs::resize_file(testing_support::fs_path(path), size);
}

// A sample set of two discs in a scratch directory, with a temporary directory of its own.
struct SampleSet {
    ScratchDir root;
    std::string temp = root / "temp";
    std::string disc1 = root / ("set" + kSep + "disc1");
    std::string disc2 = root / ("set" + kSep + "disc2");
    std::string error;
    SampleSet() {
        testing_support::make_dirs(temp);
        error = make_sample({"--set", "2", root / "set"});
    }
    RunResult run(const std::vector<std::string>& args) const { return vmxart(args, temp); }
};

// ---- The disc-info file ----

TEST(VmxartDiscInfo, EveryDiscInfoFileIsCheckedWhole) {
    ScratchDir root;
    struct Case {
        const char* name;
        std::optional<std::string> info;  // none: no velmor5.inf
        std::string error;                // empty: taken as disc 4
    };
    const std::vector<Case> cases = {
        {"whole", std::string("VELMOR24\r\n"), ""},
        {"without its digit", std::string("VELMOR2"),
         "not a disc of the set (velmor5.inf has no disc number)"},
        {"with a letter for its digit", std::string("VELMOR2X\r\n"),
         "not a disc of the set (velmor5.inf has no disc number)"},
        {"of another game", std::string("VELMOR34\r\n"),
         "not a disc of the set (velmor5.inf does not name a disc of the set)"},
        {"cut short", std::string("VELM"), "velmor5.inf cannot be read (cut short)"},
        {"missing", std::nullopt, "not a disc of the set (no velmor5.inf)"},
    };
    std::vector<std::string> given;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string disc = root / ("disc" + std::to_string(i));
        testing_support::make_dirs(disc);
        if (cases[i].info) testing_support::write_file(disc + kSep + "velmor5.inf", *cases[i].info);
        given.push_back(disc);
    }
    given.push_back(root / "nowhere");
    std::vector<vmx::art::Disc> discs;
    for (vmx::art::DiscPlan& plan : vmx::art::plan_discs(given, "e")) discs.push_back(plan.disc);
    ASSERT_EQ(discs.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(discs[i].error, cases[i].error);
        if (cases[i].error.empty()) {
            EXPECT_EQ(discs[i].number, 4);
        }
    }
    EXPECT_EQ(discs.back().error, "no such file or directory");
}

// ---- Damaged and cut discs ----

TEST(VmxartDamage, ArchivesThatGiveNoPictureAreErrorsWithTheirReason) {
    struct Case {
        const char* name;
        std::string archive;  // below disc 1
        std::function<void(const std::string& path)> damage;
        int lost;           // pictures of disc 1 not written
        std::string error;  // the line after "vmxart: <disc1>: "
    };
    const std::vector<Case> cases = {
        {"an archive of 0 bytes", "velmor1/eddata.all",
         [](const std::string& p) { cut_file(p, 0); }, 4,
         "velmor1/eddata.all: holds no picture: the file is empty"},
        {"an archive of 20 bytes", "velmor1/eyecatch.all",
         [](const std::string& p) { cut_file(p, 20); }, 3,
         "velmor1/eyecatch.all: holds no picture: 20 bytes, fewer than one record header"},
        {"only a placeholder", "velmor1/eyecatch.all",
         [](const std::string& p) { cut_file(p, 2048); }, 3,
         "velmor1/eyecatch.all: holds no picture, only placeholder records (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleSet s;
        ASSERT_EQ(s.error, "");
        c.damage(s.disc1 + kSep + host_seps(c.archive));
        const std::string out = s.root / "out";
        const RunResult r = s.run({"extract", "-o", out, s.disc1, s.disc2});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, host_lines("vmxart: " + s.disc1 + ": " + host_seps(c.error) + "\n"));
        EXPECT_EQ(r.out, "disc 1 (" + s.disc1 + "): " + std::to_string(39 - c.lost) +
                             " pictures written to " + out + kSep + "disc1, 1 error\ndisc 2 (" +
                             s.disc2 + "): 12 pictures written to " + out + kSep +
                             "disc2, 0 errors; no v, d, s, m on this disc\ngallery: " + out + kSep +
                             "index.html\n");
        // list says the same, and fails too.
        const RunResult listed = s.run({"list", s.disc1});
        EXPECT_EQ(listed.status, 1);
        EXPECT_NE(listed.out.find(c.error.substr(c.error.find(": ") + 2)), std::string::npos)
            << listed.out;
    }
}

// Files in the image are laid out in the order of the weights: velmor5.inf first, the
// eyecatches last, so that a cut can fall inside them alone.
#ifndef _WIN32
TEST(VmxartDamage, ImagesCutShortSayWhereTheyEnd) {
    if (std::string why = testing_support::images::why_no_images(); !why.empty())
        GTEST_SKIP() << why;
    SampleSet s;
    ASSERT_EQ(s.error, "");
    const std::string weights = s.root / "weights";
    testing_support::write_file(weights, "100 /velmor5.inf\n-100 /velmor1/eyecatch.all\n");
    const std::string iso = s.root / "disc1.iso";
    testing_support::images::make_iso_of(s.disc1, iso, "-R --sort-weight-list " + weights);
    const std::string plain = s.root / "plain.iso";
    testing_support::images::make_iso_of(s.disc1, plain, "-R");
    const std::uintmax_t size = fs::file_size(iso);
    // The eyecatch archive is 115 sectors at the end of the image, before xorriso's padding.
    const Bytes image = testing_support::read_file(iso);
    const Bytes archive = testing_support::read_file(s.disc1 + "/velmor1/eyecatch.all");
    const auto at = std::search(image.begin(), image.end(), archive.begin(), archive.end());
    ASSERT_NE(at, image.end());
    const std::uintmax_t start = static_cast<std::uintmax_t>(at - image.begin());
    ASSERT_LT(start + archive.size(), size + 1);

    struct Case {
        const char* name;
        std::string image;
        std::uintmax_t cut;
        int written;                      // of disc 1's 39
        std::vector<std::string> errors;  // each after "vmxart: <image>: "
    };
    const std::vector<Case> cases = {
        {"at an archive's first sector",
         iso,
         start,
         36,
         {"velmor1/eyecatch.all: cannot be read at offset 0 (a sector cannot be read); the "
          "pictures from there on are missing; nothing tells where the next record starts; the "
          "235520 bytes from offset 0 to the end were not read"}},
        {"at a picture's first sector",
         iso,
         start + 81920,
         37,
         {"velmor1/eyecatch.all: cannot be read at offset 81920 (a sector cannot be read); the "
          "pictures from there on are missing; nothing tells where the next record starts; the "
          "153600 bytes from offset 81920 to the end were not read"}},
        // The damaged picture's length is known: the walk goes on, to the next header it cannot
        // read.
        {"inside a picture",
         iso,
         start + 81920 + 20 * 2048,
         38,
         {"velmor1/eyecatch.all: picture 2 at offset 81920 is damaged (cut short or unreadable); "
          "written with the missing bytes as 0; unreadable from offset 122880, the walk went on "
          "with the next record at offset 157696",
          "velmor1/eyecatch.all: cannot be read at offset 157696 (a sector cannot be read); the "
          "pictures from there on are missing; nothing tells where the next record starts; the "
          "77824 bytes from offset 157696 to the end were not read"}},
        {"before velmor5.inf", plain, fs::file_size(plain) - 2048 * 151, -1, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string cut = s.root / ("cut" + std::to_string(i) + ".iso");
        const Bytes whole = testing_support::read_file(c.image);
        testing_support::write_file(cut, whole);
        cut_file(cut, c.cut);
        const std::string out = s.root / ("out" + std::to_string(i));
        const RunResult r = s.run({"extract", "-o", out, cut});
        EXPECT_EQ(r.status, 1);
        // The cut itself is named first: where the file ends, of the sectors its volume has.
        const std::string where = "the image is cut short at sector " +
                                  std::to_string(c.cut / 2048) + " of " +
                                  std::to_string(testing_support::get_le32(whole, 16 * 2048 + 80)) +
                                  " (a download that stopped?)";
        if (c.written < 0) {
            EXPECT_EQ(r.err, "vmxart: " + cut + ": cannot be read: " + where + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(testing_support::file_exists(out));
        } else {
            std::string err = "vmxart: " + cut + ": cannot be read whole: " + where + "\n";
            for (const std::string& e : c.errors) err += "vmxart: " + cut + ": " + e + "\n";
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(r.out, "disc 1 (" + cut + "): " + std::to_string(c.written) +
                                 " pictures written to " + out + "/disc1, " +
                                 std::to_string(c.errors.size() + 1) + " errors\ngallery: " + out +
                                 "/index.html\n");
        }
    }
}
#endif

// ---- What a run asks for and finds nothing of ----

TEST(VmxartRange, ARangeWithNoPictureOnAnyDiscFails) {
    SampleSet s;
    ASSERT_EQ(s.error, "");
    const std::string out = s.root / "out";
    const RunResult none = s.run({"extract", "-r", "50-60", "-o", out, s.disc1, s.disc2});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, host_lines("vmxart: no picture numbered 50 to 60 on any disc\n"));
    EXPECT_TRUE(testing_support::list_dir(out + kSep + "disc1").empty());
    // Disc 2 has no eyecatch 4 to 6 where disc 1 has its backgrounds: not an error.
    const RunResult some =
        s.run({"extract", "-q", "--only", "e,n", "-r", "4-6", "-o", out, s.disc1, s.disc2});
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(testing_support::list_dir(out + kSep + "disc2"),
              (std::vector<std::string>{"Vmxn2004.png", "Vmxn2005.png", "Vmxn2006.png"}));
}

TEST(VmxartCommandLine, FamiliesByEveryNameTheyHave) {
    struct Case {
        std::vector<std::string> items;
        const char* letters;  // nullptr: refused
    };
    const Case cases[] = {
        {{"event32k", "minigame"}, "vm"},
        {{"32k-colour event", "mini-game", "Staff Roll", "ending"}, "vdsm"},
        {{"V", "wallpaper", "eyecatch", "background"}, "enwv"},
        {{"e", "events"}, nullptr},
    };
    for (const Case& c : cases) {
        std::string letters;
        std::string bad;
        ASSERT_EQ(vmx::art::parse_families(c.items, letters, bad), c.letters != nullptr);
        if (c.letters != nullptr) {
            EXPECT_EQ(letters, c.letters);
        }
    }
    // An unknown name is told with every name there is.
    ScratchDir root;
    const RunResult r = vmxart({"extract", "--only", "events", root.path()}, root.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no family is called 'events'; the families are e (eyecatch), n "
                         "(background), w (wallpaper), v (event32k, 32k-colour event), d "
                         "(ending), s (staff roll), m (minigame, mini-game)"),
              std::string::npos)
        << r.err;
}

// ---- One pass over the disc ----

// A source that counts what is read through it.
class CountingSource final : public host::Source {
  public:
    explicit CountingSource(std::unique_ptr<host::Source> inner) : inner_(std::move(inner)) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        const std::int64_t got = inner_->read_at(offset, dst, n);
        if (got > 0) bytes_ += static_cast<std::uint64_t>(got);
        return got;
    }
    std::uint64_t bytes() const { return bytes_; }

  private:
    std::unique_ptr<host::Source> inner_;
    std::uint64_t bytes_ = 0;
};

TEST(VmxartOnePass, TheCountReadsHeadersAndAgreesWithTheWalk) {
    SampleSet s;
    ASSERT_EQ(s.error, "");
    std::vector<vmx::art::DiscPlan> plans = vmx::art::plan_discs({s.disc1}, "");
    ASSERT_EQ(plans.size(), 1u);
    ASSERT_EQ(plans[0].archives.size(), 7u);
    std::uint64_t all_bytes = 0;
    std::uint64_t counted_bytes = 0;
    for (vmx::art::ArchiveJob& job : plans[0].archives) {
        SCOPED_TRACE(job.command->letter);
        auto* counting = new CountingSource(std::move(job.source));
        job.source.reset(counting);
        const vmx::art::ListedArchive listed =
            vmx::art::list_archive(plans[0].disc, job, vmx::art::OutputFormat::kPng);
        const std::uint64_t size = counting->bytes();
        const std::uint64_t count = vmx::art::count_pictures(plans[0].disc, job, 1, 1000);
        const std::uint64_t counted = counting->bytes() - size;
        EXPECT_EQ(count, listed.pictures.size());
        EXPECT_GT(count, 0u);
        EXPECT_LT(counted * 2, size) << counted << " of " << size;
        // A range counts what it holds.
        EXPECT_EQ(vmx::art::count_pictures(plans[0].disc, job, 2, 3),
                  std::min<std::uint64_t>(count, 3) - 1);
        all_bytes += size;
        counted_bytes += counted;
    }
    EXPECT_LT(counted_bytes * 10, all_bytes) << counted_bytes << " of " << all_bytes;
}

// Discs and archives are opened many at once; the plan stays in disc and table order.
TEST(VmxartPlan, OpenedAtOnceTheDiscsAndArchivesKeepTheirOrder) {
    SampleSet s;
    ASSERT_EQ(s.error, "");
    const std::string none = s.root / "none";
    const std::vector<std::string> given = {s.disc2, none, s.disc1, s.disc2};
    const auto describe = [](const std::vector<vmx::art::DiscPlan>& plans) {
        std::string text;
        for (const vmx::art::DiscPlan& plan : plans) {
            text += std::to_string(plan.disc.number) + "[" + plan.disc.error + "]";
            for (const vmx::art::ArchiveJob& job : plan.archives) {
                text += job.command->letter;
                if (job.source == nullptr) text += '!';
            }
            text += "-" + plan.missing;
            for (const std::string& error : plan.errors) text += " [" + error + "]";
            text += "\n";
        }
        return text;
    };
    const std::string one = describe(vmx::art::plan_discs(given, "", 1));
    EXPECT_EQ(one, "2[]enw-vdsm\n0[no such file or directory]-\n1[]enwvdsm-\n2[]enw-vdsm\n");
    for (unsigned threads : {2u, 8u}) {
        EXPECT_EQ(describe(vmx::art::plan_discs(given, "", threads)), one) << threads;
        EXPECT_EQ(describe(vmx::art::plan_discs(given, "vm", threads)),
                  "2[]-vm\n0[no such file or directory]-\n1[]vm-\n2[]-vm\n")
            << threads;
    }
}

// ---- The bounds of the queue and the staging ----

// Runs the scheduler on a thread of its own and gives it a few seconds: a scheduler that hangs
// fails its test at once instead of at ctest's timeout. A hung run cannot be joined, so the
// process ends once the failure is reported. What run() throws is thrown here.
void run_bounded(vmx::art::Scheduler& scheduler) {
    constexpr auto kLimit = std::chrono::seconds(10);
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread runner([&] {
        try {
            scheduler.run();
            ended.set_value();
        } catch (...) {
            ended.set_exception(std::current_exception());
        }
    });
    if (end.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the scheduler has not ended its run in " << kLimit.count()
                      << " s: it hangs; the test program ends here";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    end.get();
}

TEST(VmxartScheduler, TheQueueHoldsNoMoreThanItsCountAndBytes) {
    struct Case {
        std::size_t max_pictures;
        std::size_t max_bytes;
        std::uint64_t max_disk;
        std::size_t memory;  // of each picture
        std::uint64_t disk;  // of each picture
        std::size_t most;    // pictures that may wait at once
    };
    const Case cases[] = {
        {2, 1000, 1000, 10, 0, 2},  // the count
        {8, 25, 1000, 10, 0, 2},    // the bytes of memory
        {3, 0, 1000, 10, 0, 1},     // always one, however large
        {8, 1000, 35, 0, 10, 3},    // the bytes on disk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.most);
        // One thread, busy with the job: no other could take a picture, so each is written at
        // once and none waits.
        vmx::art::Scheduler alone(1, c.max_pictures, c.max_bytes, c.max_disk);
        std::size_t encoded = 0;
        alone.add_job([&](unsigned worker) {
            for (int i = 0; i < 20; ++i) {
                alone.submit_picture(
                    worker, c.memory, [&](unsigned) { ++encoded; }, c.disk);
                EXPECT_EQ(encoded, static_cast<std::size_t>(i + 1));
            }
        });
        run_bounded(alone);
        EXPECT_EQ(encoded, 20u);
        EXPECT_EQ(alone.most_queued(), 0u);
        EXPECT_EQ(alone.most_disk_bytes(), c.disk);

        // Two threads, the second free but slow: pictures wait for it, up to the queue's bounds
        // and no further.
        vmx::art::Scheduler two(2, c.max_pictures, c.max_bytes, c.max_disk);
        std::atomic<int> done{0};
        unsigned job_worker = 99;
        two.add_job([&](unsigned worker) {
            job_worker = worker;
            while (two.idle() == 0) std::this_thread::yield();  // the other thread has no job
            for (int i = 0; i < 20; ++i) {
                two.submit_picture(
                    worker, c.memory,
                    [&](unsigned by) {
                        for (int k = 0; by != job_worker && k < 2000; ++k)
                            std::this_thread::yield();
                        ++done;
                    },
                    c.disk);
            }
        });
        run_bounded(two);
        EXPECT_EQ(done.load(), 20);
        EXPECT_GE(two.most_queued(), 1u);
        EXPECT_LE(two.most_queued(), c.most);
        // What waits and what is being written, within the disk budget (one picture at least).
        EXPECT_LE(two.most_disk_bytes(), std::max<std::uint64_t>(c.max_disk, c.disk));
    }
    // Many threads: the disk budget holds while pictures are written, not only while they wait.
    vmx::art::Scheduler many(8, 64, 1 << 20, 100);
    std::atomic<std::uint64_t> on_disk{0};
    std::atomic<std::uint64_t> most{0};
    for (int j = 0; j < 8; ++j) {
        many.add_job([&](unsigned worker) {
            for (int i = 0; i < 30; ++i) {
                many.submit_picture(
                    worker, 0,
                    [&](unsigned) {
                        const std::uint64_t now = on_disk.fetch_add(30) + 30;
                        std::uint64_t seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        std::this_thread::yield();
                        on_disk.fetch_sub(30);
                    },
                    30);
            }
        });
    }
    run_bounded(many);
    EXPECT_LE(most.load(), 90u);  // as many whole pictures as the budget holds
    EXPECT_LE(many.most_disk_bytes(), 90u);
}

// A job walks on while the other thread has no picture waiting: the walk is the part that cannot
// be shared. Once one waits for it, the job writes its next picture itself.
TEST(VmxartScheduler, AJobQueuesItsPictureWhileTheOtherThreadHasNoneWaiting) {
    vmx::art::Scheduler scheduler(2, 8, 1 << 20);
    std::atomic<bool> first_started{false};
    std::atomic<bool> release{false};
    std::array<std::atomic<unsigned>, 3> by{};
    for (auto& b : by) b = 99;
    unsigned job_worker = 99;
    bool second_written_at_once = true;
    bool third_written_at_once = false;
    scheduler.add_job([&](unsigned worker) {
        job_worker = worker;
        while (scheduler.idle() == 0) std::this_thread::yield();  // the other thread is free
        scheduler.submit_picture(worker, 10, [&](unsigned w) {
            by[0] = w;
            first_started = true;
            while (!release) std::this_thread::yield();
        });
        while (!first_started) std::this_thread::yield();
        // The other thread is busy and nothing waits: queued, not written here.
        scheduler.submit_picture(worker, 10, [&](unsigned w) { by[1] = w; });
        second_written_at_once = by[1] != 99;
        // One waits for the other thread now: this one is written here, at once.
        scheduler.submit_picture(worker, 10, [&](unsigned w) { by[2] = w; });
        third_written_at_once = by[2] == worker;
        release = true;
    });
    run_bounded(scheduler);
    EXPECT_NE(by[0], job_worker);
    EXPECT_FALSE(second_written_at_once);
    EXPECT_NE(by[1], 99u);  // written once a thread was free
    EXPECT_TRUE(third_written_at_once);
    EXPECT_EQ(scheduler.most_queued(), 1u);
}

// The heaviest job is the walk the others end before: it starts first, and while it walks its
// pictures wait for the other threads, however busy, as long as the queue has room. One thread
// writing its own pictures at the end of a run was what the run waited for.
TEST(VmxartScheduler, TheHeaviestJobStartsFirstAndQueuesItsPictures) {
    vmx::art::Scheduler alone(1, 4, 1 << 20);
    std::string order;
    const std::pair<char, std::uint64_t> jobs[] = {
        {'a', 3}, {'b', 0}, {'c', 7}, {'d', 3}, {'e', 5}};
    for (const auto& [name, weight] : jobs) {
        const char letter = name;
        alone.add_job([&order, letter](unsigned) { order += letter; }, weight);
    }
    run_bounded(alone);
    EXPECT_EQ(order, "ceadb");  // the same weight in the order added

    struct Case {
        std::size_t max_pictures;
        int written_by_the_walk;  // of 6, with both other threads busy
    };
    for (const Case c : {Case{16, 0}, Case{2, 4}}) {
        SCOPED_TRACE(c.max_pictures);
        vmx::art::Scheduler scheduler(3, c.max_pictures, 1 << 20);
        std::atomic<int> light_started{0};
        std::atomic<bool> heavy_walking{true};
        std::atomic<int> by_the_walk{0};
        std::atomic<int> written{0};
        for (int j = 0; j < 2; ++j) {
            scheduler.add_job(
                [&](unsigned) {
                    ++light_started;
                    while (heavy_walking) std::this_thread::yield();
                },
                10);
        }
        scheduler.add_job(
            [&](unsigned worker) {
                while (light_started < 2) std::this_thread::yield();  // no thread is free
                for (int i = 0; i < 6; ++i) {
                    scheduler.submit_picture(worker, 10, [&, worker](unsigned by) {
                        if (by == worker && heavy_walking) ++by_the_walk;
                        ++written;
                    });
                }
                heavy_walking = false;
            },
            100);
        run_bounded(scheduler);
        EXPECT_EQ(written.load(), 6);
        // Where the queue is full, the walk writes the oldest waiting picture itself.
        EXPECT_EQ(by_the_walk.load(), c.written_by_the_walk);
    }
}

// Where the system gives fewer threads than asked for (a process limit), the threads there are
// do every job and write every picture; nothing ends the process.
TEST(VmxartScheduler, FewerThreadsThanAskedForDoAllTheWork) {
    for (const unsigned given : {0u, 1u}) {
        SCOPED_TRACE("helper threads given: " + std::to_string(given));
        constexpr unsigned kThreads = 4;
        constexpr int kJobs = 3;
        constexpr int kPictures = 40;
        vmx::art::Scheduler scheduler(kThreads, 2 * kThreads, 1 << 20);
        unsigned asked = 0;
        scheduler.start_threads_with([&](std::function<void()> body) {
            if (asked++ >= given) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(body));
        });
        std::atomic<int> written{0};
        std::atomic<int> jobs_done{0};
        for (int j = 0; j < kJobs; ++j) {
            scheduler.add_job([&](unsigned worker) {
                for (int p = 0; p < kPictures; ++p)
                    scheduler.submit_picture(worker, 1000, [&](unsigned w) {
                        EXPECT_LE(w, given);
                        ++written;
                    });
                ++jobs_done;
            });
        }
        run_bounded(scheduler);
        EXPECT_EQ(asked, given + 1);  // the first refusal ends the asking
        EXPECT_EQ(jobs_done.load(), kJobs);
        EXPECT_EQ(written.load(), kJobs * kPictures);
    }
}

// Per-thread buffers are indexed by the worker number: it is below threads(), and no two threads
// run work under the same number at once.
TEST(VmxartScheduler, EachWorkerNumberBelongsToOneThreadAtATime) {
    constexpr unsigned kThreads = 4;
    vmx::art::Scheduler scheduler(kThreads, 3, 1 << 20);
    std::mutex mutex;
    std::array<std::thread::id, kThreads> owner{};
    std::array<int, kThreads> depth{};  // a job's thread writes pictures inside the job
    int clashes = 0;
    int outside = 0;
    std::atomic<int> pictures{0};
    const auto enter = [&](unsigned worker) {
        std::lock_guard<std::mutex> lock(mutex);
        if (worker >= kThreads) return ++outside, false;
        if (depth[worker] > 0 && owner[worker] != std::this_thread::get_id()) ++clashes;
        owner[worker] = std::this_thread::get_id();
        ++depth[worker];
        return true;
    };
    const auto leave = [&](unsigned worker) {
        std::lock_guard<std::mutex> lock(mutex);
        --depth[worker];
    };
    for (int j = 0; j < 6; ++j) {
        scheduler.add_job([&](unsigned worker) {
            const bool in = enter(worker);
            for (int i = 0; i < 40; ++i) {
                scheduler.submit_picture(worker, 100, [&](unsigned by) {
                    const bool picture_in = enter(by);
                    std::this_thread::yield();
                    ++pictures;
                    if (picture_in) leave(by);
                });
            }
            if (in) leave(worker);
        });
    }
    EXPECT_EQ(scheduler.threads(), kThreads);
    run_bounded(scheduler);
    EXPECT_EQ(pictures.load(), 6 * 40);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(clashes, 0);
}

// What the work throws stops the run: no job or picture starts after it, the walks under way end
// at their next picture, a job waiting for room is woken, the work left is let go, and run()
// throws what was thrown first.
TEST(VmxartScheduler, AThrowStopsTheRunAndIsThrownFromRun) {
    using Stopped = vmx::art::Scheduler::Stopped;
    const auto failure_of = [](vmx::art::Scheduler& scheduler) -> std::string {
        try {
            run_bounded(scheduler);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(nothing thrown)";
    };
    {
        SCOPED_TRACE("a job throws while another walks and queues its pictures");
        vmx::art::Scheduler scheduler(2, 4, 1 << 20);
        const auto token = std::make_shared<int>(0);  // held by every picture's work
        std::atomic<int> encoded{0};
        std::atomic<bool> walk_stopped{false};
        std::atomic<bool> later_ran{false};
        scheduler.add_job(
            [&](unsigned worker) {
                try {
                    for (;;) {
                        scheduler.submit_picture(worker, 10, [&, token](unsigned) { ++encoded; });
                    }
                } catch (const Stopped&) {
                    walk_stopped = true;
                    throw;
                }
            },
            20);
        scheduler.add_job(
            [&](unsigned) {
                while (encoded < 3) std::this_thread::yield();
                throw std::runtime_error("the walk failed");
            },
            10);
        scheduler.add_job([&](unsigned) { later_ran = true; });
        EXPECT_EQ(failure_of(scheduler), "the walk failed");
        EXPECT_TRUE(walk_stopped);
        EXPECT_FALSE(later_ran);
        // The pictures dropped from the queue are let go with the rest.
        EXPECT_EQ(token.use_count(), 1);
    }
    {
        SCOPED_TRACE("a picture throws on another thread while its job waits for room");
        // Room for one picture at a time: the second waits until the first is written.
        vmx::art::Scheduler scheduler(2, 4, 10);
        std::atomic<bool> first_started{false};
        std::atomic<bool> second_coming{false};
        std::atomic<bool> second_written{false};
        std::atomic<bool> walk_stopped{false};
        scheduler.add_job([&](unsigned worker) {
            while (scheduler.idle() == 0) std::this_thread::yield();  // the other thread is free
            scheduler.submit_picture(worker, 10, [&](unsigned) {
                first_started = true;
                while (!second_coming) std::this_thread::yield();
                // Time for the job to wait for room.
                for (int i = 0; i < 1000; ++i) std::this_thread::yield();
                throw std::runtime_error("the picture failed");
            });
            while (!first_started) std::this_thread::yield();  // on the other thread
            second_coming = true;
            try {
                scheduler.submit_picture(worker, 10, [&](unsigned) { second_written = true; });
            } catch (const Stopped&) {
                walk_stopped = true;
                throw;
            }
        });
        EXPECT_EQ(failure_of(scheduler), "the picture failed");
        EXPECT_TRUE(walk_stopped);
        EXPECT_FALSE(second_written);
    }
    {
        SCOPED_TRACE("a picture throws where its own walk writes it");
        vmx::art::Scheduler alone(1, 4, 1 << 20);
        int encoded = 0;
        bool later_ran = false;
        alone.add_job([&](unsigned worker) {
            for (int i = 0; i < 5; ++i) {
                alone.submit_picture(worker, 10, [&](unsigned) {
                    if (++encoded == 3) throw std::runtime_error("the third picture failed");
                });
            }
        });
        alone.add_job([&](unsigned) { later_ran = true; });
        EXPECT_EQ(failure_of(alone), "the third picture failed");
        EXPECT_EQ(encoded, 3);
        EXPECT_FALSE(later_ran);
    }
    {
        SCOPED_TRACE("a second failure after the first");
        vmx::art::Scheduler scheduler(3, 4, 1 << 20);
        std::atomic<bool> picture_started{false};
        std::atomic<bool> first_thrown{false};
        std::atomic<bool> release{false};
        scheduler.add_job(
            [&](unsigned worker) {
                while (scheduler.idle() == 0) std::this_thread::yield();  // a thread is free
                scheduler.submit_picture(worker, 10, [&](unsigned) {
                    picture_started = true;
                    while (!release) std::this_thread::yield();
                    throw std::runtime_error("second");
                });
                while (!picture_started) std::this_thread::yield();
                first_thrown = true;
                throw std::runtime_error("first");
            },
            20);
        scheduler.add_job(
            [&](unsigned) {
                // The one thread idle now is the first job's, its failure noted.
                while (!first_thrown || scheduler.idle() == 0) std::this_thread::yield();
                release = true;
            },
            10);
        EXPECT_EQ(failure_of(scheduler), "first");
    }
    {
        SCOPED_TRACE("the reads before the run, each_at_once");
        std::string thrown;
        try {
            vmx::art::each_at_once(3, 6, [&](std::size_t i) {
                if (i == 2) throw std::runtime_error("read 2 failed");
            });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        EXPECT_EQ(thrown, "read 2 failed");
    }
}

TEST(VmxartSpill, APictureAboveTheLimitGoesThroughAPrivateFileAndBack) {
    ScratchDir temp;
    vmx::art::SpillStaging staging(temp.path() + kSep, 1000);
    Bytes picture(4096 + 17);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
    for (int round = 0; round < 2; ++round) {
        staging.begin();
        for (std::size_t at = 0; at < picture.size(); at += 300)
            staging.write(picture.data() + at, std::min<std::size_t>(300, picture.size() - at));
        staging.finish();
        EXPECT_EQ(staging.memory_bytes(), 0u);
        std::unique_ptr<vmx::art::TakenRows> taken = staging.take();
        Bytes back(picture.size() + 10);
        EXPECT_EQ(taken->rows().read_at(0, back.data(), back.size()),
                  static_cast<std::int64_t>(picture.size()));
        back.resize(picture.size());
        EXPECT_EQ(back, picture);
    }
    // A small one stays in memory.
    staging.begin();
    staging.write(picture.data(), 999);
    staging.finish();
    EXPECT_EQ(staging.memory_bytes(), 999u);
    staging.take();
    EXPECT_TRUE(testing_support::list_dir(temp.path()).empty());
}

// The converters put rows straight into the staging's memory where it gives room: top row
// first, or the whole picture bottom-up; past the limit there is no room and the bytes go
// through write() into the file, in order.
TEST(VmxartSpill, RoomInMemoryReadsBackAsWrittenAndEndsAtTheLimit) {
    ScratchDir temp;
    vmx::art::SpillStaging staging(temp.path() + kSep, 1000);
    const auto read_back = [&](std::size_t n) {
        std::unique_ptr<vmx::art::TakenRows> taken = staging.take();
        Bytes back(n + 10);
        back.resize(static_cast<std::size_t>(
            std::max<std::int64_t>(0, taken->rows().read_at(0, back.data(), back.size()))));
        return back;
    };
    Bytes picture(1600);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 13);

    // Row by row in place, the buffer growing under earlier rows.
    staging.begin();
    for (std::size_t at = 0; at < 960; at += 96) {
        std::uint8_t* room = staging.room(96);
        ASSERT_NE(room, nullptr) << at;
        std::copy_n(picture.begin() + static_cast<std::ptrdiff_t>(at), 96, room);
    }
    staging.finish();
    EXPECT_GE(staging.memory_bytes(), 960u);
    EXPECT_EQ(read_back(960), Bytes(picture.begin(), picture.begin() + 960));

    // In place up to the limit, then no room: the rest goes through write() into the file.
    staging.begin();
    std::copy_n(picture.begin(), 900, staging.room(900));
    EXPECT_EQ(staging.room(101), nullptr);
    staging.write(picture.data() + 900, 700);
    EXPECT_EQ(staging.room(1), nullptr);  // the picture lies in the file now
    staging.finish();
    EXPECT_EQ(staging.memory_bytes(), 0u);
    EXPECT_EQ(read_back(picture.size()), picture);

    // The whole picture bottom-up: read back top row first.
    staging.begin();
    std::uint8_t* held = staging.bottom_up_room(100, 800);
    ASSERT_NE(held, nullptr);
    for (std::size_t y = 0; y < 8; ++y) {
        std::copy_n(picture.begin() + static_cast<std::ptrdiff_t>(100 * y), 100,
                    vmx::bottom_up_row_at(held, 100, 8, y));
    }
    staging.finish();
    EXPECT_EQ(read_back(800), Bytes(picture.begin(), picture.begin() + 800));

    // No bottom-up room after bytes are staged, over the limit, or for a part of a row.
    struct Refused {
        std::size_t staged, row, n;
    };
    for (const Refused& c :
         {Refused{1, 100, 800}, Refused{0, 100, 1100}, Refused{0, 100, 850}, Refused{0, 0, 800}}) {
        staging.begin();
        if (c.staged > 0) staging.write(picture.data(), c.staged);
        EXPECT_EQ(staging.bottom_up_room(c.row, c.n), nullptr) << c.staged << " " << c.n;
        staging.finish();
        staging.take();
    }
    EXPECT_TRUE(testing_support::list_dir(temp.path()).empty());
}

// Staged rows go back to the buffers once their picture is done with, and the next picture
// staged gets that memory again; no more than the buffers keep.
TEST(VmxartSpill, TakenRowsGiveTheirMemoryBackForTheNextPicture) {
    ScratchDir temp;
    vmx::art::RowBuffers buffers(1);
    vmx::art::SpillStaging staging(temp.path() + kSep, 1 << 20, &buffers);
    const Bytes picture(5000, 0x5a);
    const auto stage = [&](std::size_t n) {
        staging.begin();
        staging.write(picture.data(), n);
        staging.finish();
    };
    stage(picture.size());
    std::unique_ptr<vmx::art::TakenRows> first = staging.take();
    std::uint8_t byte = 0;
    EXPECT_EQ(first->rows().read_at(4999, &byte, 1), 1);
    EXPECT_EQ(byte, 0x5a);
    first.reset();  // written: its buffer goes back
    // The next picture, however small, is staged in that memory.
    stage(10);
    EXPECT_GE(staging.memory_bytes(), picture.size());
    staging.take().reset();
    vmx::art::RowBuffer again = buffers.get();
    EXPECT_GE(again.capacity(), picture.size());
    EXPECT_EQ(buffers.get().capacity(), 0u);  // only one was given back
    // Beyond what they keep, a buffer is let go.
    buffers.give(std::move(again));
    vmx::art::RowBuffer small;
    small.reserve(100, 0, 100);
    buffers.give(std::move(small));
    EXPECT_GE(buffers.get().capacity(), picture.size());
    EXPECT_EQ(buffers.get().capacity(), 0u);
}

// A run's records, finished out of order on several threads, read back in the order taken,
// from the private file and from memory alike, and from memory alone where no file can be made.
TEST(VmxartRecords, EveryPictureReadsBackAsFinishedInTheOrderTaken) {
    using vmx::art::PictureOutcome;
    using vmx::art::PictureRecords;
    constexpr std::size_t kBlock = PictureRecords::kBlockPictures;
    ScratchDir temp;
    const std::string no_dir = temp / "missing" + kSep;
    struct Case {
        std::size_t pictures;
        std::size_t palette_files;
        bool file;  // whether the temporary directory takes the file
        std::size_t blocks_in_memory;
    };
    for (const Case& c : {Case{0, 0, true, 0}, Case{1, 0, true, 1}, Case{kBlock, 3, true, 0},
                          Case{kBlock + 1, 1, true, 1}, Case{3 * kBlock + 5, 3, true, 1},
                          Case{3 * kBlock + 5, 2, false, 4}}) {
        SCOPED_TRACE(std::to_string(c.pictures) + " pictures, " + std::to_string(c.palette_files) +
                     " palette files" + (c.file ? "" : ", no file"));
        vmx::art::RecordSpill spill(c.file ? temp.path() + kSep : no_dir);
        PictureRecords records(spill, c.palette_files);
        auto outcome_of = [&](std::size_t i, bool finished) {
            PictureOutcome o;
            o.number = static_cast<int>(i + 1);
            o.width = static_cast<std::int32_t>(16 + i % 700);
            o.height = static_cast<std::int32_t>(8 + i % 300);
            o.direct = i % 3 == 0;
            o.damaged = i % 17 == 5;
            o.offset = (std::uint64_t{1} << 33) + i * 2048;
            if (!finished) return o;
            o.written = i % 11 != 4;
            if (!o.written) o.error = "cannot write picture " + std::to_string(i);
            o.size = 100000 + i;
            for (std::size_t b = 0; b < o.sha256.size(); ++b)
                o.sha256[b] = static_cast<std::uint8_t>(i * 31 + b);
            o.palette_count = o.written ? std::min<std::size_t>(i % 4, c.palette_files) : 0;
            for (std::size_t f = 0; f < o.palette_count; ++f) {
                o.palettes[f].size = 768 + f + i;
                o.palettes[f].sha256.fill(static_cast<std::uint8_t>(i + f));
            }
            return o;
        };
        std::vector<PictureRecords::Slot> slots;
        for (std::size_t i = 0; i < c.pictures; ++i)
            slots.push_back(records.add(outcome_of(i, false)));
        // Finished from the last to the first, by threads taking turns.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                for (std::size_t k; (k = next.fetch_add(1)) < c.pictures;) {
                    const std::size_t i = c.pictures - 1 - k;
                    records.finish(slots[i], outcome_of(i, true));
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(records.blocks_in_memory(), c.blocks_in_memory);

        EXPECT_EQ(records.count(), c.pictures);
        std::uint64_t written = 0;
        std::uint64_t damaged = 0;
        std::size_t seen = 0;
        records.each([&](const PictureOutcome& o) {
            SCOPED_TRACE(seen);
            const PictureOutcome want = outcome_of(seen, true);
            EXPECT_EQ(o.number, want.number);
            EXPECT_EQ(o.width, want.width);
            EXPECT_EQ(o.height, want.height);
            EXPECT_EQ(o.direct, want.direct);
            EXPECT_EQ(o.damaged, want.damaged);
            EXPECT_EQ(o.written, want.written);
            EXPECT_EQ(o.offset, want.offset);
            EXPECT_EQ(o.size, want.size);
            EXPECT_EQ(o.sha256, want.sha256);
            EXPECT_EQ(o.error, want.error);
            ASSERT_EQ(o.palette_count, want.palette_count);
            for (std::size_t f = 0; f < o.palette_count; ++f) {
                EXPECT_EQ(o.palettes[f].size, want.palettes[f].size);
                EXPECT_EQ(o.palettes[f].sha256, want.palettes[f].sha256);
            }
            written += want.written ? 1 : 0;
            damaged += want.damaged ? 1 : 0;
            ++seen;
        });
        EXPECT_EQ(seen, c.pictures);
        EXPECT_EQ(records.written(), written);
        EXPECT_EQ(records.damaged(), damaged);
        // The report's pictures: the damaged and the failed, in order.
        std::vector<int> notable;
        records.each_notable([&](const PictureRecords::Notable& n) {
            EXPECT_EQ(n.damaged, outcome_of(static_cast<std::size_t>(n.number - 1), true).damaged);
            notable.push_back(n.number);
        });
        std::vector<int> want_notable;
        for (std::size_t i = 0; i < c.pictures; ++i) {
            const PictureOutcome o = outcome_of(i, true);
            if (o.damaged || !o.error.empty()) want_notable.push_back(o.number);
        }
        EXPECT_EQ(notable, want_notable);
    }
    // The file has no name, or is gone with its run.
    EXPECT_TRUE(testing_support::list_dir(temp.path()).empty());
}

// The clean-up slots are a fixed number: a file that kept its slot after commit or discard
// would, after that many, make every further file fail.
TEST(VmxartFiles, ThousandsOfNamedFilesInOneProcess) {
    ScratchDir dir;
    const std::string prefix = dir.path() + kSep;
    for (int i = 0; i < 600; ++i) {
        std::unique_ptr<host::PendingFile> file =
            host::PendingFile::create(prefix, ".t-", ".part", 0600);
        ASSERT_NE(file, nullptr) << i;
        const std::uint8_t byte = static_cast<std::uint8_t>(i);
        file->write(&byte, 1);
        if (i % 3 == 0) {
            file->discard();
        } else {
            ASSERT_TRUE(file->commit(prefix + "f" + std::to_string(i % 50)));
        }
    }
    EXPECT_EQ(testing_support::list_dir(dir.path()).size(), 50u);
}

// ---- Files that cannot be written ----

TEST(VmxartWrite, EveryFailedWriteSaysWhy) {
    SampleSet s;
    ASSERT_EQ(s.error, "");
    for (const char* format : {"png", "bmp"}) {
        SCOPED_TRACE(format);
        const std::string out = s.root / (std::string("out-") + format);
        const std::string dir = out + kSep + "disc2";
        // A directory where a picture goes.
        const std::string blocked = dir + kSep + "Vmxec02." + format;
        testing_support::make_dirs(blocked);
        const RunResult r = s.run({"extract", "-f", format, "-o", out, s.disc2});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("vmxart: " + s.disc2 + ": cannot write " + blocked + ": ", 0), 0u)
            << r.err;
        // The system's words: "is a directory" here, "permission denied" on Windows.
        EXPECT_GT(r.err.size(),
                  ("vmxart: " + s.disc2 + ": cannot write " + blocked + ": x").size());
#ifndef _WIN32
        EXPECT_NE(r.err.find(": is a directory\n"), std::string::npos) << r.err;
#endif
        const std::vector<std::string> names = testing_support::list_dir(dir);
        EXPECT_EQ(names.size(), 12u);
        for (const std::string& name : names) EXPECT_EQ(name.find(".part"), std::string::npos);
        EXPECT_NE(r.out.find("11 pictures written to " + dir + ", 1 error"), std::string::npos)
            << r.out;
    }
}

// The files beside the pictures: a palette file, the page and the manifest, each blocked by a
// directory. The page is made beside the manifest but named only after it.
TEST(VmxartWrite, PaletteFilesAndThePageSayWhyToo) {
    SampleSet s;
    ASSERT_EQ(s.error, "");
    struct Case {
        const char* blocked;  // below the output directory
        const char* prefix;   // of the error line, after "vmxart: "
        const char* summary;  // the end of disc 2's count: the picture is written either way
        bool page;            // whether index.html is written (where it is not the one blocked)
    };
    const std::string disc_prefix = s.disc2 + ": ";
    for (const Case& c : {Case{"disc2/Vmxec02.act", "disc", "disc2, 1 error;", true},
                          Case{"index.html", "", "disc2, 0 errors;", false},
                          Case{"manifest.json", "", "disc2, 0 errors;", false}}) {
        SCOPED_TRACE(c.blocked);
        const std::string out = s.root / (std::string("out-") + c.blocked[0]);
        std::string blocked = out + kSep + c.blocked;
        std::replace(blocked.begin() + static_cast<std::ptrdiff_t>(out.size()), blocked.end(), '/',
                     kSep[0]);
        testing_support::make_dirs(blocked);
        const RunResult r = s.run({"extract", "--palette", "act", "-o", out, s.disc2});
        EXPECT_EQ(r.status, 1);
        const std::string start =
            "vmxart: " + (c.prefix[0] != 0 ? disc_prefix : "") + "cannot write " + blocked + ": ";
        const std::size_t at = r.err.find(start);
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_NE(r.err[at + start.size()], '\n') << r.err;  // a reason follows
        EXPECT_NE(r.out.find("12 pictures written to " + out + kSep + c.summary), std::string::npos)
            << r.out;
        if (std::string_view(c.blocked) != "index.html") {
            EXPECT_EQ(testing_support::file_exists(out + kSep + "index.html"), c.page);
        }
        for (const std::string& name : testing_support::list_dir(out))
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

// ---- Many files and huge pictures in one process ----

// More files than there are clean-up slots, and one picture above the spill limit whose BMP
// files (8-bit, and 24-bit with the stretch) are far above the size put together in memory:
// every byte against the expectation made here, and nothing left in the temporary directory.
TEST(VmxartExtract, ManyFilesAndAHugePictureInOneProcess) {
    namespace ar = testing_support::archives;
    ScratchDir root;
    const std::string disc = root / "disc";
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    testing_support::make_disc(disc, '2');
    const testing_support::IndexedPicture huge = testing_support::make_test_picture(11, 2100, 2100);
    ASSERT_GT(static_cast<std::size_t>(huge.width) * huge.height, vmx::art::kSpillLimit);
    std::vector<testing_support::IndexedPicture> small;
    ar::SectorArchive archive;
    archive.add(ar::Layout::kBackground, ar::RecordSpec{huge});
    for (std::uint32_t i = 0; i < 150; ++i) {
        small.push_back(testing_support::make_test_picture(100 + i, 16, 8));
        archive.add(ar::Layout::kBackground, ar::RecordSpec{small.back()});
    }
    testing_support::write_file(disc + kSep + host_seps(ar::kBackground2), archive.bytes);
#ifndef _WIN32
    ASSERT_EQ(::setenv("TMPDIR", temp.c_str(), 1), 0);
#endif
    struct Case {
        vmx::art::OutputFormat format;
        bool aspect;
    };
    for (const Case& c :
         {Case{vmx::art::OutputFormat::kPng, false}, Case{vmx::art::OutputFormat::kBmp, false},
          Case{vmx::art::OutputFormat::kBmp, true}}) {
        SCOPED_TRACE(std::string(c.format == vmx::art::OutputFormat::kBmp ? "bmp" : "png") +
                     (c.aspect ? " -a" : ""));
        vmx::art::ArtOptions options;
        options.discs = {disc};
        options.output_dir = root / "out";
        options.format = c.format;
        options.aspect = c.aspect;
        options.quiet = true;
        options.jobs = 4;
        ASSERT_EQ(vmx::art::run_extract(options), 0);
        const std::string dir = options.output_dir + kSep + "disc2" + kSep;
        const std::string ext = c.format == vmx::art::OutputFormat::kBmp ? ".bmp" : ".png";
        EXPECT_EQ(testing_support::list_dir_matching(dir, "Vmxn2", ext).size(), 151u);
        // More pictures than a block of records holds: the first block came back from the
        // temporary directory, the rest from memory.
        const nlohmann::json manifest = nlohmann::json::parse(
            testing_support::read_file(options.output_dir + kSep + "manifest.json"));
        std::vector<nlohmann::json> pictures;  // this run's: the earlier run's are kept too
        for (const auto& p : manifest["discs"][0]["archives"][0]["pictures"]) {
            if (!p["earlier_run"].get<bool>()) pictures.push_back(p);
        }
        EXPECT_EQ(pictures.size(), 151u);
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& p = pictures[i];
            EXPECT_EQ(p["number"], i + 1);
            const Bytes file = testing_support::read_file(
                dir + host_seps(p["file"]["name"].get<std::string>().substr(6)));
            EXPECT_EQ(p["file"]["size"], file.size());
            EXPECT_EQ(p["file"]["sha256"],
                      vmx::digest::sha256_hex(std::string_view(
                          reinterpret_cast<const char*>(file.data()), file.size())));
        }
        if (c.format == vmx::art::OutputFormat::kBmp) {
            EXPECT_EQ(testing_support::hex_diff(testing_support::expected_bmp(huge, c.aspect),
                                                testing_support::read_file(dir + "Vmxn2001.bmp")),
                      "");
            EXPECT_EQ(testing_support::hex_diff(testing_support::expected_bmp(small[149], c.aspect),
                                                testing_support::read_file(dir + "Vmxn2151.bmp")),
                      "");
        }
        EXPECT_TRUE(testing_support::list_dir(temp).empty());
    }
#ifndef _WIN32
    ::unsetenv("TMPDIR");
#endif
}

#ifndef _WIN32
// ---- Killed, or out of room ----

// Whether a file is complete: a BMP as long as its header says, a PNG ending in its IEND chunk.
bool complete_picture(const Bytes& file, const std::string& name) {
    if (name.size() > 4 && name.substr(name.size() - 4) == ".bmp")
        return file.size() >= 54 && testing_support::get_le32(file, 2) == file.size();
    const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return file.size() > iend.size() && std::equal(iend.begin(), iend.end(), file.end() - 12);
}

// kill -9 in the middle of a run, into an empty folder and over the files of an earlier run:
// every file in the output directory is a complete picture under its own name (or, over an
// earlier run, one caught between its link and its rename), none of the earlier run's is
// missing, and the temporary directory holds nothing (the file systems of the tests make files
// without names).
TEST(VmxartKilled, NothingButCompletePicturesIsLeft) {
    ScratchDir root;
    const std::string disc = root / "disc";
    ASSERT_EQ(make_sample({disc, "--scale", "30"}), "");
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    struct Case {
        const char* format;
        bool over_earlier;
    };
    for (const Case& c : {Case{"png", false}, Case{"bmp", false}, Case{"png", true}}) {
        SCOPED_TRACE(std::string(c.format) + (c.over_earlier ? " over an earlier run" : ""));
        const std::string out = root / (std::string("out-") + c.format);
        const std::vector<std::string> args = {"extract", "-q",     "-a", "-j", "4",
                                               "-f",      c.format, "-o", out,  disc};
        if (c.over_earlier) {
            // The files of a run without -a, which is quicker; the killed run replaces them.
            std::vector<std::string> earlier = args;
            earlier.erase(std::find(earlier.begin(), earlier.end(), "-a"));
            ASSERT_EQ(vmxart(earlier, temp).status, 0);
        }
        const std::size_t before = testing_support::list_dir(out + "/disc2").size();
        testing_support::RunSpec spec;
        spec.program = VMXART_EXE;
        spec.args = args;
        spec.env = {"TMPDIR=" + temp};
        auto run = testing_support::start_with_limits(spec, testing_support::Limits{});
        // Into an empty folder: wait for the first files. Over an earlier run: for a moment.
        for (int i = 0; i < 2000 && !run->finished(); ++i) {
            const std::size_t now =
                testing_support::list_dir_matching(out + "/disc2", "Vmx", "").size();
            if (c.over_earlier ? i >= 20 : now >= 10) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(run->finished()) << "the run ended before it could be killed";
        run->send(SIGKILL);
        EXPECT_EQ(run->wait().status, 128 + SIGKILL);
        const std::vector<std::string> names = testing_support::list_dir(out + "/disc2");
        std::size_t pictures = 0;
        for (const std::string& name : names) {
            // Over an earlier run, a new picture caught between its link to a name of its own
            // and its rename over the old one is left complete under that name.
            const bool caught = c.over_earlier && name.rfind(".vmxart-", 0) == 0;
            if (!caught) {
                EXPECT_EQ(name.rfind("Vmx", 0), 0u) << name;
                ++pictures;
            }
            EXPECT_TRUE(complete_picture(testing_support::read_file(out + "/disc2/" + name),
                                         caught ? "Vmx." + std::string(c.format) : name))
                << name;
        }
        // Over an earlier run no picture of it is ever missing.
        EXPECT_GE(pictures, c.over_earlier ? before : 10u);
        EXPECT_TRUE(testing_support::list_dir(temp).empty());
    }
}

// A disc whose output directory fills up: one line with the reason and the count of pictures not
// written, and the other disc written whole. A small tmpfs of the test's own; skipped where it
// cannot be mounted.
TEST(VmxartWrite, AFullDirectoryStopsItsDiscAndTheOthersGoOn) {
    SampleSet s;
    ASSERT_EQ(s.error, "");
    const std::string out = s.root / "out";
    const std::string full = out + "/disc1";
    testing_support::make_dirs(full);
    if (std::system(
            ("mount -t tmpfs -o size=400k vmxart-test '" + full + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    const RunResult r = s.run({"extract", "-f", "bmp", "-o", out, s.disc1, s.disc2});
    const std::vector<std::string> names = testing_support::list_dir(full);
    std::system(("umount '" + full + "'").c_str());
    EXPECT_EQ(r.status, 1);
    const std::string head =
        "vmxart: " + s.disc1 + ": cannot write into " + full + ": no space left on device; ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    const std::string lost = std::to_string(39 - names.size());
    EXPECT_EQ(r.err, head + lost + " pictures of this disc were not written\n");
    EXPECT_NE(r.out.find("disc 1 (" + s.disc1 + "): " + std::to_string(names.size()) +
                         (names.size() == 1 ? " picture" : " pictures") + " written to " + full +
                         ", 1 error\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("disc 2 (" + s.disc2 + "): 12 pictures written"), std::string::npos)
        << r.out;
    EXPECT_EQ(testing_support::list_dir(out + "/disc2").size(), 12u);
    for (const std::string& name : names) EXPECT_EQ(name.rfind("Vmx", 0), 0u) << name;
}
#endif

// ---- A rerun over an earlier output ----

// The files a manifest lists, in its order.
std::vector<std::string> files_listed(const nlohmann::json& manifest) {
    std::vector<std::string> names;
    for (const auto& disc : manifest["discs"]) {
        for (const auto& archive : disc["archives"]) {
            for (const auto& p : archive["pictures"]) names.push_back(p["file"]["name"]);
        }
    }
    return names;
}

// The pictures a page shows, in its order.
std::vector<std::string> pictures_shown(const std::string& page) {
    std::vector<std::string> names;
    static constexpr std::string_view kImage = "<img src=\"";
    for (std::size_t at = page.find(kImage); at != std::string::npos;
         at = page.find(kImage, at + 1)) {
        const std::size_t start = at + kImage.size();
        names.push_back(page.substr(start, page.find('"', start) - start));
    }
    return names;
}

// A run over the output of a run of the whole set, for some families, some numbers, some discs:
// the page and the manifest show every picture of the first run, this run's discs first (as
// given) and then the others, each disc's families in table order and their pictures by number.
TEST(VmxartRerun, KeptPicturesStayInDiscFamilyAndNumberOrder) {
    ScratchDir root;
    ASSERT_EQ(make_sample({"--set", "3", root / "set"}), "");
    const std::string temp = root / "temp";
    testing_support::make_dirs(temp);
    auto disc = [&](int n) { return root / ("set" + kSep + "disc" + std::to_string(n)); };
    struct Case {
        std::vector<std::string> args;  // but the output and the discs
        std::vector<int> discs;         // this run's
        std::vector<int> shown;         // the order of the discs shown
        std::string families;           // this run's
        int low, high;                  // this run's numbers
    };
    const std::vector<Case> cases = {
        {{"--only", "e"}, {1, 2, 3}, {1, 2, 3}, "e", 1, 1000},
        {{"--only", "n", "-r", "3-4"}, {3, 1}, {3, 1, 2}, "n", 3, 4},
        {{"--only", "w,m"}, {2}, {2, 1, 3}, "wm", 1, 1000},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const std::string out = root / ("out" + std::to_string(i));
        ASSERT_EQ(vmxart({"extract", "-q", "-o", out, disc(1), disc(2), disc(3)}, temp).status, 0);
        const nlohmann::json first =
            nlohmann::json::parse(testing_support::read_file(out + kSep + "manifest.json"));
        std::map<int, std::vector<std::string>> of_disc;
        for (const auto& d : first["discs"]) {
            for (const auto& archive : d["archives"]) {
                for (const auto& p : archive["pictures"])
                    of_disc[d["number"].get<int>()].push_back(p["file"]["name"]);
            }
        }
        std::vector<std::string> want;
        for (const int n : c.shown) want.insert(want.end(), of_disc[n].begin(), of_disc[n].end());
        ASSERT_GT(want.size(), 60u);

        std::vector<std::string> args = {"extract", "-q", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (const int n : c.discs) args.push_back(disc(n));
        const RunResult again = vmxart(args, temp);
        ASSERT_EQ(again.status, 0) << again.err;
        const nlohmann::json manifest =
            nlohmann::json::parse(testing_support::read_file(out + kSep + "manifest.json"));
        EXPECT_EQ(files_listed(manifest), want);
        const Bytes page = testing_support::read_file(out + kSep + "index.html");
        EXPECT_EQ(pictures_shown(std::string(page.begin(), page.end())), want);
        // Only what this run asked for is its own.
        for (const auto& d : manifest["discs"]) {
            const int n = d["number"];
            for (const auto& archive : d["archives"]) {
                const char letter = archive["family"].get<std::string>()[0];
                for (const auto& p : archive["pictures"]) {
                    const int number = p["number"];
                    const bool ours =
                        std::find(c.discs.begin(), c.discs.end(), n) != c.discs.end() &&
                        c.families.find(letter) != std::string::npos && number >= c.low &&
                        number <= c.high;
                    EXPECT_EQ(p["earlier_run"], !ours) << p["output"];
                }
            }
        }
    }
}

// ---- The JSON document ----

// The schema of list --json, pinned: disc 3 of the sample set with a damaged background archive
// and a wallpaper archive cut to nothing.
constexpr char kGoldenJson[] = R"({
  "discs": [
    {
      "archives": [
        {
          "archive": "velmor1/eyecatch.all",
          "family": "e",
          "name": "eyecatch",
          "pictures": [
            {
              "colour": "palette8",
              "damaged": false,
              "height": 224,
              "number": 1,
              "offset": 2048,
              "output": "disc3/Vmxec01.png",
              "width": 320
            }
          ],
          "placeholders": 1
        },
        {
          "archive": "velmor1/nbgfile3.all",
          "damage": {
            "message": "picture 2 at offset 43008: impossible picture header; no record was found after it; the 36 bytes from offset 43008 to the end were not read",
            "offset": 43008,
            "picture": 2,
            "unread": 36
          },
          "family": "n",
          "name": "background",
          "pictures": [
            {
              "colour": "palette8",
              "damaged": false,
              "height": 144,
              "number": 1,
              "offset": 0,
              "output": "disc3/Vmxn3001.png",
              "width": 288
            }
          ],
          "placeholders": 0
        },
        {
          "archive": "velmor1/wpall3.all",
          "damage": {
            "message": "holds no picture: the file is empty",
            "offset": 0,
            "picture": 0
          },
          "family": "w",
          "name": "wallpaper",
          "pictures": [],
          "placeholders": 0
        }
      ],
      "disc": "DISC",
      "errors": [],
      "missing": [
        "v",
        "d",
        "s",
        "m"
      ],
      "number": 3,
      "totals": {
        "damaged": 2,
        "pictures": 2,
        "placeholders": 1
      }
    }
  ],
  "schema": 1
}
)";

TEST(VmxartList, TheJsonSchemaOfTheSampleDisc) {
    ScratchDir root;
    ASSERT_EQ(make_sample({"--set", "3", root / "set"}), "");
    const std::string disc = root / ("set" + kSep + "disc3");
    const std::string velmor1 = disc + kSep + "velmor1" + kSep;
    cut_file(velmor1 + "eyecatch.all", 2048 + 75776);  // the first placeholder and picture
    Bytes background = testing_support::read_file(velmor1 + "nbgfile3.all");
    background.resize(43008 + 32 + 4);
    std::fill(background.begin() + 43008 + 8, background.begin() + 43008 + 12, 0);  // width 0
    testing_support::write_file(velmor1 + "nbgfile3.all", background);
    cut_file(velmor1 + "wpall3.all", 0);
    const RunResult r = vmxart({"list", "--json", disc}, root.path());
    EXPECT_EQ(r.status, 1);
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(r.out, doc.dump(2) + "\n");  // laid out as the JSON library prints it
    EXPECT_EQ(doc["discs"][0]["disc"], disc);
    doc["discs"][0]["disc"] = "DISC";
    EXPECT_EQ(doc.dump(2) + "\n", kGoldenJson);
    EXPECT_EQ(doc["schema"], vmx::art::kJsonSchema);
}

}  // namespace
