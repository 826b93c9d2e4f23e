#!/usr/bin/env bash
# Installs what the build, the tests and the gateway need from Debian's
# packages, only what is missing. Idempotent. The package lists are
# scripts/packages/*.txt, one package a line ('#' starts a comment).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Services of the packages are started by the project's scripts, not at install.
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

# The signature updater downloads on its own schedule; the gateway and its
# tests use only local signatures, so it stays stopped where systemd runs it.
if [ -d /run/systemd/system ] && systemctl list-unit-files clamav-freshclam.service >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd systemctl disable --now clamav-freshclam.service >/dev/null 2>&1 || true
fi
