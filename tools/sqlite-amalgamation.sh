#!/bin/sh
# Builds sqlite3.c and sqlite3.h from SQLite's source tree (needs tclsh).
set -eu
src=$1 out=$2
mkdir -p "$out/tree"
cd "$out/tree"
[ -f Makefile ] || "$src/configure" --disable-tcl >configure.log 2>&1
make sqlite3.c >make.log 2>&1
cp sqlite3.c sqlite3.h "$out/"
