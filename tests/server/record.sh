#!/bin/sh
# Stands in for a host program: appends its arguments, one call a line, to the file named first.
f=$1
shift
echo "$*" >> "$f"
