#!/usr/bin/env bash
# Makes the Debian packages of this build with CPack, unpacks them with dpkg -x into a
# scratch root and runs the unpacked hsvadjust with the unpacked plug-in on the sample.
#   package_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR LIBDIR
# Exit status 77: a packaging tool is missing (the test is skipped).
set -euo pipefail
build=$1 source=$2 scratch=$3 libdir=$4

for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog file readelf help2man; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing"
    exit 77
  fi
done

rm -rf "$scratch"
mkdir -p "$scratch/dist" "$scratch/root"
fail() { echo "FAILED: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/dist" >"$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$scratch"/dist/*.deb)
[ "${#debs[@]}" -eq 3 ] || fail "expected 3 packages, got: ${debs[*]}"

for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$scratch/root"
  name=$(dpkg-deb -f "$deb" Package)
  [ -f "$scratch/root/usr/share/doc/$name/copyright" ] || fail "$name has no copyright file"
  changelog=$scratch/root/usr/share/doc/$name/changelog.Debian.gz
  gzip -t "$changelog" || fail "$name's changelog is not gzip"
  [ "$(zcat "$changelog" | dpkg-parsechangelog -l- -SVersion)" = "$(dpkg-deb -f "$deb" Version)" ] ||
    fail "$name's changelog does not begin with its own version"
done

# The dependencies come from the libraries each binary links; hsvadjust's on the plug-in
# is written out, since it loads it at run time.
plugin_deb=$(ls "$scratch"/dist/libhsvfilter1_*.deb)
tool_deb=$(ls "$scratch"/dist/hsvadjust_*.deb)
dpkg-deb -f "$plugin_deb" Depends | grep -q 'libc6' || fail "libhsvfilter1 has no computed dependencies"
dpkg-deb -f "$plugin_deb" Depends | grep -q 'libqt6widgets6' || fail "libhsvfilter1 does not depend on Qt Widgets"
dpkg-deb -f "$tool_deb" Depends | grep -q 'libhsvfilter1 (= ' || fail "hsvadjust does not depend on libhsvfilter1"

root=$scratch/root
plugin=$root/usr/$libdir/libhsvfilter.so.1
for f in usr/bin/hsvadjust usr/share/man/man1/hsvadjust.1.gz usr/share/bash-completion/completions/hsvadjust \
         usr/include/pallix/filter_abi.h usr/$libdir/libhsvfilter.so usr/$libdir/pkgconfig/hsvfilter.pc \
         usr/$libdir/hsvfilter/hsvfilter-dialog.so; do
  [ -e "$root/$f" ] || fail "no $f in the packages"
done
[ -e "$plugin" ] || fail "no usr/$libdir/libhsvfilter.so.1 in the packages"
gzip -t "$root/usr/share/doc/hsvadjust/README.md.gz" || fail "hsvadjust carries no README"
zcat "$root/usr/share/doc/hsvadjust/README.md.gz" | cmp -s - "$source/README.md" || fail "the packaged README differs"

# The man page stands alone: the rules of formats, metadata, refusals and settings files
# and the exit status are in it, and every option of --help.
man=$(zcat "$root/usr/share/man/man1/hsvadjust.1.gz")
for section in SYNOPSIS OPTIONS FORMATS METADATA 'REFUSED FILES' 'SETTINGS FILES' 'EXIT STATUS'; do
  grep -q "^\.SH \"\{0,1\}$section" <<<"$man" || fail "the man page has no $section section"
done
for option in $("$build/bin/hsvadjust" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -qF -- "${option//-/\\-}" <<<"$man" || fail "the man page does not name $option"
done
! grep -qi 'readme.s\|see the readme' <<<"$man" || fail "the man page defers to the README"
# The package description names each format hsvadjust writes.
written=$(dpkg-deb -f "$tool_deb" Description | tr -s '\n ' '  ' | grep -o ' writes [^.]*')
for format in JPEG PNG WebP TIFF GIF HEIF AVIF 'JPEG XL' 'JPEG 2000' PNM BMP; do
  grep -qE "(writes|,|and) $format(,| and)" <<<"$written" || fail "the description does not list $format as written"
done
grep -qx 'prefix=/usr' "$root/usr/$libdir/pkgconfig/hsvfilter.pc" || fail "the pkg-config file does not name /usr"
[ "$(stat -c %a "$(readlink -f "$plugin")")" = 644 ] || fail "the plug-in is not mode 0644"
[ "$(stat -c %a "$root/usr/$libdir/hsvfilter/hsvfilter-dialog.so")" = 644 ] || fail "the dialog module is not mode 0644"

# The unpacked host, with the unpacked plug-in, writes the same file as the built one.
"$root/usr/bin/hsvadjust" "$source/samples/coffee.png" "$scratch/unpacked.png" -q \
  --plugin "$plugin" --hue 220 --saturation 650 --value 540
"$build/bin/hsvadjust" "$source/samples/coffee.png" "$scratch/built.png" -q \
  --hue 220 --saturation 650 --value 540
cmp "$scratch/built.png" "$scratch/unpacked.png" || fail "the unpacked hsvadjust wrote other bytes"
# And the file decodes: read back (unchanged settings) into a PPM of the sample's size.
HSVFILTER_PLUGIN=$plugin "$root/usr/bin/hsvadjust" "$scratch/unpacked.png" "$scratch/decoded.ppm" -q
[ "$(head -c 15 "$scratch/decoded.ppm")" = "$(printf 'P6\n600 400\n255\n')" ] ||
  fail "the output does not decode as a 600x400 image"
cmp -s <(tail -c 720000 "$scratch/decoded.ppm") <("$build/bin/hsvadjust" "$source/samples/coffee.png" - \
  --format ppm -q | tail -c 720000) && fail "the output has the sample's own pixels"
echo "the packages unpack and their hsvadjust runs on the sample"
