#!/usr/bin/env python3
"""Times vmxart verify of a raw image of 2352-byte frames (every hash and every sector check)
against md5sum and sha1sum of the same file, and of a CHD of it against the program's own read
of every frame; reports the peak memory of each run.

    bench/verify_bench.py --vmxart build/src/vmxart/vmxart \\
        --frames build/bench/vmx_bench_make_frames --workdir /tmp/verify-bench [--chd]

Targets: verify of the raw image at most 1.2 times the slower of md5sum and sha1sum; of the
CHD at most 1.2 times the full read; at most 64 MB of memory."""
import argparse
import os
import statistics
import subprocess
import time


def timed(argv):
    """Wall seconds and peak resident kilobytes of one run."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(argv, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed")
    return elapsed, usage.ru_maxrss


def rounds(commands, count):
    """The median time and the largest peak of each command, run in interleaved rounds."""
    times = {name: [] for name in commands}
    peaks = {name: 0 for name in commands}
    for _ in range(count):
        for name, argv in commands.items():
            t, peak = timed(argv)
            times[name].append(t)
            peaks[name] = max(peaks[name], peak)
    return {name: (statistics.median(times[name]), peaks[name]) for name in commands}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vmxart", required=True)
    parser.add_argument("--frames", required=True, help="vmx_bench_make_frames")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--sectors", type=int, default=310000, help="about 700 MB")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--chd", action="store_true", help="also a CHD made by chdman")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    image = os.path.join(args.workdir, "frames.bin")
    if not os.path.exists(image) or os.path.getsize(image) != args.sectors * 2352:
        subprocess.run([args.frames, image, str(args.sectors)], check=True)
    results = rounds({"verify": [args.vmxart, "verify", image], "md5sum": ["md5sum", image],
                      "sha1sum": ["sha1sum", image]}, args.rounds)
    floor = max(results["md5sum"][0], results["sha1sum"][0])
    for name, (t, peak) in results.items():
        print(f"{name:10} {t:7.3f} s {peak / 1024:7.1f} MB")
    ratio = results["verify"][0] / floor
    print(f"raw image: verify / slower of md5sum and sha1sum = {ratio:.2f} (target 1.2)")
    ok = ratio <= 1.2 and results["verify"][1] <= 64 * 1024
    if args.chd:
        cue = os.path.join(args.workdir, "frames.cue")
        chd = os.path.join(args.workdir, "frames.chd")
        with open(cue, "w") as f:
            f.write('FILE "frames.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n')
        if not os.path.exists(chd):
            subprocess.run(["chdman", "createcd", "-i", cue, "-o", chd], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        chd_results = rounds({"verify": [args.vmxart, "verify", chd],
                              "read": [args.frames, "--read", chd]}, args.rounds)
        for name, (t, peak) in chd_results.items():
            print(f"chd {name:6} {t:7.3f} s {peak / 1024:7.1f} MB")
        chd_ratio = chd_results["verify"][0] / chd_results["read"][0]
        print(f"CHD: verify / full read = {chd_ratio:.2f} (target 1.2)")
        ok = ok and chd_ratio <= 1.2 and chd_results["verify"][1] <= 64 * 1024
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
