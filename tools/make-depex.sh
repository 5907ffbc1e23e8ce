#!/bin/sh
# Writes a compiled DXE dependency expression: PUSH of each GUID given (8-4-4-4-12), an AND
# between each further one, then END.
#   tools/make-depex.sh OUT GUID [GUID ...]
set -eu
out=$1
shift
bytes() {  # the 16 bytes of a GUID as octal escapes for printf, in the stored byte order
  g=$(echo "$1" | tr -d '-')
  # The first three fields are little-endian; the last two are stored as written.
  set -- $(echo "$g" | sed 's/../& /g')
  for i in 3 2 1 0 5 4 7 6 8 9 10 11 12 13 14 15; do
    eval "b=\${$((i + 1))}"
    printf '\\%03o' "0x$b"
  done
}
first=1
{
  for g in "$@"; do
    printf '\002'
    printf "$(bytes "$g")"
    if [ $first -eq 0 ]; then printf '\003'; fi
    first=0
  done
  printf '\010'
} > "$out.tmp"
mv "$out.tmp" "$out"
