#!/bin/sh
# Stands in for a host program: appends "NAME ARGS..." to $1.record, prints
# $1.out and exits with the number in $1.exit when those files exist.
rec=$1
name=$2
shift 2
printf '%s\n' "$name $*" >>"$rec.record"
if [ -f "$rec.out" ]; then cat "$rec.out"; fi
if [ -f "$rec.exit" ]; then exit "$(cat "$rec.exit")"; fi
exit 0
