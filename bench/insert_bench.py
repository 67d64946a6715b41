#!/usr/bin/env python3
"""Benchmark of vmxart insert: one edited picture put back into a large raw image, against cp of
the same image on the same file system, side by side.

The image: the sample disc scaled until its ISO is about --megabytes (700 by default), as raw
Mode 1 frames with a cue sheet (EDC and parity left zero, as many dumps of data tracks are not:
the frames insert rewrites are finished by the same rules either way). One eyecatch picture is
edited (replaced by another of the same size). Target: insert at most 1.5 times the time of cp,
median over --runs alternating runs; peak resident memory of insert at most 64 MB.

    bench/insert_bench.py BUILD_DIR [--megabytes N] [--runs N] [--work DIR]

Exit status: 0 when both targets were met, 1 when a run failed, 2 when a target was missed.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)


def timed(argv):
    """Wall time and peak resident memory (KB) of this one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, argv)
    return elapsed, usage.ru_maxrss


def to_frames(iso, raw):
    with open(iso, "rb") as src, open(raw, "wb") as out:
        lba = 0
        while True:
            data = src.read(2048)
            if not data:
                break
            address = lba + 150
            bcd = lambda v: (v // 10) << 4 | v % 10
            header = bytes([0] + [0xFF] * 10 + [0, bcd(address // 4500), bcd(address // 75 % 60),
                                                 bcd(address % 75), 1])
            out.write(header + data.ljust(2048, b"\0") + bytes(288))
            lba += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--megabytes", type=int, default=700)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default="build-bench-insert")
    args = parser.parse_args()
    vmxart = os.path.join(args.build, "src", "vmxart", "vmxart")
    sample = os.path.join(args.build, "make_sample_disc")
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The sample disc is about 3.3 MB; its scale repeats the records.
    scale = max(1, args.megabytes * 10 // 33)
    run([sample, os.path.join(work, "tree"), "--scale", str(scale)])
    run(["xorriso", "-as", "mkisofs", "-quiet", "-o", os.path.join(work, "disc.iso"),
         os.path.join(work, "tree")], stderr=subprocess.DEVNULL)
    to_frames(os.path.join(work, "disc.iso"), os.path.join(work, "disc.bin"))
    os.remove(os.path.join(work, "disc.iso"))
    with open(os.path.join(work, "disc.cue"), "w") as cue:
        cue.write('FILE "disc.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
    art = os.path.join(work, "art")
    run([vmxart, "extract", "-q", "--only", "e", "-o", art, os.path.join(work, "disc.cue")])
    shutil.copyfile(os.path.join(art, "disc2", "Vmxec02.png"),
                    os.path.join(art, "disc2", "Vmxec01.png"))
    size = os.path.getsize(os.path.join(work, "disc.bin"))
    cp_times, insert_times, peaks = [], [], []
    for _ in range(args.runs):
        target = os.path.join(work, "copy.bin")
        t, _ = timed(["cp", os.path.join(work, "disc.bin"), target])
        cp_times.append(t)
        os.remove(target)
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        t, peak = timed([vmxart, "insert", "-o", out, art, os.path.join(work, "disc.cue")])
        insert_times.append(t)
        peaks.append(peak)
        shutil.rmtree(out)
    cp_median = statistics.median(cp_times)
    insert_median = statistics.median(insert_times)
    ratio = insert_median / cp_median
    peak_mb = max(peaks) / 1024
    print(f"image {size / 1e6:.0f} MB: cp {cp_median:.3f} s, insert {insert_median:.3f} s "
          f"({ratio:.2f} x; target 1.5), insert peak {peak_mb:.1f} MB (target 64)")
    shutil.rmtree(work)
    return 0 if ratio <= 1.5 and peak_mb <= 64 else 2


if __name__ == "__main__":
    sys.exit(main())
