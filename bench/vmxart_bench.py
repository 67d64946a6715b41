#!/usr/bin/env python3
"""Benchmark of vmxart extract on synthetic discs, against the ways users get there today.

1. BMP: `vmxart extract --format bmp` at its default job count against the seven vmxbmp runs one
   after another, on one large disc and on a set of three discs; the files must be the same, byte
   for byte. Target: at most 0.4 times the time, on every core the benchmark may use (vmxbmp
   runs on one whatever it is given; vmxart picks its job count from the cores it sees). The
   same rows pinned to --cpus are printed beside them, for machines of that many cores.
2. PNG: `vmxart extract` against the seven vmxbmp runs followed by `xargs -P N optipng -o0` over
   the BMP files (N: the cores the runs are pinned to) and against the vmxbmp runs followed by
   ImageMagick's `mogrify -format png`, on the sample set (flat test cards) and on a noisy set
   (`make_sample_disc --grain`). Targets: at least 2.5 times faster than vmxbmp + optipng, and
   the PNG bytes in all no more than ImageMagick's.
   Then `vmxart extract --compact` against `optipng -o7` run over vmxart's own PNG files (as
   users who publish the files do), both on every core: targets: no more bytes than optipng's,
   in at most half the time of optipng alone.
3. CHD: `vmxart extract` (PNG, on every core) of a three-disc set from CHDs made as real dumps
   are (`make_raw_frames` turns each disc's ISO into 2352-byte frames with their real EDC and
   parity, `chdman createcd` makes the CHD with its default codecs, so no hunk repeats), against
   the sum of the same extraction from the .cue/.bin and `vmxart list` of the CHDs (vmxart's own
   decoding of every hunk): the decoding should hide behind the encoding. Every file of the two
   extractions must be the same. Target: at most 0.85 times that sum. Needs xorriso and chdman;
   left out without them.
4. Memory: peak resident memory of `vmxart extract` at its default job count and at -j 16, on
   the disc and on a disc four times larger, the median of five runs of each. Target: at most
   64 MB, and within 10 % between the two sizes.

Every other run is pinned to the same cores with taskset (4 by default). Times are medians over --runs
runs that alternate between the contenders, so that a change of load falls on both; the spread
(slowest less fastest, against the median) is printed. Exit status: 0 when every target was met,
1 when a run failed or the outputs differ, 2 when only targets were missed.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMANDS = "enwvdsm"
# Where each command's archive lies on disc n.
ARCHIVES = {"e": "velmor1/eyecatch.all", "w": "velmor1/wpall{n}.all", "n": "velmor1/nbgfile{n}.all",
            "d": "velmor1/eddata.all", "s": "velmor1/edstf.all", "v": "velmor1/ebg32k.all",
            "m": "velmor3/moal.ab"}

BMP_TARGET = 0.4
OPTIPNG_TARGET = 2.5
COMPACT_TIME_TARGET = 0.5  # vmxart --compact against optipng -o7 over vmxart's files
CHD_SET_TARGET = 0.85  # the CHD set against its .cue/.bin extraction plus its decoding
RSS_TARGET_KB = 64 * 1024
RSS_GROWTH = 0.10


class Failure(Exception):
    pass


def spawn(spawner, argv, stdout=os.devnull, stderr=os.devnull, env=None):
    """(seconds, exit status, peak RSS in KB) of one child, from the small launcher."""
    with tempfile.NamedTemporaryFile(prefix="rusage-", delete=False) as f:
        result = f.name
    try:
        with open(stdout, "wb") as out, open(stderr, "wb") as err:
            subprocess.run([spawner, result] + argv, stdout=out, stderr=err, env=env,
                           check=True)
        with open(result) as f:
            seconds, status, rss = f.read().split()
    finally:
        os.unlink(result)
    return float(seconds), int(status), int(rss)


def tree(path, suffix):
    """{relative name: (size, sha256)} of the files below path ending in suffix."""
    files = {}
    for dirpath, _, names in os.walk(path):
        for name in names:
            if not name.endswith(suffix):
                continue
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            files[os.path.relpath(full, path)] = (os.path.getsize(full), digest)
    return files


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.workdir
        self.log = os.path.join(self.work, "log")
        os.makedirs(self.log)
        self.env = dict(os.environ, LC_ALL="C")
        # vmxbmp stages in the output directory when TEMP and TMP are not set; give it the
        # system temporary directory as vmxart has it.
        self.env["TEMP"] = tempfile.gettempdir()
        self.pin = ["taskset", "-c", args.cpus] if shutil.which("taskset") else []

    def run(self, argv, tag, env=None, pin=None):
        seconds, status, rss = spawn(self.args.spawn, (self.pin if pin is None else pin) + argv,
                                     os.path.join(self.log, tag + ".out"),
                                     os.path.join(self.log, tag + ".err"), env or self.env)
        if status != 0:
            raise Failure(f"{' '.join(argv)} ended with status {status} (see {self.log}/{tag}.err)")
        return seconds, rss

    def make_discs(self, name, scale, count=0, grain=False):
        """One disc, or a set of count discs; the list of disc directories."""
        root = os.path.join(self.work, name)
        argv = [self.args.generator] + (["--set", str(count)] if count else []) + \
            [root, "--scale", str(scale)] + (["--grain"] if grain else [])
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        os.sync()
        if not count:
            return [root]
        return [os.path.join(root, f"disc{n}") for n in range(1, count + 1)]

    def vmxbmp_all(self, discs, out, pin=None):
        """The seven vmxbmp runs of every disc, one after another, into out/discN; their total
        time."""
        fresh(out)
        total = 0.0
        for disc in discs:
            target = os.path.join(out, f"disc{disc_number(disc)}")
            os.makedirs(target, exist_ok=True)
            for command in commands_of(disc):
                seconds, _ = self.run([self.args.vmxbmp, command, target + "/", disc],
                                      f"vmxbmp-{command}", pin=pin)
                total += seconds
        return total

    def vmxart(self, discs, out, fmt, jobs=None, tag="vmxart", pin=None, extra=()):
        fresh(out)
        argv = [self.args.vmxart, "extract", "-q", "-f", fmt, "-o", out, *extra]
        if jobs is not None:
            argv += ["-j", str(jobs)]
        return self.run(argv + discs, tag, pin=pin)

    def alternate(self, runs, *measures):
        """Each measure run runs times, taking turns; per measure (median, spread, peak RSS)."""
        results = [[] for _ in measures]
        for _ in range(runs):
            for i, measure in enumerate(measures):
                results[i].append(measure())
        out = []
        for r in results:
            times = [x[0] for x in r]
            median = statistics.median(times)
            out.append((median, (max(times) - min(times)) / median if median else 0.0,
                        max(x[1] for x in r)))
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = os.path.join(ROOT, "build")
    parser.add_argument("--vmxart", default=os.path.join(build, "src", "vmxart", "vmxart"))
    parser.add_argument("--vmxbmp", default=os.path.join(build, "vmxbmp"))
    parser.add_argument("--generator", default=os.path.join(build, "make_sample_disc"))
    parser.add_argument("--spawn", default=os.path.join(build, "bench", "vmx_bench_spawn"))
    parser.add_argument("--frames", default=os.path.join(build, "make_raw_frames"),
                        help="the tool that writes an ISO image as raw frames with a cue sheet")
    parser.add_argument("--chd-set-scale", type=int, default=20,
                        help="generator scale of each disc of the CHD set")
    parser.add_argument("--scale", type=int, default=100,
                        help="generator scale of the disc (100: about 274 MB of archives)")
    parser.add_argument("--set-scale", type=int, default=10,
                        help="generator scale of each disc of the BMP set")
    parser.add_argument("--png-scale", type=int, default=2,
                        help="scale of the PNG sets, for the comparison with optipng and "
                             "ImageMagick, which are slow")
    parser.add_argument("--cpus", default="0-3", help="cores to pin every run to (taskset -c)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workdir", help="where discs and outputs go (default: system temp)")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--only-png", action="store_true",
                        help="only the PNG rows (part 2), without the BMP and memory rows")
    parser.add_argument("--only-chd", action="store_true",
                        help="only the CHD set row (part 3)")
    args = parser.parse_args()
    for tool in (args.vmxart, args.vmxbmp, args.generator, args.spawn):
        if not os.access(tool, os.X_OK):
            print(f"not executable: {tool} (build the release preset first)", file=sys.stderr)
            return 1
    for name in ("vmxart", "vmxbmp", "generator", "spawn", "frames"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for tool in () if args.only_chd else ("mogrify", "optipng"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: tools/install-deps.sh --bench", file=sys.stderr)
            return 1
    if args.workdir is not None:
        os.makedirs(args.workdir, exist_ok=True)
    args.workdir = tempfile.mkdtemp(prefix="vmxart-bench-", dir=args.workdir)
    try:
        return run(Bench(args), args)
    except (Failure, subprocess.CalledProcessError) as failure:
        print(f"error: {failure}", file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(args.workdir, ignore_errors=True)


def disc_number(disc):
    with open(os.path.join(disc, "velmor5.inf"), "rb") as f:
        return int(f.read().strip()[-1:])


def commands_of(disc):
    """The commands whose archives the disc holds (a later disc of a set has only e, w, n)."""
    n = disc_number(disc)
    return [c for c in COMMANDS if os.path.exists(os.path.join(disc, ARCHIVES[c].format(n=n)))]


def run(bench, args):
    if bench.pin:
        cores = int(subprocess.run(["taskset", "-c", args.cpus, "nproc"], capture_output=True,
                                   text=True, check=True).stdout)
    else:
        cores = len(os.sched_getaffinity(0))
    missed = []
    print(f"cores: {cores} ({'taskset -c ' + args.cpus if bench.pin else 'unpinned'}); "
          f"median of {args.runs} alternating runs; load average {os.getloadavg()[0]:.1f} at "
          "the start\n")

    # 1. BMP, on one large disc and on a set of three: on every core (the target), then pinned.
    every_core = len(os.sched_getaffinity(0))
    if args.only_chd:
        chd_set(bench, args, every_core, missed)
        return finish(missed)
    bmp_rows = []
    if not args.only_png:
        disc = bench.make_discs("disc", args.scale)
        bmp_set = bench.make_discs("bmp-set", args.set_scale, 3)
        bmp_rows = [(f"one disc, scale {args.scale}", disc),
                    (f"set of 3, scale {args.set_scale}", bmp_set)]
    for name, discs in bmp_rows:
        ref = os.path.join(bench.work, "ref-bmp")
        art = os.path.join(bench.work, "art-bmp")
        rows = [(f"{every_core} cores", [], True)]
        if bench.pin:
            rows.append((f"{cores} cores (taskset -c {args.cpus})", bench.pin, False))
        for cores_name, pin, decides in rows:
            (t_ref, s_ref, _), (t_art, s_art, _) = bench.alternate(
                args.runs, lambda: (bench.vmxbmp_all(discs, ref, pin), 0),
                lambda: bench.vmxart(discs, art, "bmp", pin=pin))
            expected = tree(ref, ".bmp")
            got = tree(art, ".bmp")
            if got != expected:
                raise Failure(f"vmxart's BMP files differ from vmxbmp's ({len(got)} against "
                              f"{len(expected)} files)")
            size = sum(os.path.getsize(os.path.join(d, f)) for x in discs
                       for d, _, fs in os.walk(x) for f in fs)
            ratio = t_art / t_ref
            print(f"BMP, {name}, {cores_name} ({size / 1e6:.0f} MB, {len(got)} files, "
                  "identical):")
            print(f"  vmxbmp, every command  {t_ref:8.3f} s  spread {100 * s_ref:3.0f} %")
            print(f"  vmxart -f bmp          {t_art:8.3f} s  spread {100 * s_art:3.0f} %   "
                  f"{ratio:.2f} x   " + (f"target <= {BMP_TARGET}" if decides else
                                         "(for comparison)"))
            if decides and ratio > BMP_TARGET:
                missed.append(f"BMP, {name}: {ratio:.2f} x the vmxbmp runs")

    # 2. PNG against vmxbmp + optipng and vmxbmp + mogrify, flat and noisy.
    for name, discs in (("sample set", bench.make_discs("png-set", args.png_scale, 3)),
                        ("noisy set", bench.make_discs("noisy-set", args.png_scale, 3, True))):
        opti = os.path.join(bench.work, "optipng")
        magick = os.path.join(bench.work, "magick")
        art_png = os.path.join(bench.work, "art-png")

        def vmxbmp_and(out, argv):
            t = bench.vmxbmp_all(discs, out)
            bmps = sorted(os.path.relpath(os.path.join(d, f), out)
                          for d, _, fs in os.walk(out) for f in fs if f.endswith(".bmp"))
            seconds = 0.0
            if argv[0] == "xargs":
                listing = os.path.join(bench.work, "bmps.txt")
                with open(listing, "w") as f:
                    f.write("\n".join(bmps) + "\n")
                seconds = run_in(bench, out, argv + ["-a", listing, "optipng", "-quiet", "-o0"])
            else:
                for start in range(0, len(bmps), 500):  # argument lists of a reasonable length
                    seconds += run_in(bench, out, argv + bmps[start:start + 500])
            for b in bmps:
                os.unlink(os.path.join(out, b))
            return t + seconds, 0

        (t_opti, s_opti, _), (t_png, s_png, _) = bench.alternate(
            args.runs, lambda: vmxbmp_and(opti, ["xargs", "-P", str(cores), "-n", "16"]),
            lambda: bench.vmxart(discs, art_png, "png"))
        (t_magick, _, _), = bench.alternate(
            1, lambda: vmxbmp_and(magick, ["mogrify", "-format", "png"]))
        theirs = tree(magick, ".png")
        optis = tree(opti, ".png")
        ours = tree(art_png, ".png")
        if set(theirs) != set(ours) or set(optis) != set(ours):
            raise Failure(f"vmxart's PNG names differ from ImageMagick's or optipng's "
                          f"({len(ours)} against {len(theirs)} and {len(optis)})")
        our_bytes = sum(v[0] for v in ours.values())
        their_bytes = sum(v[0] for v in theirs.values())
        opti_bytes = sum(v[0] for v in optis.values())
        speedup = t_opti / t_png
        print(f"\nPNG, {name}, scale {args.png_scale} ({len(ours)} files):")
        print(f"  vmxbmp + optipng -o0  {t_opti:8.3f} s  spread {100 * s_opti:3.0f} %  "
              f"{opti_bytes / 1e6:8.3f} MB")
        print(f"  vmxbmp + mogrify      {t_magick:8.3f} s  (one run)    "
              f"{their_bytes / 1e6:8.3f} MB")
        print(f"  vmxart                {t_png:8.3f} s  spread {100 * s_png:3.0f} %  "
              f"{our_bytes / 1e6:8.3f} MB   {speedup:.2f} x faster than optipng   "
              f"target >= {OPTIPNG_TARGET}; bytes {our_bytes / their_bytes:.3f} x ImageMagick's"
              f" (target <= 1), {our_bytes / opti_bytes:.3f} x optipng's")
        if speedup < OPTIPNG_TARGET:
            missed.append(f"PNG, {name}: {speedup:.2f} x faster than vmxbmp + optipng")
        if our_bytes > their_bytes:
            missed.append(f"PNG, {name}: {our_bytes} bytes against ImageMagick's {their_bytes}")

        # --compact against what users run after vmxart to publish the files: optipng -o7
        # over vmxart's PNG files, in parallel. Both on every core.
        plain = os.path.join(bench.work, "art-plain")
        small = os.path.join(bench.work, "art-compact")
        o7 = os.path.join(bench.work, "optipng-o7")

        def optipng_o7():
            shutil.rmtree(o7, ignore_errors=True)
            shutil.copytree(plain, o7)
            pngs = sorted(os.path.relpath(os.path.join(d, f), o7)
                          for d, _, fs in os.walk(o7) for f in fs if f.endswith(".png"))
            listing = os.path.join(bench.work, "pngs.txt")
            with open(listing, "w") as f:
                f.write("\n".join(pngs) + "\n")
            return run_in(bench, o7, ["xargs", "-P", str(every_core), "-n", "4", "-a", listing,
                                      "optipng", "-quiet", "-o7"], pin=[]), 0

        (t_plain, s_plain, _), (t_small, s_small, _), (t_o7, s_o7, _) = bench.alternate(
            args.runs, lambda: bench.vmxart(discs, plain, "png", pin=[]),
            lambda: bench.vmxart(discs, small, "png", pin=[], extra=["--compact"]), optipng_o7)
        plains, smalls, o7s = tree(plain, ".png"), tree(small, ".png"), tree(o7, ".png")
        if set(plains) != set(smalls) or set(o7s) != set(smalls):
            raise Failure(f"vmxart --compact's PNG names differ from the default's or "
                          f"optipng's ({len(smalls)} against {len(plains)} and {len(o7s)})")
        plain_bytes = sum(v[0] for v in plains.values())
        small_bytes = sum(v[0] for v in smalls.values())
        o7_bytes = sum(v[0] for v in o7s.values())
        print(f"  on all {every_core} cores:")
        print(f"  vmxart                {t_plain:8.3f} s  spread {100 * s_plain:3.0f} %  "
              f"{plain_bytes / 1e6:8.3f} MB")
        print(f"  then optipng -o7      {t_o7:8.3f} s  spread {100 * s_o7:3.0f} %  "
              f"{o7_bytes / 1e6:8.3f} MB   (the optimiser alone)")
        print(f"  vmxart --compact      {t_small:8.3f} s  spread {100 * s_small:3.0f} %  "
              f"{small_bytes / 1e6:8.3f} MB   {t_small / t_o7:.2f} x optipng -o7's time "
              f"(target <= {COMPACT_TIME_TARGET}), bytes {small_bytes / o7_bytes:.3f} x its "
              f"(target <= 1), {small_bytes / plain_bytes:.3f} x the default's in "
              f"{t_small / t_plain:.1f} x its time")
        if t_small > COMPACT_TIME_TARGET * t_o7:
            missed.append(f"PNG --compact, {name}: {t_small / t_o7:.2f} x optipng -o7's time")
        if small_bytes > o7_bytes:
            missed.append(f"PNG --compact, {name}: {small_bytes} bytes against optipng -o7's "
                          f"{o7_bytes}")

    if args.only_png:
        return finish(missed)
    chd_set(bench, args, every_core, missed)

    # 4. Memory at the default -j and at -j 16, on the disc and on one four times larger.
    big = bench.make_discs("disc-x4", args.scale * 4)
    print("\npeak memory:")
    for fmt in ("png", "bmp"):
        for jobs in (None, 16):
            # The median of five runs of each size, taking turns: one run's peak moves with
            # how many pictures happened to be staged at once (on four cores from run to run
            # by 2-3 MB of about 13, the same on either size).
            peaks = {"disc": [], "4 x disc": []}
            for _ in range(5):
                for name, d in (("disc", disc), ("4 x disc", big)):
                    _, peak = bench.vmxart(d, os.path.join(bench.work, "mem"), fmt, jobs,
                                           f"mem-{fmt}")
                    peaks[name].append(peak)
            rss = {name: statistics.median(values) for name, values in peaks.items()}
            label = f"{fmt} -j {jobs or 'default'}"
            print(f"  {label:16s} {rss['disc'] / 1024:6.1f} MB / {rss['4 x disc'] / 1024:6.1f} MB"
                  f"   target <= {RSS_TARGET_KB // 1024} MB, within {100 * RSS_GROWTH:.0f} %")
            if max(rss.values()) > RSS_TARGET_KB:
                missed.append(f"memory: {max(rss.values()) / 1024:.1f} MB ({label})")
            if abs(rss["4 x disc"] - rss["disc"]) > RSS_GROWTH * rss["disc"]:
                missed.append(f"memory: {rss['disc']} / {rss['4 x disc']} KB ({label})")

    return finish(missed)


def chd_set(bench, args, every_core, missed):
    """Part 3: the set from CHDs of raw frames against its .cue/.bin and its decoding."""
    if shutil.which("chdman") is None or shutil.which("xorriso") is None or \
            not os.access(args.frames, os.X_OK):
        print("\nCHD set: left out (needs chdman, xorriso and make_raw_frames)")
        return
    discs = bench.make_discs("chd-set", args.chd_set_scale, 3)
    cues, chds = [], []
    for disc in discs:
        base = disc
        for argv in (["xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-o", base + ".iso",
                      disc],
                     [args.frames, base + ".iso", base + ".bin"],
                     ["chdman", "createcd", "-i", base + ".cue", "-o", base + ".chd", "-f"]):
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cues.append(base + ".cue")
        chds.append(base + ".chd")
    os.sync()
    art_cue = os.path.join(bench.work, "art-cue")
    art_chd = os.path.join(bench.work, "art-chd")

    def listing():
        return bench.run([args.vmxart, "list", *chds], "list-chd", pin=[])

    (t_cue, s_cue, _), (t_chd, s_chd, _), (t_list, s_list, _) = bench.alternate(
        args.runs, lambda: bench.vmxart(cues, art_cue, "png", tag="cue", pin=[]),
        lambda: bench.vmxart(chds, art_chd, "png", tag="chd", pin=[]), listing)
    # Every file the two runs wrote; the page and the manifest name the discs they came from.
    expected = tree(art_cue, "")
    got = tree(art_chd, "")
    named = ("index.html", "manifest.json")
    for name in named:
        with open(os.path.join(art_cue, name), "rb") as f:
            cue_text = f.read().replace(b".cue", b".chd")
        with open(os.path.join(art_chd, name), "rb") as f:
            if f.read() != cue_text:
                raise Failure(f"vmxart extract: the CHD set's {name} differs from the "
                              ".cue/.bin set's beyond the disc names")
    if {k: v for k, v in got.items() if k not in named} != \
            {k: v for k, v in expected.items() if k not in named}:
        raise Failure("vmxart extract: the CHD set gives other files than the .cue/.bin set")
    bound = t_cue + t_list
    ratio = t_chd / bound
    print(f"\nCHD set of 3, scale {args.chd_set_scale}, from raw frames, {every_core} cores "
          f"({len(expected)} files, identical; load average {os.getloadavg()[0]:.1f}):")
    print(f"  vmxart, .cue/.bin       {t_cue:8.3f} s  spread {100 * s_cue:3.0f} %")
    print(f"  vmxart list, CHD        {t_list:8.3f} s  spread {100 * s_list:3.0f} %   "
          "(every hunk decoded)")
    print(f"  vmxart, CHD             {t_chd:8.3f} s  spread {100 * s_chd:3.0f} %   "
          f"{ratio:.2f} x the two   target <= {CHD_SET_TARGET}")
    if ratio > CHD_SET_TARGET:
        missed.append(f"CHD set: {ratio:.2f} x the .cue/.bin extraction and the decoding")


def finish(missed):
    if missed:
        print("\ntargets missed:\n  " + "\n  ".join(missed))
        return 2
    print("\nall targets met")
    return 0


def run_in(bench, cwd, argv, pin=None):
    """Seconds of one command run in cwd (mogrify works on the names it is given)."""
    seconds, status, _ = spawn_in(bench, cwd, argv, pin)
    if status != 0:
        raise Failure(f"{argv[0]} ended with status {status}")
    return seconds


def spawn_in(bench, cwd, argv, pin=None):
    here = os.getcwd()
    os.chdir(cwd)
    try:
        return spawn(bench.args.spawn, (bench.pin if pin is None else pin) + argv, os.path.join(bench.log, "mogrify.out"),
                     os.path.join(bench.log, "mogrify.err"), bench.env)
    finally:
        os.chdir(here)


if __name__ == "__main__":
    sys.exit(main())
