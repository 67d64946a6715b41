#!/usr/bin/env python3
"""End-to-end benchmark of vmxbmp on a synthetic disc.

Generates a disc with make_sample_disc at two sizes (one four times the other), converts every
command plain and with -a, and compares each median wall time with the tight I/O floor measured
in the same run on the same files inside the launcher (vmx_bench_spawn --floor, timed around its
system calls alone): reading the archive once in 1 MiB reads, then creating each output file
with one write of its size. The timed runs go in rounds: each round runs the floor and the
program once for every row, so that a change of load on the machine falls on every row alike;
the median decides, and the spread (slowest less fastest run, against the median) is printed. Before anything is timed, every
output file is compared with the output of the unmodified program (built from the merge-base of
HEAD and main, or given with --baseline-vmxbmp). Peak resident memory comes from the rusage of
each child. The disc is also converted from an ISO image, a cue sheet with its raw .bin and a raw
.bin alone, and compared with the directory. Prints one table and writes it as CSV.

Exit status: 0 when every conversion worked and every target was met, 1 when a conversion
failed or an output differed, 2 when only targets were missed (targets are not enforced with
--smoke).
"""

import argparse
import csv
import filecmp
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

COMMANDS = [
    ("e", "velmor1/eyecatch.all"),
    ("w", "velmor1/wpall2.all"),
    ("n", "velmor1/nbgfile2.all"),
    ("d", "velmor1/eddata.all"),
    ("s", "velmor1/edstf.all"),
    ("v", "velmor1/ebg32k.all"),
    ("m", "velmor3/moal.ab"),
]
# The n, d and s converters stop after this picture unless -n says otherwise.
DEFAULT_RANGE_HIGH = 1000
SECTOR = 2048

PLAIN_TARGET = 2.0
ASPECT_TARGET = 2.5
RSS_TARGET_KB = 8 * 1024
RSS_GROWTH = 0.10
IMAGE_TARGET = 1.2
# From a CHD (chdman's default codecs), against the same disc's .cue/.bin.
CHD_TARGET = 2.0
CHD_SET_TARGET = 1.3  # vmxart extract (PNG) of a three-disc set
CHD_RSS_TARGET_KB = 16 * 1024
RAW_FRAME = 2352

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Failure(Exception):
    pass


SPAWN = None  # the launcher that measures each child and times the floor


