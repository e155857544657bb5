#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds examples/raw_host against it twice,
# with find_package(hsvfilter) and with pkg-config; both must write exactly the pixels
# that the installed hsvadjust writes for the same image and settings.
#   install_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR LIBDIR
# Exit status 77: a tool this test needs is missing (the test is skipped).
set -euo pipefail
build=$1 source=$2 scratch=$3 libdir=$4

for tool in cc make pkg-config perl readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing"
    exit 77
  fi
done

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

plugin=$prefix/$libdir/libhsvfilter.so.1
for f in bin/hsvadjust include/pallix/filter_abi.h "$libdir/libhsvfilter.so" "$libdir/hsvfilter/hsvfilter-dialog.so" \
         "$libdir/cmake/hsvfilter/hsvfilterConfig.cmake" "$libdir/pkgconfig/hsvfilter.pc" \
         share/bash-completion/completions/hsvadjust; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ -e "$plugin" ] || fail "not installed: $libdir/libhsvfilter.so.1"
soname=$(readelf -d "$plugin" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libhsvfilter.so.1 ] || fail "the plug-in's SONAME is '$soname'"
[ "$(readlink "$prefix/$libdir/libhsvfilter.so")" = libhsvfilter.so.1 ] ||
  fail "the development link does not point at the SONAME file"

# The example, built as its README says: by CMake against the prefix...
cmake -S "$source/examples" -B "$scratch/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$scratch/cmake-example.log"
cmake --build "$scratch/by-cmake" >>"$scratch/cmake-example.log"
# ...and by its Makefile with pkg-config, from a copy of the folder.
mkdir "$scratch/by-pkg-config"
cp "$source/examples/raw_host.c" "$source/examples/Makefile" "$scratch/by-pkg-config/"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" make -s -C "$scratch/by-pkg-config" CFLAGS="-O2 -Wall -Wextra -Werror"

# A 61x37 image (odd width: rows are not a multiple of 4 bytes) with every byte value.
width=61 height=37
perl -e 'my ($w, $h) = @ARGV; print pack("C*", map { ($_ * 97 + int($_ / 7)) % 256 } 0 .. $w * $h * 3 - 1)' \
  "$width" "$height" >"$scratch/in.rgb"
{ printf 'P6\n%d %d\n255\n' "$width" "$height"; cat "$scratch/in.rgb"; } >"$scratch/in.ppm"

# Settings that move all three: a hue turn, more saturation, less value.
settings=(250 700 430)
"$prefix/bin/hsvadjust" "$scratch/in.ppm" "$scratch/hsvadjust.ppm" --plugin "$plugin" -q \
  --hue "${settings[0]}" --saturation "${settings[1]}" --value "${settings[2]}"
size=$((width * height * 3))
[ "$(head -c 2 "$scratch/hsvadjust.ppm")" = P6 ] || fail "hsvadjust did not write a binary PPM"
tail -c "$size" "$scratch/hsvadjust.ppm" >"$scratch/hsvadjust.rgb"
cmp -s "$scratch/in.rgb" "$scratch/hsvadjust.rgb" && fail "hsvadjust left the pixels unchanged"

# Each build loads the installed plug-in by the default it was built with.
for host in by-cmake by-pkg-config; do
  "$scratch/$host/raw_host" "$width" "$height" "${settings[@]}" "$scratch/in.rgb" "$scratch/$host.rgb"
  cmp "$scratch/hsvadjust.rgb" "$scratch/$host.rgb" || fail "raw_host built $host differs from hsvadjust"
done
# And a plug-in named on its command line, the neutral settings leaving every byte.
"$scratch/by-cmake/raw_host" -p "$plugin" "$width" "$height" 180 500 500 "$scratch/in.rgb" "$scratch/neutral.rgb"
cmp "$scratch/in.rgb" "$scratch/neutral.rgb" || fail "neutral settings changed the pixels"
echo "the example host, built by CMake and by pkg-config, writes hsvadjust's bytes"
