#!/bin/sh
# Cross-builds the libraries that Debian has no mingw-w64 build of (libpng, libdeflate, for CHD
# images liblzma, libzstd and libFLAC, and pugixml for verify's dats) from Debian's own source
# packages, static, into a
# prefix inside the build tree:
#   tools/build-windows-deps.sh [PREFIX]     (default build-windows/deps/prefix)
# apt runs with a configuration of its own (deb-src entries for the machine's Debian sources,
# private state and cache), so the machine's apt setup is left as it is. Each library is built
# once: a stamp in the prefix (.built-NAME) says it is there. The CHD codecs are also kept beside
# the prefix under built/, named by their .dsc's SHA-256, so that a new prefix takes them as they
# are until Debian's source changes. zlib comes from Debian's libz-mingw-w64-dev.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
prefix=${1:-$root/build-windows/deps/prefix}
case $prefix in /*) ;; *) prefix=$root/$prefix ;; esac
work=$(dirname "$prefix")
host=x86_64-w64-mingw32
jobs=${JOBS:-6}

libraries="libpng libdeflate liblzma libzstd libflac libpugixml"
# A prefix of the time when libpng was all it held.
if [ -f "$prefix/.complete" ] && [ ! -f "$prefix/.built-libpng" ]; then
    touch "$prefix/.built-libpng"
fi
missing=""
for lib in $libraries; do
    [ -f "$prefix/.built-$lib" ] || missing="$missing $lib"
done
if [ -z "$missing" ]; then
    echo "windows deps: $prefix is there"
    exit 0
fi
wanted() {
    case " $missing " in *" $1 "*) return 0 ;; esac
    return 1
}

apt_dir=$work/apt
src_dir=$work/src
built_dir=$work/built
rm -rf "$src_dir"
mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" \
    "$src_dir" "$built_dir"

# deb-src twins of the machine's Debian entries, one-line and deb822 forms alike.
sources=$apt_dir/sources.list
: >"$sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*\/debian\(-security\)\?[[:space:]].*\)$/deb-src \1/p' \
        "$f" >>"$sources"
done
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
        function emit(   n, i, s, u, us) {
            n = split(suites, s, " "); split(uris, us, " ")
            for (u in us) for (i = 1; i <= n; i++)
                if (us[u] ~ /\/debian(-security)?\/?$/ && types ~ /(^| )deb( |$)/ && enabled)
                    printf "deb-src %s%s %s %s\n", signed, us[u], s[i], comps
        }
        /^[[:space:]]*$/ { if (types != "") emit(); types = uris = suites = comps = signed = ""; enabled = 1; next }
        /^#/ { next }
        { key = tolower($1); sub(/^[^:]*:[[:space:]]*/, "") }
        key == "types:" { types = $0 }
        key == "uris:" { uris = $0 }
        key == "suites:" { suites = $0 }
        key == "components:" { comps = $0 }
        key == "enabled:" { enabled = (tolower($0) != "no") }
        key == "signed-by:" { signed = "[signed-by=" $0 "] " }
        BEGIN { enabled = 1 }
        END { if (types != "") emit() }
    ' "$f" >>"$sources"
done
if [ ! -s "$sources" ]; then
    echo "windows deps: no Debian entry in /etc/apt/sources.list{,.d}" >&2
    exit 1
fi

apt_opts="-q -o Dir::Etc::SourceList=$sources -o Dir::Etc::SourceParts=$apt_dir/parts
 -o Dir::State=$apt_dir/state -o Dir::State::Lists=$apt_dir/state/lists
 -o Dir::Cache=$apt_dir/cache -o Dir::Cache::archives=$apt_dir/cache/archives
 -o Dir::State::status=/var/lib/dpkg/status -o APT::Get::List-Cleanup=false
 -o Debug::NoLocking=true -o Acquire::Languages=none -o APT::Sandbox::User=root"
apt() {
    # shellcheck disable=SC2086
    apt-get $apt_opts "$@"
}
apt update >/dev/null

# The .dsc's Checksums-Sha256 line for a file: "hash size name".
dsc_sum() {
    sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$1" | awk -v f="$2" '$3 == f { print $1; exit }'
}

