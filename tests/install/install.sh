#!/bin/sh
# install.sh -- installs a build into a temporary prefix and uses it as its users would: a C
# program built with pkg-config and another with find_package, tclsh with the prefix on
# auto_path, and the installed tool (also through a link and from a DESTDIR staging tree).
#
#   install.sh BUILD CMAKE CC TCLSH LIBDIR TCLDIR VERSION
set -eu
build=$1 cmake=$2 cc=$3 tclsh=$4 libdir=$5 tcldir=$6 version=$7
here=$(cd "$(dirname "$0")" && pwd)
sample=$here/../../examples/sample.fits
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelpa-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# Nothing may come from the build tree by way of the environment.
unset TCLLIBPATH LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH 2>/dev/null || true

fail() {
    echo "install test: $*" >&2
    exit 1
}

# The same lines for every reader of the sample: index, EXTNAME, NAXIS1.
expected='0 PRIMARY 24
1 SCI 16
2 EVENTS 41
3 CATALOG 49'

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in "$libdir/libkelpa.so.$version" "$libdir/libkelpa.so" include/kelpa.h \
         "$libdir/pkgconfig/kelpa.pc" "$libdir/cmake/kelpa/kelpaConfig.cmake" \
         "$libdir/cmake/kelpa/kelpaConfigVersion.cmake" "$libdir/cmake/kelpa/kelpaTargets.cmake" \
         "$tcldir/kelpa$version/pkgIndex.tcl" bin/kelpa share/man/man1/kelpa.1 \
         share/man/mann/kelpa.n; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/kelpa" ] || fail "bin/kelpa is not executable"

# C, with pkg-config.
if command -v pkg-config >/dev/null 2>&1; then
    flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs kelpa) ||
        fail "pkg-config does not know kelpa"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -o "$tmp/readhead" "$here/readhead.c" $flags || fail "cannot build with pkg-config"
    got=$(LD_LIBRARY_PATH=$prefix/$libdir "$tmp/readhead" "$sample") || fail "readhead failed"
    [ "$got" = "$expected" ] || fail "readhead (pkg-config) printed: $got"
    LD_LIBRARY_PATH=$prefix/$libdir ldd "$tmp/readhead" | grep -q "$prefix/$libdir/libkelpa.so" ||
        fail "readhead did not use the installed library"
else
    echo "install test: no pkg-config; the pkg-config build is not tried" >&2
fi

# The README's C example, as it stands, built against the installed tree and run where its
# default path is found.
if command -v pkg-config >/dev/null 2>&1; then
    sed -n '/^```c$/,/^```$/p' "$here/../../README.md" | sed '1d;$d' >"$tmp/readme.c"
    # shellcheck disable=SC2086 # the flags are words
    "$cc" -o "$tmp/readme" "$tmp/readme.c" $flags || fail "the README's C example does not build"
    got=$(cd "$here/../.." && LD_LIBRARY_PATH=$prefix/$libdir "$tmp/readme") ||
        fail "the README's C example failed"
    [ "$(echo "$got" | head -n 1)" = "PRIMARY: NAXIS1 = 24, 768 data bytes" ] ||
        fail "the README's C example printed: $got"
fi

# C, with find_package.
"$cmake" -S "$here/findpackage" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log"; fail "find_package(kelpa) failed"; }
"$cmake" --build "$tmp/cmake" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "cannot build with find_package"; }
got=$(LD_LIBRARY_PATH=$prefix/$libdir "$tmp/cmake/readhead" "$sample") || fail "readhead failed"
[ "$got" = "$expected" ] || fail "readhead (find_package) printed: $got"

# Tcl: the package from the prefix, with that library.
got=$(echo "set auto_path [linsert \$auto_path 0 {$prefix/$tcldir}]
    puts [package require kelpa]
    puts [expr {[lsearch -glob [info loaded] {$prefix/$libdir/libkelpa*}] >= 0}]
    set f [open {$sample} rb]
    kelpa read h \$f
    puts [h naxis 1]" | "$tclsh") || fail "tclsh cannot use the installed package"
[ "$got" = "$version
1
24" ] || fail "tclsh printed: $got"

# The tool finds its package by itself, also when called through a link from elsewhere.
mkdir "$tmp/elsewhere"
ln -s "$prefix/bin/kelpa" "$tmp/elsewhere/kelpa"
for tool in "$prefix/bin/kelpa" "$tmp/elsewhere/kelpa"; do
    got=$("$tool" get "$sample" EXTNAME -e 2) || fail "$tool failed"
    [ "$got" = EVENTS ] || fail "$tool printed: $got"
done

# DESTDIR: the files go below it, and the staged tree works where it is.
DESTDIR=$tmp/stage "$cmake" --install "$build" --prefix /opt/kelpa >/dev/null
[ -x "$tmp/stage/opt/kelpa/bin/kelpa" ] || fail "DESTDIR: no bin/kelpa under it"
got=$("$tmp/stage/opt/kelpa/bin/kelpa" get "$sample" EXTNAME -e SCI) || fail "staged tool failed"
[ "$got" = SCI ] || fail "staged tool printed: $got"
echo "install test: ok"
