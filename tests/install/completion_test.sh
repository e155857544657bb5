#!/usr/bin/env bash
# The bash completion offers every option that hsvadjust --help lists, and after an
# option the kind of value --help says it takes.
#   completion_test.sh HSVADJUST COMPLETION_SCRIPT SCRATCH_DIR
set -uo pipefail
hsvadjust=$1 script=$2 scratch=$3
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch/folder"
touch "$scratch/photo.png" "$scratch/plug.so" "$scratch/-dash.png"
cd "$scratch"

# shellcheck source=/dev/null
source "$script"
complete -p hsvadjust | grep -q -- '-F _hsvadjust' || fail "the script registers no completion for hsvadjust"

# Completes the last word of "$@" as bash would after "hsvadjust".
complete_words() {
  COMP_WORDS=(hsvadjust "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _hsvadjust "$hsvadjust" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# Every long option of --help, found here independently of the script's own parsing.
expected=$("$hsvadjust" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
offered=$(complete_words -- | grep -- '^--' | sort -u)
[ -n "$expected" ] || fail "hsvadjust --help lists no option"
[ "$offered" = "$expected" ] || fail "offered options differ from --help:
$(diff <(echo "$expected") <(echo "$offered"))"
[ "$(complete_words --sat)" = --saturation ] || fail "--sat does not complete to --saturation"
complete_words - | grep -qx -- -q || fail "the short -q is not offered"

# A table: the words typed, then what must be offered (one line each, sorted).
check() {
  local want=$1; shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "after '$*': offered '$got', wanted '$want'"
}
check "$(printf -- '-dash.png\nfolder\nphoto.png\nplug.so')" in.png ""  # a positional: files
check "$(printf 'photo.png\nplug.so')" --mask p                     # FILE
check plug.so --plugin pl                                           # PATH
check folder --out-dir ""                                           # DIR: folders only
check "$(printf 'tif\ntiff')" --format ti                           # EXT: the formats
check "$(printf 'error\nnone\ntruncated\nwarning')" --fail-on ""     # LEVEL: the four levels
check truncated --fail-on t
check "" --hue ""                                                   # a number: nothing
check "" --quality 9
check "$(printf -- '-dash.png\nfolder\nphoto.png\nplug.so')" --quiet ""  # a flag takes no value
check -dash.png -- -d                                               # after --: files only
check "" in.png -- --in                                             # no option after --
check --in-place --in-p                                             # before it: options

[ "$failures" -eq 0 ] || exit 1
echo "the completion follows hsvadjust --help"
