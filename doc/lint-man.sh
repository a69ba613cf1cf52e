#!/bin/sh
# Fails on any message of mandoc's lint, style notes included. Usage: lint-man.sh MANDOC PAGE
set -u
out=$("$1" -T lint -W style "$2" 2>&1)
status=$?
[ -n "$out" ] && printf '%s\n' "$out"
[ "$status" -eq 0 ] && [ -z "$out" ]