def spawn(argv, stdout, stderr=os.devnull, env=None):
    """Runs argv to completion through the launcher; returns (seconds, exit status, peak RSS
    in KB). The launcher is forked from nothing larger than itself, so the RSS is the child's."""
    out_fd = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    err_fd = os.open(stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    result = SPAWN["scratch"]
    try:
        actions = [(os.POSIX_SPAWN_DUP2, out_fd, 1), (os.POSIX_SPAWN_DUP2, err_fd, 2)]
        pid = os.posix_spawn(SPAWN["path"], [SPAWN["path"], result] + argv,
                             env if env is not None else os.environ, file_actions=actions)
        _, status, _ = os.wait4(pid, 0)
    finally:
        os.close(out_fd)
        os.close(err_fd)
    if os.waitstatus_to_exitcode(status) != 0:
        raise Failure(f"launcher failed on {' '.join(argv)} (see {stderr})")
    with open(result) as f:
        seconds, code, rss = f.read().split()
    return float(seconds), int(code), int(rss)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def tree_summary(path):
    """Number of BMP files, their total size, one digest over names and contents, the files
    that are no BMP and each BMP's name and size."""
    digest = hashlib.sha256()
    count = 0
    total = 0
    stray = []
    sizes = []
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if not name.lower().endswith(".bmp"):
            stray.append(name)
            continue
        count += 1
        sizes.append((name, os.path.getsize(full)))
        total += sizes[-1][1]
        digest.update(name.encode() + b"\0")
        with open(full, "rb") as f:
            while block := f.read(1 << 20):
                digest.update(block)
    return count, total, digest.hexdigest(), stray, sizes


def tree_differences(expected, actual):
    """Names of the files that differ between two output directories, or are in one only."""
    want = set(os.listdir(expected))
    have = set(os.listdir(actual))
    differ = sorted(want ^ have)
    for name in sorted(want & have):
        if not filecmp.cmp(os.path.join(expected, name), os.path.join(actual, name),
                           shallow=False):
            differ.append(name)
    return differ


def picture_archive_end(path, ending):
    """Where the n, d or s converter stops reading with the default range: the archive size, or
    the start of the record after picture 1000 when the archive holds more."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        pos = 0
        for _ in range(DEFAULT_RANGE_HIGH):
            f.seek(pos)
            head = f.read(32)
            if len(head) < 32:
                return size
            w = struct.unpack(">8i", head)
            if ending:
                width, height, gap, body, trailer = w[4], w[5], w[6] - w[3] - 32, 40, 0
            else:
                width, height, gap, body, trailer = w[2], w[3], w[4] - w[1] - 32, 96, w[7]
            tiles = 64 * ((width + 7) // 8) * ((height + 7) // 8)
            p = pos + body + tiles + max(gap, 0) + 512 + trailer
            pos = (p // SECTOR + 1) * SECTOR
            if pos > size:
                return size
    return min(pos, size)


def archive_bytes(disc, command, rel):
    path = os.path.join(disc, rel)
    if command in "nds":
        return picture_archive_end(path, command != "n")
    return os.path.getsize(path)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.workdir
        self.out = os.path.join(self.work, "out")
        self.base_out = os.path.join(self.work, "out-baseline")
        self.log = os.path.join(self.work, "log")
        os.makedirs(self.log, exist_ok=True)
        # Staging goes to the output directory, where the floor writes too.
        self.env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP")}
        self.env["LC_ALL"] = "C"
        self.failures = []

    def make_disc(self, scale):
        disc = os.path.join(self.work, f"disc-{scale}")
        if not os.path.isfile(os.path.join(disc, "velmor5.inf")):
            shutil.rmtree(disc, ignore_errors=True)
            seconds, status, _ = spawn([self.args.generator, disc, "--scale", str(scale)],
                                       os.path.join(self.log, "generator.out"),
                                       os.path.join(self.log, "generator.err"))
            if status != 0:
                raise Failure(f"make_sample_disc --scale {scale} failed with status {status}")
            # Write-back of the fresh disc would otherwise compete with the first timings.
            os.sync()
        return disc

    def convert(self, command, aspect, drive, tag, program=None, out=None):
        out = out or self.out
        fresh_dir(out)
        argv = [program or self.args.vmxbmp, command] + (["-a"] if aspect else []) + \
            [out + "/", drive]
        stdout = os.path.join(self.log, f"{tag}.out")
        stderr = os.path.join(self.log, f"{tag}.err")
        seconds, status, rss = spawn(argv, stdout, stderr, self.env)
        return seconds, status, rss, stdout

    def check(self, status, stdout, summary, label):
        """A conversion worked when it exited with 0, wrote pictures and left nothing else."""
        count, _, _, stray, _ = summary
        problem = None
        if status != 0:
            problem = f"exit status {status}"
        elif count == 0:
            problem = "no picture written"
        elif stray:
            problem = "left behind " + ", ".join(stray[:3])
        if problem:
            with open(stdout, "rb") as f:
                tail = f.read()[-400:].decode("utf-8", "replace")
            self.failures.append(f"{label}: {problem}\n{tail}")
        return problem is None

    def floor(self, archive, size, sizes, tag):
        """The tight floor: the archive read once in 1 MiB reads, then each output file created
        with one write of its size, into the same output directory; timed inside the launcher."""
        fresh_dir(self.out)
        listing = os.path.join(self.log, f"{tag}.sizes")
        with open(listing, "w") as f:
            for name, bytes_ in sizes:
                f.write(f"{name} {bytes_}\n")
        seconds, status, _ = spawn(["--floor", archive, str(size), self.out, listing],
                                   os.devnull, os.path.join(self.log, f"{tag}.floor.err"))
        if status != 0:
            raise Failure(f"the I/O floor failed for {tag}")
        return seconds

    def compare_with_baseline(self, command, aspect, disc, label, tag):
        """Runs the unmodified program on the same disc; every file must match byte for byte."""
        if self.args.baseline_vmxbmp is None:
            return True
        _, status, _, _ = self.convert(command, aspect, disc, tag + "-baseline",
                                       self.args.baseline_vmxbmp, self.base_out)
        if status != 0:
            self.failures.append(f"{label}: the baseline program exited with {status}")
            return False
        differ = tree_differences(self.base_out, self.out)
        if differ:
            self.failures.append(f"{label}: differs from the baseline in " +
                                 ", ".join(differ[:5]) + (" ..." if len(differ) > 5 else ""))
            return False
        return True

    def prepare(self, command, rel, aspect, disc):
        """The first run of one command on one disc: its output checked and compared with the
        unmodified program's. The row the timed rounds fill, or None when the run failed."""
        mode = "-a" if aspect else "plain"
        label = f"{command} {mode} ({os.path.basename(disc)})"
        tag = f"{command}{'-a' if aspect else ''}-{os.path.basename(disc)}"
        seconds, status, rss, stdout = self.convert(command, aspect, disc, tag)
        summary = tree_summary(self.out)
        if not self.check(status, stdout, summary, label):
            return None
        if not self.compare_with_baseline(command, aspect, disc, label, tag):
            return None
        row = {"command": command, "aspect": aspect, "disc": disc, "label": label, "tag": tag,
               "archive_path": os.path.join(disc, rel), "archive": archive_bytes(disc, command, rel),
               "summary": summary, "times": [], "floors": [], "rsses": [rss], "failed": False}
        if self.args.smoke or self.args.only_chd:
            # The first run is the only one.
            row["times"].append(seconds)
            row["floors"].append(self.floor(row["archive_path"], row["archive"], summary[4], tag))
        return row

    def one_round(self, row):
        """One floor and one run of the program for a row, the floor first."""
        if row["failed"]:
            return
        row["floors"].append(self.floor(row["archive_path"], row["archive"], row["summary"][4],
                                        row["tag"]))
        seconds, status, rss, stdout = self.convert(row["command"], row["aspect"], row["disc"],
                                                    row["tag"])
        again = tree_summary(self.out)
        if not self.check(status, stdout, again, row["label"]):
            row["failed"] = True
            return
        if again[2] != row["summary"][2]:
            self.failures.append(f"{row['label']}: output differs between runs")
            row["failed"] = True
            return
        row["times"].append(seconds)
        row["rsses"].append(rss)

    @staticmethod
    def result(row):
        """Median time and floor, the spread of the times, RSS and output summary of a row."""
        if row is None or row["failed"]:
            return None
        times = row["times"]
        median = statistics.median(times)
        return {
            "seconds": median,
            "floor": statistics.median(row["floors"]),
            "spread": (max(times) - min(times)) / median if median > 0 else 0.0,
            "rss": max(row["rsses"]),
            "archive": row["archive"],
            "out_bytes": row["summary"][1],
            "files": row["summary"][0],
            "digest": row["summary"][2],
        }

    def images(self, disc):
        """The disc as an ISO image (xorriso), as a raw .bin of 2352-byte mode 1 frames with its
        cue sheet (make_raw_frames: real addresses, EDC and parity, as a dump has them), and as
        that .bin alone: {kind: path}, or {kind: reason} when unavailable."""
        iso = os.path.join(self.work, "disc.iso")
        if shutil.which("xorriso") is None:
            return {kind: None for kind in ("iso", "cue", "bin")}, "xorriso not installed"
        if not os.path.isfile(iso):
            _, status, _ = spawn(["xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-o", iso,
                                  disc], os.path.join(self.log, "xorriso.out"),
                                 os.path.join(self.log, "xorriso.err"))
            if status != 0:
                return {kind: None for kind in ("iso", "cue", "bin")}, "xorriso failed"
        binary = os.path.join(self.work, "disc.bin")
        cue = os.path.join(self.work, "disc.cue")
        if not os.path.isfile(cue):
            raw_frames(self.args, iso, binary, self.log)
        os.sync()
        return {"iso": iso, "cue": cue, "bin": binary}, None

    def image(self, disc, runs, reference):
        """Times every command plain from each image kind against the directory; a row says
        unavailable where the program cannot read the image."""
        paths, reason = self.images(disc)
        rows = {}
        for kind, path in paths.items():
            for command, _ in COMMANDS:
                if command not in reference:
                    continue
                if path is None:
                    rows[(command, kind)] = ("unavailable", reason)
                    continue
                tag = f"{command}-{kind}"
                # Directory and image runs alternate, so that their ratio sees the same noise.
                times, dir_times = [], []
                for _ in range(max(runs, 1)):
                    seconds, status, rss, _ = self.convert(command, False, disc,
                                                           f"{command}-dir")
                    if status != 0:
                        self.failures.append(f"{command} from directory: exit status {status}")
                        rows[(command, kind)] = ("failed", f"directory run: exit {status}")
                        break
                    dir_times.append(seconds)
                    seconds, status, rss, stdout = self.convert(command, False, path, tag)
                    if status != 0:
                        self.failures.append(f"{command} from {kind}: exit status {status}")
                        rows[(command, kind)] = ("failed", f"exit status {status}")
                        break
                    if tree_summary(self.out)[2] != reference[command]["digest"]:
                        self.failures.append(f"{command} from {kind}: output differs from "
                                             "the directory")
                        rows[(command, kind)] = ("failed", "output differs")
                        break
                    times.append(seconds)
                else:
                    median = statistics.median(times)
                    rows[(command, kind)] = ("ok", median, rss, statistics.median(dir_times),
                                             (max(times) - min(times)) / median)
        return rows


def raw_frames(args, iso, binary, log):
    """The ISO image as a raw .bin of real frames and its .cue beside it."""
    if spawn([args.frames, iso, binary], os.path.join(log, "frames.out"),
             os.path.join(log, "frames.err"))[1] != 0:
        raise Failure(f"make_raw_frames failed on {iso}")


def print_table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = "  ".join("{:>%d}" % w for w in widths)
    print(line.format(*header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line.format(*row))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vmxbmp", default=os.path.join(ROOT, "build", "vmxbmp"))
    parser.add_argument("--vmxart", default=os.path.join(ROOT, "build", "src", "vmxart", "vmxart"))
    parser.add_argument("--chd-set-scale", type=int, default=20,
                        help="scale of the three-disc set that vmxart extracts from CHDs")
    parser.add_argument("--generator", default=os.path.join(ROOT, "build", "make_sample_disc"))
    parser.add_argument("--frames", default=os.path.join(ROOT, "build", "make_raw_frames"),
                        help="the tool that writes an ISO image as raw frames with a cue sheet")
    parser.add_argument("--spawn", default=os.path.join(ROOT, "build", "bench", "vmx_bench_spawn"),
                        help="the launcher that times each run and takes its peak RSS")
    parser.add_argument("--baseline-vmxbmp",
                        help="the unmodified program to compare every output with (default: "
                             "built from --baseline-rev; with --smoke: no comparison)")
    parser.add_argument("--baseline-rev",
                        help="the commit the unmodified program is built from (the merge-base "
                             "of HEAD and main)")
    parser.add_argument("--baseline-build", default=os.path.join(ROOT, "build-baseline"),
                        help="where baseline programs are built, once per commit")
    parser.add_argument("--no-baseline", action="store_true",
                        help="skip the comparison with the unmodified program")
    parser.add_argument("--scale", type=int, default=400,
                        help="generator scale of the large disc (400: every archive 50 MB or "
                             "more, about 1.1 GB in all)")
    parser.add_argument("--small-scale", type=int,
                        help="scale of the small disc, for the memory comparison (scale / 4)")
    parser.add_argument("--commands",
                        help="only these commands, for instance 'mv' to time the rows of m and v "
                             "again (every command by default)")
    parser.add_argument("--runs", type=int, default=7,
                        help="timed rounds, after one warm-up run of every row")
    parser.add_argument("--csv", default="bench-results.csv", help="where the table goes")
    parser.add_argument("--workdir",
                        help="where the discs and output go (the system temporary directory)")
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    parser.add_argument("--no-image", action="store_true", help="skip the disc image rows")
    parser.add_argument("--only-chd", action="store_true",
                        help="time only the CHD rows (every command is still run once from the "
                             "directory, for the output the CHD's must match)")
    parser.add_argument("--smoke", action="store_true",
                        help="scale 1, one run, targets reported but not enforced")
    args = parser.parse_args()
    if args.smoke:
        args.scale, args.runs, args.chd_set_scale = 1, 1, 1
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.commands is not None and (not args.commands or
                                      set(args.commands) - {c for c, _ in COMMANDS}):
        parser.error("--commands takes letters of " + "".join(c for c, _ in COMMANDS))
    if args.small_scale is None:
        args.small_scale = args.scale if args.only_chd else max(1, args.scale // 4)
    for tool in (args.vmxbmp, args.generator, args.spawn, args.frames):
        if not os.access(tool, os.X_OK):
            print(f"not executable: {tool} (build first, or pass "
                  "--vmxbmp/--generator/--spawn/--frames)", file=sys.stderr)
            return 1
    args.frames = os.path.abspath(args.frames)
    args.vmxbmp = os.path.abspath(args.vmxbmp)
    args.vmxart = os.path.abspath(args.vmxart)
    args.generator = os.path.abspath(args.generator)
    if args.no_baseline:
        args.baseline_vmxbmp = None
    elif args.baseline_vmxbmp is None and not args.smoke:
        try:
            args.baseline_vmxbmp = build_baseline(args)
        except Failure as failure:
            print(f"error: {failure}", file=sys.stderr)
            return 1
    if args.baseline_vmxbmp is not None:
        args.baseline_vmxbmp = os.path.abspath(args.baseline_vmxbmp)
        if not os.access(args.baseline_vmxbmp, os.X_OK):
            print(f"not executable: {args.baseline_vmxbmp}", file=sys.stderr)
            return 1
    if args.workdir is not None:
        os.makedirs(args.workdir, exist_ok=True)
    # A directory of its own, so that nothing else in workdir is ever removed.
    args.workdir = tempfile.mkdtemp(prefix="vmxbmp-bench-", dir=args.workdir)
    global SPAWN
    SPAWN = {"path": os.path.abspath(args.spawn),
             "scratch": os.path.join(args.workdir, "rusage")}
    bench = Bench(args)
    try:
        status = run(bench, args)
    except Failure as failure:
        print(f"error: {failure}", file=sys.stderr)
        status = 1
    finally:
        if not args.keep:
            shutil.rmtree(args.workdir, ignore_errors=True)
    return status


def build_baseline(args):
    """The unmodified program: the tree of the baseline commit, exported with git archive and
    built in Release once; later runs reuse it."""
    def git(*argv):
        return subprocess.run(["git", "-C", ROOT] + list(argv), check=True,
                              capture_output=True, text=True).stdout.strip()
    try:
        rev = git("rev-parse", args.baseline_rev or git("merge-base", "HEAD", "main"))
    except (OSError, subprocess.CalledProcessError) as error:
        raise Failure(f"cannot find the baseline commit ({error}); pass --baseline-vmxbmp")
    home = os.path.join(args.baseline_build, rev[:12])
    program = os.path.join(home, "build", "vmxbmp")
    if os.access(program, os.X_OK):
        return program
    print(f"building the baseline program from {rev[:12]} in {home}", flush=True)
    shutil.rmtree(home, ignore_errors=True)
    source = os.path.join(home, "src")
    os.makedirs(source)
    log = open(os.path.join(home, "build.log"), "w")
    try:
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", rev], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise subprocess.CalledProcessError(archive.returncode, "git archive")
        subprocess.run(["cmake", "-S", source, "-B", os.path.join(home, "build"),
                        "-DCMAKE_BUILD_TYPE=Release", "-DVMXBMP_TESTS=OFF",
                        "-DVMXBMP_BENCH=OFF"], check=True, stdout=log, stderr=log)
        subprocess.run(["cmake", "--build", os.path.join(home, "build"), "--target", "vmxbmp",
                        "-j", str(min(6, os.cpu_count() or 1))], check=True, stdout=log,
                       stderr=log)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Failure(f"building the baseline failed ({error}); see {log.name}")
    finally:
        log.close()
    return program


def chd_rows(bench, args, disc, reference):
    """CHD rows, for two kinds of CHD: chdman's CHD of the disc's .cue/.bin of raw frames (as a
    dump is made: every frame carries its own address, EDC and parity, so no hunk repeats) and
    chdman's CHD of the ISO image (whose synthetic frames repeat), both with the default codecs.
    Every command from each against the .cue/.bin, then vmxart extract of a three-disc set from
    each kind against the same discs as .cue/.bin. Each CHD is also measured against its decode
    limit: vmxart list of the same CHDs, which decodes every archive and writes nothing.
    Returns (rows, missed); nothing when chdman is missing."""
    if shutil.which("chdman") is None:
        return [], []
    log = bench.log

    def chdman(*argv):
        if spawn(["chdman", *argv, "-f"], os.path.join(log, "chdman.out"),
                 os.path.join(log, "chdman.err"))[1] != 0:
            raise Failure("chdman " + " ".join(argv) + " failed")

    def alternate(*measures):
        """Median seconds of each measure in alternating runs, the peak RSS of each and the
        spread of the ratio of the second to the first over the rounds (slowest less fastest,
        against the median ratio)."""
        times = [[] for _ in measures]
        rss = [0 for _ in measures]
        for _ in range(max(args.runs, 1)):
            for i, measure in enumerate(measures):
                seconds, peak = measure()
                times[i].append(seconds)
                rss[i] = max(rss[i], peak)
        ratios = [y / x for x, y in zip(times[0], times[1])]
        spread = (max(ratios) - min(ratios)) / statistics.median(ratios)
        return [statistics.median(t) for t in times], rss, spread

    def vmxart(verb, images, tag):
        out = os.path.join(bench.work, f"art-{tag}")
        fresh_dir(out)
        argv = [args.vmxart, verb, "-q", "-o", out] if verb == "extract" else \
            [args.vmxart, verb]
        seconds, status, rss = spawn(argv + images, os.path.join(log, f"art-{tag}.out"),
                                     os.path.join(log, f"art-{tag}.err"))
        if status != 0:
            raise Failure(f"vmxart {verb} from {tag} exited with {status}")
        return seconds, rss

    rows, missed = [], []
    paths, _ = bench.images(disc)
    if paths["cue"] is None:
        return rows, missed
    kinds = {"chd": os.path.join(bench.work, "disc.chd"),
             "chd iso": os.path.join(bench.work, "disc-iso.chd")}
    for kind, chd in kinds.items():
        if not os.path.isfile(chd):
            chdman("createcd", "-i", paths["cue"] if kind == "chd" else paths["iso"], "-o", chd)

    def vmxbmp(command, drive, tag):
        seconds, status, rss, _ = bench.convert(command, False, drive, tag)
        if status != 0 or tree_summary(bench.out)[2] != reference[command]["digest"]:
            raise Failure(f"{command} from {tag}: exit {status} or output differs")
        return seconds, rss

    for kind, chd in kinds.items():
        # The decode limit of the disc: the list walks every archive through the CHD reader,
        # which decodes every hunk, and writes nothing (of a .cue/.bin it reads little more than
        # the headers, so it has no .cue/.bin time to compare with).
        runs = [vmxart("list", [chd], "list-chd") for _ in range(max(args.runs, 1))]
        decode_s = statistics.median(r[0] for r in runs)
        spread = (max(r[0] for r in runs) - min(r[0] for r in runs)) / decode_s
        rows.append(["vmxart list", kind, "-", "-", "-", f"{decode_s:.3f}",
                     f"{100 * spread:.0f} %", "-", "-", "-", "-", "-",
                     max(r[1] for r in runs), "-", "-", f"{decode_s:.3f}", "1.00"])
        total = 0.0
        for command, _ in COMMANDS:
            if command not in reference:
                continue
            (cue_s, chd_s), (_, rss), spread = alternate(
                lambda: vmxbmp(command, paths["cue"], "cue"),
                lambda: vmxbmp(command, chd, "chd"))
            total += chd_s
            ratio = chd_s / cue_s
            ok = ratio <= CHD_TARGET and rss <= CHD_RSS_TARGET_KB
            if not ok:
                missed.append(f"{command} {kind}: {ratio:.2f} x .cue/.bin, RSS {rss} KB")
            ref = reference[command]
            rows.append([command, kind, f"{ref['archive'] / 1e6:.1f}",
                         f"{ref['out_bytes'] / 1e6:.1f}", ref["files"], f"{chd_s:.3f}",
                         f"{100 * spread:.0f} %", f"{ref['archive'] / 1e6 / chd_s:.0f}",
                         f"{cue_s:.3f}", f"{ratio:.2f}",
                         f"<= {CHD_TARGET}", "-", rss,
                         "met" if rss <= CHD_RSS_TARGET_KB else "MISSED",
                         "met" if ok else "MISSED", "-", "-"])
        # The commands one after another read every archive once, as the list does.
        rows.append(["all cmds", kind, "-", "-", "-", f"{total:.3f}", "-", "-", "-", "-", "-",
                     "-", "-", "-", "-", f"{decode_s:.3f}", f"{total / decode_s:.2f}"])

    # The set: each disc's ISO made into raw frames and a CHD of them, and into a CHD itself.
    set_dir = os.path.join(bench.work, "chd-set")
    cues, chds = [], {kind: [] for kind in kinds}
    if not os.path.isdir(set_dir):
        if spawn([args.generator, "--set", "3", set_dir, "--scale", str(args.chd_set_scale)],
                 os.path.join(log, "set.out"), os.path.join(log, "set.err"))[1] != 0:
            raise Failure("make_sample_disc --set 3 failed")
    for n in (1, 2, 3):
        base = os.path.join(set_dir, f"disc{n}")
        if not os.path.isfile(base + "-iso.chd"):
            if spawn(["xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-o", base + ".iso",
                      base], os.devnull, os.path.join(log, "xorriso.err"))[1] != 0:
                raise Failure("xorriso failed on the disc set")
            raw_frames(args, base + ".iso", base + ".bin", log)
            chdman("createcd", "-i", base + ".cue", "-o", base + ".chd")
            chdman("createcd", "-i", base + ".iso", "-o", base + "-iso.chd")
        cues.append(base + ".cue")
        chds["chd"].append(base + ".chd")
        chds["chd iso"].append(base + "-iso.chd")
    os.sync()

    for kind, images in chds.items():
        (cue_s, chd_s, list_s), (_, rss, _), spread = alternate(
            lambda: vmxart("extract", cues, "cue"),
            lambda: vmxart("extract", images, "chd"),
            lambda: vmxart("list", images, "set-list"))
        if tree_summary(os.path.join(bench.work, "art-cue"))[2] != \
                tree_summary(os.path.join(bench.work, "art-chd"))[2]:
            raise Failure(f"vmxart extract: the {kind} set gives other files than the "
                          ".cue/.bin set")
        ratio = chd_s / cue_s
        ok = ratio <= CHD_SET_TARGET
        if not ok:
            missed.append(f"vmxart extract {kind} set: {ratio:.2f} x .cue/.bin")
        rows.append(["vmxart", f"{kind} set", "-", "-", "-", f"{chd_s:.3f}",
                     f"{100 * spread:.0f} %", "-", f"{cue_s:.3f}", f"{ratio:.2f}",
                     f"<= {CHD_SET_TARGET}", "-", rss, "-", "met" if ok else "MISSED",
                     f"{list_s:.3f}", f"{chd_s / list_s:.2f}"])
    return rows, missed


def chosen_commands(args):
    """The commands --commands names, in table order (all of them by default)."""
    return [(c, rel) for c, rel in COMMANDS if args.commands is None or c in args.commands]


def run(bench, args):
    large = bench.make_disc(args.scale)
    small = bench.make_disc(args.small_scale) if args.small_scale != args.scale else large
    total = sum(os.path.getsize(os.path.join(large, rel)) for _, rel in COMMANDS)
    print(f"vmxbmp {args.vmxbmp}\ndisc scale {args.scale} ({total / 1e6:.1f} MB of archives), "
          f"memory also at scale {args.small_scale}; median of {args.runs} interleaved rounds")
    print("outputs compared with " + (args.baseline_vmxbmp or "no baseline") + "\n")

    header = ["cmd", "mode", "archive MB", "out MB", "files", "median s", "spread", "MB/s",
              "floor s", "x floor", "target", f"RSS KB s{args.small_scale}",
              f"RSS KB s{args.scale}", "RSS", "status", "decode s", "x decode"]
    rows = []
    missed = []
    reference = {}
    prepared = []
    for command, rel in chosen_commands(args):
        for aspect in (False, True):
            big = bench.prepare(command, rel, aspect, large)
            little = bench.prepare(command, rel, aspect, small) if small != large else big
            prepared.append((command, aspect, big, little))
    for _ in range(0 if args.smoke or args.only_chd else args.runs):
        for _, _, big, little in prepared:
            for row in (big, little) if little is not big else (big,):
                if row is not None:
                    bench.one_round(row)
    for command, aspect, big_row, little_row in prepared:
        mode = "-a" if aspect else "plain"
        big = bench.result(big_row)
        little = bench.result(little_row)
        if big is None or little is None:
            rows.append([command, mode] + ["-"] * 12 + ["FAILED"])
            continue
        if not aspect:
            reference[command] = big
        ratio = big["seconds"] / big["floor"] if big["floor"] > 0 else float("inf")
        limit = ASPECT_TARGET if aspect else PLAIN_TARGET
        time_ok = ratio <= limit
        rss_ok = (max(big["rss"], little["rss"]) <= RSS_TARGET_KB and
                  abs(big["rss"] - little["rss"]) <= RSS_GROWTH * little["rss"])
        status = "met" if time_ok and rss_ok else "MISSED"
        if not time_ok:
            missed.append(f"{command} {mode}: {ratio:.2f} x floor (target {limit})")
        if not rss_ok:
            missed.append(f"{command} {mode}: RSS {little['rss']} / {big['rss']} KB")
        rows.append([command, mode, f"{big['archive'] / 1e6:.1f}",
                     f"{big['out_bytes'] / 1e6:.1f}", big["files"], f"{big['seconds']:.3f}",
                     f"{100 * big['spread']:.0f} %",
                     f"{big['archive'] / 1e6 / big['seconds']:.0f}", f"{big['floor']:.3f}",
                     f"{ratio:.2f}", f"<= {limit}", little["rss"], big["rss"],
                     "met" if rss_ok else "MISSED", status])

    if not args.no_image and not args.only_chd and reference:
        images = bench.image(large, args.runs, reference)
        for (command, kind), result in images.items():
            if result[0] != "ok":
                rows.append([command, kind, "-", "-", "-", "-", "-", "-", "-", "-",
                             f"<= {IMAGE_TARGET}", "-", "-", "-", f"{result[0]}: {result[1]}"])
                continue
            ref = reference[command]
            ratio = result[1] / result[3]
            ok = ratio <= IMAGE_TARGET
            if not ok:
                missed.append(f"{command} {kind}: {ratio:.2f} x directory "
                              f"(target {IMAGE_TARGET})")
            rows.append([command, kind, f"{ref['archive'] / 1e6:.1f}",
                         f"{ref['out_bytes'] / 1e6:.1f}", ref["files"], f"{result[1]:.3f}",
                         f"{100 * result[4]:.0f} %",
                         f"{ref['archive'] / 1e6 / result[1]:.0f}", f"{result[3]:.3f}",
                         f"{ratio:.2f}", f"<= {IMAGE_TARGET}", "-", result[2], "-",
                         "met" if ok else "MISSED"])

    if not args.no_image and reference:
        more_rows, more_missed = chd_rows(bench, args, large, reference)
        rows += more_rows
        missed += more_missed

    if len(reference) < len(chosen_commands(args)):
        bench.failures.append("not every command gave a row of figures")
    rows = [row + ["-"] * (len(header) - len(row)) for row in rows]
    print_table(header, rows)
    print("\nx floor: median time / median tight I/O floor (the archive read in 1 MiB reads, "
          "each output file\ncreated with one write, timed inside the launcher); spread: "
          "(slowest - fastest run) / median;\niso, cue, bin rows: median time from that "
          "image kind, floor s = median\nfrom the directory in alternating runs, x floor = "
          "image / directory.")
    if any(row[1].startswith("chd") for row in rows):
        print("chd rows: from chdman's CHD of the disc's raw frames (chd) or of its ISO image "
              "(chd iso),\nfloor s = median from the .cue/.bin of raw frames in alternating "
              "runs, x floor = CHD / .cue/.bin,\nspread: of that ratio over the rounds (peak "
              "memory at most 16 MB); decode s = vmxart list of the\nsame CHDs (every archive "
              "decoded, nothing written), x decode = CHD time / decode s.")
    with open(args.csv, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)
    print(f"table written to {args.csv}")

    if bench.failures:
        print("\nFAILED conversions:", file=sys.stderr)
        for failure in bench.failures:
            print("  " + failure, file=sys.stderr)
        return 1
    if missed:
        print("\ntargets missed:\n  " + "\n  ".join(missed))
        return 0 if args.smoke else 2
    print("\nall targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
