#!/usr/bin/env bash
# Checks that a sanitizer build carries the sanitizers in every object of its programs, so that
# the product code the tests drive is watched in the test programs too.
#   check_sanitized.sh BUILD_DIR PRODUCT_PROGRAM TEST_PROGRAM...
# 1. Every compile command of the build carries -fsanitize=address,undefined.
# 2. An inline or template function of the product is emitted in every object that uses it, and
#    the linker keeps one copy. Each such function (a weak symbol of the zarn namespace) that
#    carries sanitizer checks in the product program must carry them in each test program too:
#    a copy without them came from an object compiled without the sanitizers. A check is a call
#    that reports a bad access or undefined behaviour; the runtime's bookkeeping before a call
#    that does not return is not one (an object that proves a callee cannot throw leaves out
#    that path, checked or not).
set -uo pipefail
build=$1 product=$2
shift 2
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

commands="$build/compile_commands.json"
if [ ! -s "$commands" ]; then
  echo "no $commands"
  exit 1
fi
# CMake writes one "command" line, then one "file" line, per object.
bare=$(awk '/"command":/ { plain = ($0 !~ /-fsanitize=address,undefined/) }
            /"file":/ && plain { print "  " $2; plain = 0 }' "$commands")
all=$(grep -c '"file":' "$commands")
if [ -n "$bare" ]; then
  echo "compiled without the sanitizers ($(wc -l <<<"$bare") of $all objects):"
  echo "$bare"
  fail=1
else
  echo "all $all objects compiled with the sanitizers"
fi

# Each weak zarn function of a program, with 1 when its body calls into a sanitizer, else 0.
weak_functions() {  # program
  nm --defined-only "$1" | awk '$2 ~ /^[WV]$/ && $3 ~ /4zarn/ { print $3 }' >"$tmp/weak"
  objdump -d --no-show-raw-insn "$1" | awk '
    NR == FNR { want[$1] = 1; next }
    /^[0-9a-f]+ <.*>:$/ {
      if (name != "") print name, checked
      name = $2; sub(/^</, "", name); sub(/>:$/, "", name)
      if (!(name in want)) name = ""
      checked = 0; next }
    name != "" && /call.*<__(asan_(report|load|store|mem)|ubsan_handle)/ { checked = 1 }
    END { if (name != "") print name, checked }' "$tmp/weak" -
}

weak_functions "$product" | awk '$2 == 1 { print $1 }' | sort -u >"$tmp/product"
echo "$(wc -l <"$tmp/product") weak product functions carry sanitizer calls in $(basename "$product")"
for program in "$@"; do
  bare=$(weak_functions "$program" | awk '$2 == 0 { print $1 }' | sort -u |
    comm -12 - "$tmp/product")
  if [ -n "$bare" ]; then
    echo "$(basename "$program") holds copies without the sanitizers of $(wc -l <<<"$bare") product functions:"
    c++filt <<<"$bare" | head -n 20 | sed 's/^/  /'
    fail=1
  else
    echo "$(basename "$program"): every product function checked in the product is checked here too"
  fi
done
exit $fail
