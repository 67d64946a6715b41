#!/bin/sh
# Under wine: vmxbmp.exe gives the Linux build's BMP files byte for byte, from the sample disc
# directory, its ISO, its .cue/.bin and its raw .bin, into a Write_Dir with a Japanese name; a
# second run replaces them; a drive letter (Q: and Q:\) reads the disc behind it; a failure
# leaves no staging or part file. The reference comes from
# tools/test-windows.sh (VMXBMP_FIXTURES: disc/, disc.iso, disc.cue, disc.bin, raw.bin, linux/).
#   windows_parity.sh VMXBMP_EXE WORK_DIR
set -u
exe=$1
work=$2
fixtures=${VMXBMP_FIXTURES:?made by tools/test-windows.sh}
win() { printf 'Z:%s' "$1" | tr / '\\'; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
rm -rf "$work"
mkdir -p "$work/temp"
# wine turns its command line into UTF-16 by the Unix locale; the program's own locale rule
# then says UTF-8, which changes no BMP byte.
export LANG=C.UTF-8 LC_ALL=
unset LC_CTYPE
run() {
    TEMP=$(win "$work/temp") wine "$exe" "$@" </dev/null >"$work/last.out" 2>&1
}
for drive in disc disc.iso disc.cue disc.bin raw.bin; do
    for command in e w n d s v m; do
        for option in "" -a; do
            expected=$fixtures/linux/$command$option
            out=$work/画像・$drive/$command$option
            mkdir -p "$out"
            for pass in first second; do
                # The second run must replace what lies there, so make that visibly wrong first.
                if [ $pass = second ]; then
                    for f in "$out"/*.bmp; do [ -f "$f" ] && printf x >"$f"; done
                fi
                # shellcheck disable=SC2086
                if ! run "$command" $option "$(win "$out")" "$(win "$fixtures/$drive")"; then
                    fail "$drive $command$option ($pass run): $(tail -n 2 "$work/last.out")"
                    continue
                fi
                diff -r "$expected" "$out" >/dev/null ||
                    fail "$drive $command$option ($pass run) differs from the Linux build"
            done
        done
    done
done
# A drive letter as Read_Drive, as a CD drive or an image mounted in Explorer shows: Q: and Q:\
# (wine's drive letters are links in its prefix).
drives=0
if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/dosdevices" ]; then
    ln -sfn "$fixtures/disc" "$WINEPREFIX/dosdevices/q:"
    for drive in 'Q:' 'Q:\'; do
        for command in e m; do
            out=$work/drive-$command-$(printf %s "$drive" | tr -d ':\\')x
            mkdir -p "$out"
            drives=$((drives + 1))
            if ! run "$command" "$(win "$out")" "$drive"; then
                fail "$drive $command: $(tail -n 2 "$work/last.out")"
            elif ! diff -r "$fixtures/linux/$command" "$out" >/dev/null; then
                fail "$drive $command differs from the Linux build"
            fi
            rm -rf "$out"
        done
    done
    rm -f "$WINEPREFIX/dosdevices/q:"
fi
# A Write_Dir that does not exist: status 1, and neither staging nor part file anywhere.
run e "$(win "$work/missing")" "$(win "$fixtures/disc")" && fail "missing Write_Dir: status 0"
grep -q 'に書き込めません' "$work/last.out" || fail "missing Write_Dir: no message"
leftovers=$(find "$work" -name 'convtemp*' -o -name '.vmxbmp-*.part')
[ -z "$leftovers" ] || fail "files left behind: $leftovers"
echo "$((5 * 7 * 2 * 2 + drives + 1 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
