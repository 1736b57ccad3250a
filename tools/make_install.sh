#!/usr/bin/env bash
# `make install` and `make uninstall`. An install is recorded in installed.txt beside TREE (in the
# clone, so `make clean` keeps it), added to the record of the installs before it: one line per file
# ("file PATH") and per folder the install made ("dir PATH"). Uninstalling removes every recorded
# file and then each recorded folder that is left empty, so every prefix installed to from this tree
# is as it was before.
#
#   tools/make_install.sh check PREFIX         fails, saying why, when this user cannot install there
#   tools/make_install.sh as-owner DIR         root in another user's DIR: the command words that run a
#                                              command as that user, who gets back root's files in DIR
#   tools/make_install.sh install TREE PREFIX
#   tools/make_install.sh uninstall TREE
# KR_INSTALL_RECORD names another record file (the tests keep theirs in a scratch folder).
set -euo pipefail

mode="${1:-}"
tree="${2:-}"
record="${KR_INSTALL_RECORD:-$(dirname -- "${tree:-.}")/installed.txt}"
# Where the record was kept before, inside the tree, which `make clean` removes.
old_record=""
[ -n "${KR_INSTALL_RECORD:-}" ] || old_record="$tree/installed.txt"

# Root installing from a user's clone: the clone's owner, as "uid:gid"; nothing otherwise.
foreign_owner() {
  local owner
  [ "$(id -u)" = 0 ] || return 0
  owner="$(stat -c '%u:%g' -- "$1")"
  [ "${owner%%:*}" = 0 ] || echo "$owner"
}

case "$mode" in
check)
  prefix="$(realpath -m "${2:?give the prefix}")"
  # The folders the install writes into: the prefix's own, where they exist, else the nearest one
  # above it, in which the missing ones are made.
  d="$prefix"
  while [ ! -e "$d" ]; do d="$(dirname "$d")"; done
  for f in "$d" "$prefix/bin" "$prefix/lib" "$prefix/lib/krcan"; do
    [ -e "$f" ] || continue
    if [ ! -d "$f" ] || [ ! -w "$f" ] || [ ! -x "$f" ]; then
      echo "Cannot install to $prefix: $(id -un 2>/dev/null || id -u) may not write to $f. Install as root" \
        "(sudo make install), or to a folder of your own: make install PREFIX=\$HOME/.local" >&2
      exit 1
    fi
  done
  ;;
as-owner)
  # Root's make in a user's clone runs as that user: root's git refuses another user's repository
  # (the version would be lost), and what root writes there the user cannot change.
  dir="$(realpath -- "${2:?give the folder}")"
  owner="$(foreign_owner "$dir")"
  [ -n "$owner" ] || exit 0
  uid="${owner%%:*}"
  home="$(getent passwd "$uid" | cut -d: -f6 || true)"
  words=("$(command -v setpriv)" "--reuid=$uid" "--regid=${owner#*:}")
  if [ -n "$home" ]; then words+=(--init-groups env "HOME=$home"); else words+=(--clear-groups); fi
  if ! "${words[@]}" test -w "$dir" -a -x "$dir"; then
    echo "Cannot build in $dir as its owner $(id -nu "$uid" 2>/dev/null || echo "$uid"), who may not write" \
      "there. Give the folder to root (chown -R root: $dir) or to a user who may, then run make again." >&2
    exit 1
  fi
  # What root wrote there before, by hand or with an earlier make, goes back to the user.
  find "$dir" -xdev -uid 0 -exec chown -h "$owner" -- {} +
  echo "${words[*]}"
  ;;
install)
  owner="$(foreign_owner "$(dirname -- "$tree")")"
  trial=""
  # Whatever this install leaves in a user's clone stays the user's, also when it fails.
  finish() {
    [ -z "$trial" ] || rm -rf "$trial"
    if [ -n "$owner" ]; then
      chown -R -P -h "$owner" -- "$tree" 2>/dev/null || true
      for f in "$record" "$record.new"; do [ ! -e "$f" ] || chown -h "$owner" -- "$f"; done
    fi
  }
  trap finish EXIT
  # One install from a tree at a time: cmake --install writes the tree's one install_manifest.txt, which
  # each install reads back into its record.
  exec 9>>"$tree/.install.lock"
  flock 9
  prefix="$(realpath -m "${3:?give the prefix}")"
  # Which folders the install will make: those of a trial install that the prefix lacks.
  trial="$(mktemp -d)"
  cmake --install "$tree" --prefix "$trial" >/dev/null
  made=()
  # The prefix itself and the folders above it that do not exist yet are made too.
  d="$prefix"
  while [ ! -e "$d" ]; do
    made+=("dir $d")
    d="$(dirname "$d")"
  done
  while IFS= read -r d; do
    [ -d "$prefix/$d" ] || made+=("dir $prefix/$d")
  done < <(cd "$trial" && find . -mindepth 1 -type d -printf '%P\n')
  cmake --install "$tree" --prefix "$prefix"
  {
    [ -f "$record" ] && cat "$record"
    [ -n "$old_record" ] && [ -f "$old_record" ] && cat "$old_record"
    printf '%s\n' "${made[@]}"
    sed 's/^/file /' "$tree/install_manifest.txt"
  } | grep -v '^$' | sort -u >"$record.new"
  mv "$record.new" "$record"
  [ -z "$old_record" ] || rm -f "$old_record"
  echo "Installed to $prefix; 'make uninstall' removes it again."
  ;;
uninstall)
  if [ ! -f "$record" ] && [ -n "$old_record" ] && [ -f "$old_record" ]; then record="$old_record"; fi
  if [ ! -f "$record" ]; then
    echo "Nothing to uninstall: $record records no install."
    exit 0
  fi
  while IFS= read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then
      if ! rm -f -- "$f" 2>/dev/null; then
        # The record stays, so the same command as root finishes the job.
        echo "Could not remove $f: $(id -un 2>/dev/null || id -u) may not change $(dirname "$f"). An install made" \
          "as root is removed as root: sudo make uninstall" >&2
        exit 1
      fi
      echo "Removed $f"
    fi
  done < <(sed -n 's/^file //p' "$record")
  # The deepest folders first, so a parent is empty once its children are gone.
  while IFS= read -r d; do
    [ -d "$d" ] || continue
    if rmdir -- "$d" 2>/dev/null; then
      echo "Removed $d/"
    else
      echo "Kept $d/: it holds files krcan did not install."
    fi
  done < <(sed -n 's/^dir //p' "$record" | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)
  rm -f "$record"
  ;;
*)
  echo "usage: $0 check PREFIX | as-owner DIR | install TREE PREFIX | uninstall TREE" >&2
  exit 2
  ;;
esac
