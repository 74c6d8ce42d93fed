#!/bin/sh
# Fetches the sources of Lua, musl and SQLite from the distribution's source
# packages, checks them against the checksums pinned below, and unpacks each
# into deps/src/<name> with Debian's bug-fix and security patches applied.
# The packaging-only patches (build system, paths, dynamic linking) are left
# out: we build these libraries our own way.
#
# Where apt has no source entries, deb-src entries are derived from the
# machine's own deb entries (same URIs and suites), so no host is named here.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS=${QB_DEPS_DIR:-$ROOT/deps}
CACHE=$DEPS/cache
SRC=$DEPS/src

# name  package  version  patches-to-apply (space separated, from debian/patches)
PINS='
lua     lua5.2   5.2.4-3
musl    musl     1.2.3-1
sqlite  sqlite3  3.40.1-2+deb12u2  0001-Fix-a-buffer-overread-in-the-sessions-extension-that.patch 0002-Avoid-a-stack-overflow-that-could-be-caused-by-a-rec.patch 0003-Fix-a-technically-undefined-signed-integer-overflow-.patch 41-fix_a_bug_in_the_NOT_NULL-IS_NULL_optimization.patch 42-CVE-2025-6965.patch
'

# sha256 of every file apt brings, the .dsc first.
SUMS='
c342cc4933c29909eccf6dcdadcdd87f27cae0a9fccdd2eef325b47120be925a  lua5.2_5.2.4-3.dsc
86fb7e23cbbddfcd92684e5f8017ff41c9112251d1656dbece415a97fad171c0  lua5.2_5.2.4.orig.tar.gz
04909c374548ace666e31404419baab78d4e1e38147a95ec1c25636363ebbf6c  lua5.2_5.2.4-3.debian.tar.xz
243a7462e9c751da662c4c61d4c96b6318c796ba302b72f6cdf74ea5427a9b4f  musl_1.2.3-1.dsc
7d5b0b6062521e4627e099e4c9dc8248d32a30285e959b7eecaa780cf8cfd4a4  musl_1.2.3.orig.tar.gz
8f12cc808dbec030179a25ce2645a4c0b622ee8011c2afcec53b87ec5867a8cc  musl_1.2.3-1.debian.tar.xz
ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23  sqlite3_3.40.1-2+deb12u2.dsc
aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655  sqlite3_3.40.1.orig.tar.xz
0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca  sqlite3_3.40.1-2+deb12u2.debian.tar.xz
'

have_source_entries() {
    grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}

add_source_entries() {
    out=/etc/apt/sources.list.d/quillbase-deb-src
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        sed 's/^Types: *deb *$/Types: deb-src/' "$f"
        echo
    done > "$out.tmp"
    mv "$out.tmp" "$out.sources"
    grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed 's/^deb /deb-src /' > "$out.tmp" || true
    mv "$out.tmp" "$out.list"
    apt-get update -qq || true
}

fetch() {
    pkg=$1 version=$2
    mkdir -p "$CACHE"
    if ! ls "$CACHE/${pkg}_"*.dsc >/dev/null 2>&1; then
        have_source_entries || add_source_entries
        (cd "$CACHE" && apt-get source --download-only -qq "$pkg=$version") ||
            { apt-get update -qq || true; (cd "$CACHE" && apt-get source --download-only -qq "$pkg=$version"); }
    fi
}

verify() {
    (cd "$CACHE" && echo "$SUMS" | grep -E "  $1_" | sha256sum -c --quiet -) ||
        { echo "fetch-deps: checksum mismatch for $1" >&2; exit 1; }
}

unpack() {
    name=$1 pkg=$2; shift 3
    [ -f "$SRC/$name/.unpacked" ] && return 0
    rm -rf "$SRC/$name" "$SRC/$name.tmp"
    mkdir -p "$SRC/$name.tmp"
    tar -xf "$CACHE/${pkg}_"*.orig.tar.?z -C "$SRC/$name.tmp" --strip-components=1
    for p in "$@"; do
        tar -xJOf "$CACHE/${pkg}_"*.debian.tar.xz "debian/patches/$p" |
            patch -s -p1 -d "$SRC/$name.tmp"
    done
    touch "$SRC/$name.tmp/.unpacked"
    mv "$SRC/$name.tmp" "$SRC/$name"
}

echo "$PINS" | while read -r name pkg version patches; do
    [ -n "$name" ] || continue
    fetch "$pkg" "$version"
    verify "$pkg"
    # shellcheck disable=SC2086
    unpack "$name" "$pkg" "$version" $patches
done