# Fetches the newest version of source package $1 that the mirror serves and unpacks it into
# $src_dir/$1: Debian's tree with its patches when Debian's part is served too, else the
# upstream tarball alone. Every file is checked against the .dsc (apt checks the .dsc against
# the signed index).
fetch_source() {
    pkg=$1
    dir=$src_dir/dl-$pkg
    mkdir -p "$dir"
    versions=$(apt-cache $apt_opts showsrc "$pkg" | sed -n 's/^Version: //p' | sort -r -V -u)
    [ -n "$versions" ] || { echo "windows deps: no source package $pkg" >&2; exit 1; }
    for v in $versions; do
        rm -f "$dir"/*
        (cd "$dir" && apt source --download-only --dsc-only "$pkg=$v" >/dev/null 2>&1 &&
            apt source --download-only --tar-only "$pkg=$v" >/dev/null 2>&1) || continue
        dsc=$(ls "$dir"/*.dsc)
        orig=$(cd "$dir" && ls ./*.orig.tar.* | head -n 1)
        orig=${orig#./}
        want=$(dsc_sum "$dsc" "$orig")
        got=$(sha256sum "$dir/$orig" | cut -d' ' -f1)
        if [ -z "$want" ] || [ "$want" != "$got" ]; then
            echo "windows deps: $orig does not match the SHA-256 of $(basename "$dsc")" >&2
            exit 1
        fi
        if (cd "$dir" && apt source --download-only --diff-only "$pkg=$v" >/dev/null 2>&1); then
            for f in "$dir"/*.debian.tar.*; do
                [ "$(dsc_sum "$dsc" "$(basename "$f")")" = "$(sha256sum "$f" | cut -d' ' -f1)" ] || {
                    echo "windows deps: $f does not match the SHA-256 of $dsc" >&2
                    exit 1
                }
            done
            dpkg-source --no-check -x "$dsc" "$src_dir/$pkg" >/dev/null
            echo "windows deps: $pkg $v (Debian source with its patches)"
        else
            mkdir -p "$src_dir/$pkg"
            tar -xf "$dir/$orig" -C "$src_dir/$pkg" --strip-components=1
            echo "windows deps: $pkg $v (upstream tarball; the mirror does not serve Debian's part)"
        fi
        return 0
    done
    echo "windows deps: the mirror serves no version of $pkg" >&2
    exit 1
}

export CC=$host-gcc-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix
export CFLAGS="-O2" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
mkdir -p "$prefix"

# Moves a library's staging directory into the prefix: its .pc files and scripts name the staging
# directory and are pointed at the prefix; libtool archives only name it too and are not needed.
install_stage() {
    lib=$1
    stage=$2
    for d in "$stage/lib/pkgconfig" "$stage/bin"; do
        [ -d "$d" ] && find "$d" -type f -exec sed -i "s|$stage|$prefix|g" {} +
    done
    find "$stage" -name '*.la' -delete
    cp -a "$stage/." "$prefix/"
    rm -rf "$stage"
    touch "$prefix/.built-$lib"
    echo "windows deps: $lib in $prefix"
}

if wanted libpng; then
    stage=$work/stage-libpng
    rm -rf "$stage"
    fetch_source libpng1.6
    (
        cd "$src_dir/libpng1.6"
        ./configure -q --host=$host --build="$(gcc -dumpmachine)" --prefix="$stage" \
            --disable-shared --enable-static --disable-dependency-tracking \
            --disable-maintainer-mode --disable-tools --disable-tests \
            >configure.log 2>&1 || { tail -n 30 configure.log >&2; exit 1; }
        make -s -j"$jobs" libpng16.la >make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
        make -s install-libLTLIBRARIES install-pkgincludeHEADERS install-nodist_pkgincludeHEADERS \
            install-pkgconfigDATA install-binSCRIPTS install-header-links install-library-links \
            install-libpng-pc >>make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
    )
    install_stage libpng "$stage"
fi

# libdeflate (the PNG form's compressor): the static library alone, from its own Makefile, which
# names it libdeflatestatic.lib for Windows; installed as libdeflate.a with a .pc file of ours.
if wanted libdeflate; then
    stage=$work/stage-libdeflate
    rm -rf "$stage"
    fetch_source libdeflate
    (
        cd "$src_dir/libdeflate"
        make -s -j"$jobs" CC="$CC" AR="$AR" CFLAGS="$CFLAGS" libdeflatestatic.lib \
            >make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
        version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[[:space:]]*"\(.*\)"/\1/p' \
            libdeflate.h)
        mkdir -p "$stage/lib/pkgconfig" "$stage/include"
        cp libdeflatestatic.lib "$stage/lib/libdeflate.a"
        cp libdeflate.h "$stage/include/"
        cat >"$stage/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libdeflate
Description: Whole-buffer DEFLATE, zlib and gzip compression
Version: $version
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
EOF
    )
    install_stage libdeflate "$stage"
fi

# The CHD codecs, each built once per .dsc into built/PACKAGE-KEY and copied into the prefix.
configure_static() {
    dest=$1
    shift
    ./configure -q --host=$host --build="$(gcc -dumpmachine)" --prefix="$dest" \
        --disable-shared --enable-static --disable-dependency-tracking "$@" \
        >configure.log 2>&1 || { tail -n 30 configure.log >&2; exit 1; }
}
quiet_make() {
    make -s "$@" >>make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
}
# liblzma alone: no programs, scripts, documents or translations.
build_liblzma() {
    configure_static "$1" --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo \
        --disable-lzma-links --disable-scripts --disable-doc --disable-nls
    quiet_make -j"$jobs" -C src/liblzma
    quiet_make -C src/liblzma install
}
build_libzstd() {
    quiet_make -j"$jobs" -C lib libzstd.a CC="$CC" AR="$AR" RANLIB="$RANLIB"
    quiet_make -C lib install-static install-includes install-pc PREFIX="$1" CC="$CC" AR="$AR" \
        RANLIB="$RANLIB"
}
# libFLAC alone, without Ogg; the stack protector off, so that a link needs no libssp.
build_libflac() {
    configure_static "$1" --disable-ogg --disable-programs --disable-examples --disable-cpplibs \
        --disable-doxygen-docs --disable-xmms-plugin --disable-stack-smash-protection
    quiet_make -j"$jobs" -C src/libFLAC
    quiet_make -C src/libFLAC install
    quiet_make -C include install
}
# pugixml (verify's dats) is one C++ source: compiled straight into a static library, with its
# two headers and a .pc file of ours.
build_libpugixml() {
    mkdir -p "$1/lib/pkgconfig" "$1/include"
    $host-g++-posix -O2 -c src/pugixml.cpp -o pugixml.o >>make.log 2>&1 ||
        { tail -n 30 make.log >&2; exit 1; }
    "$AR" rcs "$1/lib/libpugixml.a" pugixml.o
    cp src/pugixml.hpp src/pugiconfig.hpp "$1/include/"
    version=$(sed -n 's/^#[[:space:]]*define PUGIXML_VERSION[[:space:]]*\([0-9]*\).*/\1/p' \
        src/pugixml.hpp)
    cat >"$1/lib/pkgconfig/pugixml.pc" <<EOF
prefix=$1
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: pugixml
Description: Light-weight DOM-like XML processing library
Version: $version
Libs: -L\${libdir} -lpugixml
Cflags: -I\${includedir}
EOF
}
# build_keyed LIB SOURCE-PACKAGE
build_keyed() {
    fetch_source "$2"
    built=$built_dir/$2-$(sha256sum "$dsc" | cut -c1-16)
    if [ -f "$built/.complete" ]; then
        echo "windows deps: $1 as built before from $(basename "$dsc")"
    else
        rm -rf "$built"
        (cd "$src_dir/$2" && "build_$1" "$built")
        touch "$built/.complete"
    fi
    rm -rf "$src_dir/$2"
    stage=$work/stage-$1
    rm -rf "$stage"
    mkdir -p "$stage"
    cp -a "$built/." "$stage/"
    rm -f "$stage/.complete"
    # The .pc files name the directory it was built for.
    find "$stage/lib/pkgconfig" -type f -exec sed -i "s|$built|$stage|g" {} +
    install_stage "$1" "$stage"
}
for lib in liblzma:xz-utils libzstd:libzstd libflac:flac libpugixml:pugixml; do
    if wanted "${lib%%:*}"; then build_keyed "${lib%%:*}" "${lib##*:}"; fi
done

rm -rf "$src_dir"
echo "windows deps: $prefix"
