#!/usr/bin/env python3
"""Benchmark of vmxart extract on a large synthetic disc, against the ways users get there today.

1. BMP: `vmxart extract --format bmp` against the seven vmxbmp runs one after another; the files
   must be the same, byte for byte. Target: at most 0.4 times the time, on 4 or more cores.
2. PNG: `vmxart extract` against the seven vmxbmp runs followed by ImageMagick's
   `mogrify -format png` over the BMP files, with ImageMagick's defaults. Targets: at least 10
   times faster, and no PNG file larger than ImageMagick's for the same picture.
3. Memory: peak resident memory of `vmxart extract -j 16` on the disc and on a disc four times
   larger. Target: at most 64 MB on both.

Every run is pinned to the same cores with taskset (4 by default). Times are medians over --runs
runs. Exit status: 0 when every target was met, 1 when a run failed or the outputs differ, 2 when
only targets were missed.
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
DISC_NUMBER = 2  # the single disc of make_sample_disc

BMP_TARGET = 0.4
PNG_TARGET = 10.0
RSS_TARGET_KB = 64 * 1024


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

    def run(self, argv, tag, env=None):
        seconds, status, rss = spawn(self.args.spawn, self.pin + argv,
                                     os.path.join(self.log, tag + ".out"),
                                     os.path.join(self.log, tag + ".err"), env or self.env)
        if status != 0:
            raise Failure(f"{' '.join(argv)} ended with status {status} (see {self.log}/{tag}.err)")
        return seconds, rss

    def make_disc(self, scale):
        disc = os.path.join(self.work, f"disc-{scale}")
        subprocess.run([self.args.generator, disc, "--scale", str(scale)], check=True)
        os.sync()
        return disc

    def vmxbmp_all(self, disc, out):
        """The seven vmxbmp runs, one after another; their total time."""
        fresh(out)
        total = 0.0
        for command in COMMANDS:
            seconds, _ = self.run([self.args.vmxbmp, command, out + "/", disc], f"vmxbmp-{command}")
            total += seconds
        return total

    def vmxart(self, disc, out, fmt, jobs=None, tag="vmxart"):
        fresh(out)
        argv = [self.args.vmxart, "extract", "-q", "-f", fmt, "-o", out]
        if jobs is not None:
            argv += ["-j", str(jobs)]
        return self.run(argv + [disc], tag)

    def median(self, runs, measure):
        results = [measure() for _ in range(runs)]
        return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = os.path.join(ROOT, "build")
    parser.add_argument("--vmxart", default=os.path.join(build, "src", "vmxart", "vmxart"))
    parser.add_argument("--vmxbmp", default=os.path.join(build, "vmxbmp"))
    parser.add_argument("--generator", default=os.path.join(build, "make_sample_disc"))
    parser.add_argument("--spawn", default=os.path.join(build, "bench", "vmx_bench_spawn"))
    parser.add_argument("--scale", type=int, default=100,
                        help="generator scale of the disc (100: about 274 MB of archives)")
    parser.add_argument("--png-scale", type=int, default=20,
                        help="scale of the disc for the ImageMagick comparison, which is slow")
    parser.add_argument("--cpus", default="0-3", help="cores to pin every run to (taskset -c)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workdir", help="where discs and outputs go (default: system temp)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    for tool in (args.vmxart, args.vmxbmp, args.generator, args.spawn):
        if not os.access(tool, os.X_OK):
            print(f"not executable: {tool} (build the release preset first)", file=sys.stderr)
            return 1
    for name in ("vmxart", "vmxbmp", "generator", "spawn"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if shutil.which("mogrify") is None:
        print("ImageMagick's mogrify is missing: apt-get install imagemagick", file=sys.stderr)
        return 1
    args.workdir = tempfile.mkdtemp(prefix="vmxart-bench-", dir=args.workdir)
    try:
        return run(Bench(args), args)
    except (Failure, subprocess.CalledProcessError) as failure:
        print(f"error: {failure}", file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(args.workdir, ignore_errors=True)


def run(bench, args):
    if bench.pin:
        cores = int(subprocess.run(["taskset", "-c", args.cpus, "nproc"], capture_output=True,
                                   text=True, check=True).stdout)
    else:
        cores = len(os.sched_getaffinity(0))
    missed = []
    print(f"cores: {cores} ({'taskset -c ' + args.cpus if bench.pin else 'unpinned'}); "
          f"median of {args.runs} runs\n")

    # 1. BMP.
    disc = bench.make_disc(args.scale)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(disc) for f in fs)
    ref = os.path.join(bench.work, "ref-bmp")
    art = os.path.join(bench.work, "art-bmp")
    t_ref, _ = bench.median(args.runs, lambda: (bench.vmxbmp_all(disc, ref), 0))
    t_art, rss_art = bench.median(args.runs, lambda: bench.vmxart(disc, art, "bmp"))
    expected = {os.path.join(f"disc{DISC_NUMBER}", k): v for k, v in tree(ref, ".bmp").items()}
    got = tree(art, ".bmp")
    if got != expected:
        raise Failure(f"vmxart's BMP files differ from vmxbmp's ({len(got)} against "
                      f"{len(expected)} files)")
    ratio = t_art / t_ref
    print(f"BMP, scale {args.scale} ({size / 1e6:.0f} MB, {len(got)} files, identical):")
    print(f"  7 x vmxbmp        {t_ref:8.2f} s")
    print(f"  vmxart -f bmp     {t_art:8.2f} s   {ratio:.2f} x   target <= {BMP_TARGET}"
          f"{'' if cores >= 4 else ' (fewer than 4 cores: not judged)'}")
    if cores >= 4 and ratio > BMP_TARGET:
        missed.append(f"BMP: {ratio:.2f} x the vmxbmp runs")

    # 2. PNG against vmxbmp + mogrify, on a smaller disc.
    png_disc = bench.make_disc(args.png_scale) if args.png_scale != args.scale else disc
    magick = os.path.join(bench.work, "magick")

    def vmxbmp_and_mogrify():
        t = bench.vmxbmp_all(png_disc, magick)
        bmps = sorted(f for f in os.listdir(magick) if f.endswith(".bmp"))
        seconds = 0.0
        for start in range(0, len(bmps), 500):  # argument lists of a reasonable length
            seconds += run_in(bench, magick, ["mogrify", "-format", "png"] + bmps[start:start + 500])
        return t + seconds, 0

    t_magick, _ = bench.median(args.runs, vmxbmp_and_mogrify)
    art_png = os.path.join(bench.work, "art-png")
    t_png, _ = bench.median(args.runs, lambda: bench.vmxart(png_disc, art_png, "png"))
    theirs = tree(magick, ".png")
    ours = tree(os.path.join(art_png, f"disc{DISC_NUMBER}"), ".png")
    if set(theirs) != set(ours):
        raise Failure(f"vmxart's PNG names differ from ImageMagick's ({len(ours)} against "
                      f"{len(theirs)})")
    larger = [n for n in ours if ours[n][0] > theirs[n][0]]
    our_bytes = sum(v[0] for v in ours.values())
    their_bytes = sum(v[0] for v in theirs.values())
    speedup = t_magick / t_png
    print(f"\nPNG, scale {args.png_scale} ({len(ours)} files):")
    print(f"  7 x vmxbmp + mogrify {t_magick:8.2f} s   {their_bytes / 1e6:8.2f} MB")
    print(f"  vmxart               {t_png:8.2f} s   {our_bytes / 1e6:8.2f} MB   "
          f"{speedup:.1f} x faster   target >= {PNG_TARGET}")
    print(f"  files larger than ImageMagick's: {len(larger)}"
          + (f" (e.g. {', '.join(sorted(larger)[:4])})" if larger else ""))
    if cores >= 4 and speedup < PNG_TARGET:
        missed.append(f"PNG: {speedup:.1f} x faster than vmxbmp + mogrify")
    if larger:
        missed.append(f"PNG: {len(larger)} files larger than ImageMagick's")

    # 3. Memory at -j 16, on the disc and on one four times larger.
    big = bench.make_disc(args.scale * 4)
    rss = {}
    for name, d in (("disc", disc), ("4 x disc", big)):
        for fmt in ("png", "bmp"):
            _, rss[(name, fmt)] = bench.vmxart(d, os.path.join(bench.work, "mem"), fmt, 16,
                                               f"mem-{fmt}")
    print("\npeak memory at -j 16:")
    for (name, fmt), kb in rss.items():
        print(f"  {fmt} {name:9s} {kb / 1024:6.1f} MB   target <= {RSS_TARGET_KB // 1024} MB")
        if kb > RSS_TARGET_KB:
            missed.append(f"memory: {kb / 1024:.1f} MB ({fmt}, {name})")

    if missed:
        print("\ntargets missed:\n  " + "\n  ".join(missed))
        return 2
    print("\nall targets met")
    return 0


def run_in(bench, cwd, argv):
    """Seconds of one command run in cwd (mogrify works on the names it is given)."""
    seconds, status, _ = spawn_in(bench, cwd, argv)
    if status != 0:
        raise Failure(f"{argv[0]} ended with status {status}")
    return seconds


def spawn_in(bench, cwd, argv):
    here = os.getcwd()
    os.chdir(cwd)
    try:
        return spawn(bench.args.spawn, bench.pin + argv, os.path.join(bench.log, "mogrify.out"),
                     os.path.join(bench.log, "mogrify.err"), bench.env)
    finally:
        os.chdir(here)


if __name__ == "__main__":
    sys.exit(main())
