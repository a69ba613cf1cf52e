#!/bin/sh
# Every example in the manual page's EXAMPLES section can be copied into a shell as it reads: a command
# line (indented below its sentence) starts with "corvane", and a command goes on to the next line only
# after a backslash. Usage: check-man-examples.sh MANDOC PAGE
set -u
page=$("$1" -T ascii "$2") || exit 1
# Bold and underlined text come as overstrikes ("X<BS>X", "_<BS>X").
printf '%s\n' "$page" | sed 's/.\x08//g' | awk '
  /^[^ ]/ { in_examples = ($0 == "EXAMPLES"); continued = 0; next }
  !in_examples { next }
  {
    match($0, /^ */)
    if (RLENGTH <= 7) { continued = 0; next }  # the sentences of the section
    line = substr($0, RLENGTH + 1)
    if (!continued && line !~ /^corvane( |$)/) {
      printf "example line %d does not start a command and does not continue one: %s\n", NR, line
      bad = 1
    }
    continued = (line ~ /\\$/)
    examples++
  }
  END {
    if (!examples) { print "no examples found"; exit 1 }
    exit bad
  }'
