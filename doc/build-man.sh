#!/bin/sh
# Writes a man page from scdoc source, tidied by tidy-man.awk. Usage: build-man.sh SCDOC SOURCE OUTPUT
set -eu
scdoc=$1 source=$2 output=$3
here=$(dirname "$0")
"$scdoc" < "$source" > "$output.scdoc"
awk -f "$here/tidy-man.awk" "$output.scdoc" > "$output"
rm -f "$output.scdoc"
