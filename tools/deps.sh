#!/usr/bin/env bash
# The Debian packages of the lists in .ci/ (one package a line; '#' starts a comment):
#   .ci/packages         building and running krcan (make run, make demo-bus, make install)
#   .ci/packages-test    what the tests add (make test, CI)
#   .ci/packages-kernel  what the real-kernel test stage adds
#
#   tools/deps.sh list LIST...      the packages of the lists, one a line
#   tools/deps.sh missing LIST...   those not installed, one a line
#   tools/deps.sh install LIST...   installs the missing ones with apt-get (sudo unless root); nothing
#                                   is asked or fetched when every package is there
#   tools/deps.sh check LIST...     fails naming the missing ones and the command that installs them
# Packages come without their recommendations: a list names everything that is needed.
set -euo pipefail

mode="${1:-}"
[ $# -gt 0 ] && shift

list() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || { echo "deps: no package list $f" >&2; exit 2; }
  done
  sed 's/#.*//' "$@" | tr -s ' \t' '\n\n' | awk 'NF && !seen[$0]++'
}

# A package counts as present only when dpkg has it fully installed: one removed with its
# configuration files left behind, or half configured, is missing.
missing() {
  local wanted installed
  wanted="$(list "$@")"
  [ -n "$wanted" ] || return 0
  # dpkg-query fails for a package it never heard of; what it printed is still right.
  installed="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $wanted 2>/dev/null | awk '$1 == "ii" { print $2 }' || true)"
  awk -v have="$installed" 'BEGIN { n = split(have, a, "\n"); for (i = 1; i <= n; i++) h[a[i]] = 1 } !h[$0]' <<<"$wanted"
}

apt_command() {
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo "
  echo "${sudo}apt-get install --no-install-recommends $*"
}

case "$mode" in
list)
  list "$@"
  ;;
missing)
  missing "$@"
  ;;
install)
  need="$(missing "$@" | tr '\n' ' ')"
  need="${need% }"
  [ -n "$need" ] || exit 0
  echo "Installing the Debian packages that are missing: $need"
  sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  # shellcheck disable=SC2086
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need
  ;;
check)
  need="$(missing "$@" | tr '\n' ' ')"
  need="${need% }"
  [ -n "$need" ] || exit 0
  echo "These Debian packages are needed and not installed: $need" >&2
  echo "Install them with:" >&2
  echo "  $(apt_command "$need")" >&2
  exit 1
  ;;
*)
  echo "usage: $0 list|missing|install|check LIST..." >&2
  exit 2
  ;;
esac
