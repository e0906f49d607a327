#!/usr/bin/env bash
# Installs the build into a throw-away prefix, builds the consumer against it through
# find_package and through pkg-config, and runs both.
#   check_install.sh BUILD_DIR CONSUMER_DIR LIBDIR THREADSAFE(0|1)
set -euo pipefail
build=$1
consumer=$2
libdir=$3
threadsafe=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

echo "-- find_package(Orvan)"
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" "$threadsafe"

echo "-- pkg-config orvan"
flags=$(PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" pkg-config --cflags --libs orvan)
# shellcheck disable=SC2086
g++ "$consumer/main.cpp" -o "$work/pc-consumer" $flags
"$work/pc-consumer" "$threadsafe"

soname=$(readelf -d "$work/prefix/$libdir/libOrvan.so.0" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libOrvan.so.0" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "install consumer: ok"
