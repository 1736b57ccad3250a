#!/usr/bin/env bash
# The kernel stage: boots Debian's current kernel under QEMU (TCG) with two emulated CAN controllers
# on one emulated bus, the host's files read-only over 9p, and runs tests/kernel/inside.sh there
# against real SocketCAN, vcan and uinput. The kernel and its modules are kept in TREE/kernel/.
#
#   tests/kernel/stage.sh TREE [--if-possible]
# KR_KERNEL_CASES="a b" runs only those cases of inside.sh.
#       --if-possible   where QEMU or the tools are missing, say why in one line and end with 0
#                       (never under KR_CI=1, where a stage that cannot boot fails)
set -uo pipefail
start=$(date +%s)
src="$(cd "$(dirname "$0")/../.." && pwd)"
tree="${1:-}"
lenient=0
[ "${2:-}" = --if-possible ] && lenient=1
[ "${KR_CI:-0}" = 1 ] && lenient=0
[ -n "$tree" ] && [ -x "$tree/krcan" ] || { echo "kernel stage: no build tree with krcan at '$tree'" >&2; exit 1; }
tree="$(cd "$tree" && pwd)"

elapsed() { echo "$(($(date +%s) - start)) s"; }
fail() {
  echo "kernel stage: FAILED after $(elapsed): $*" >&2
  exit 1
}
not_run() {
  if [ "$lenient" = 1 ]; then
    echo "kernel stage: not run: $*; make deps-kernel installs what it needs, make test-kernel runs it"
    exit 0
  fi
  fail "$*"
}

missing=()
for t in qemu-system-x86_64 cpio depmod modprobe apt-get dpkg-deb; do
  command -v "$t" >/dev/null || missing+=("$t")
done
busybox=/bin/busybox
[[ -x "$busybox" && "$(ldd "$busybox" 2>&1)" == *"not a dynamic"* ]] || missing+=("busybox-static")
for t in /usr/bin/candump /usr/bin/cansend /usr/sbin/ip /usr/bin/taskset; do
  [ -x "$t" ] || missing+=("$t")
done
[ ${#missing[@]} = 0 ] || not_run "${missing[*]} missing (.ci/packages-kernel)"

# Debian's current kernel: whatever linux-image-amd64 depends on today.
ver="$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {sub("linux-image-", "", $2); print $2; exit}')"
[ -n "$ver" ] || not_run "apt knows no linux-image-amd64 (run apt-get update)"

kdir="$tree/kernel/$ver"
if [ ! -f "$kdir/ready" ]; then
  rm -rf "$kdir" && mkdir -p "$kdir/dl" || fail "cannot make $kdir"
  pkg="linux-image-$ver-unsigned"
  apt-cache show "$pkg" >/dev/null 2>&1 || pkg="linux-image-$ver"
  echo "kernel stage: fetching $pkg"
  (cd "$kdir/dl" && timeout 300 apt-get download -q "$pkg" >/dev/null 2>"$kdir/download.err") \
    || not_run "apt-get download $pkg failed: $(tail -n 1 "$kdir/download.err")"
  timeout 120 dpkg-deb -x "$kdir"/dl/*.deb "$kdir/root" || fail "cannot unpack $pkg"
  rm -rf "$kdir/dl"
  timeout 120 depmod -b "$kdir/root" "$ver" || fail "depmod failed for $ver"
  touch "$kdir/ready"
fi
vmlinuz="$kdir/root/boot/vmlinuz-$ver"
[ -f "$vmlinuz" ] || fail "the package has no $vmlinuz"

# The initrd: busybox, the modules the machine needs (in load order) and the init script.
modules="virtio_pci 9pnet_virtio 9p can can_raw can_dev vcan vxcan kvaser_pci uinput evdev"
initrd="$kdir/initrd.img"
stage_dir="$kdir/initrd"
rm -rf "$stage_dir" "$initrd"
mkdir -p "$stage_dir"/{bin,dev,proc,sys,host,out,mods} || fail "cannot make $stage_dir"
cp "$busybox" "$stage_dir/bin/busybox"
cp "$src/tests/kernel/init" "$stage_dir/init"
chmod 755 "$stage_dir/init"
: >"$stage_dir/mods/order"
for m in $modules; do
  deps="$(modprobe -d "$kdir/root" -S "$ver" --show-depends "$m")" || fail "no module $m in $ver"
  while read -r kind path _; do
    [ "$kind" = insmod ] || continue
    base="$(basename "$path")"
    grep -qx "$base" "$stage_dir/mods/order" && continue
    cp "$path" "$stage_dir/mods/" && echo "$base" >>"$stage_dir/mods/order"
  done <<<"$deps"
done
(cd "$stage_dir" && find . | cpio -o -H newc --quiet | gzip -1 >"$initrd") || fail "cannot build the initrd"

out="$tree/kernel/out"
rm -rf "$out" && mkdir -p "$out" || fail "cannot make $out"
console="$tree/kernel/console.log"
echo "kernel stage: booting Linux $ver (TCG)"
# Every step inside has its own time-out; this one bounds the whole machine.
timeout -k 10 "${KR_KERNEL_TIMEOUT:-420}" qemu-system-x86_64 -accel tcg -m 2048 -smp 4 -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1 kr.src=$src kr.tree=$tree kr.cases=$(echo ${KR_KERNEL_CASES:-all} | tr ' ' ,)" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none" \
  -object can-bus,id=canbus0 -device kvaser_pci,canbus=canbus0 -device kvaser_pci,canbus=canbus0 \
  </dev/null >"$console" 2>&1
qrc=$?

if [ -f "$out/results" ]; then
  cat "$out/results"
fi
passed=$(grep -c '^PASS ' "$out/results" 2>/dev/null)
failed=$(grep -c '^FAIL ' "$out/results" 2>/dev/null)
if [ ! -f "$out/finished" ]; then
  echo "--- the machine's console (last 40 lines of $console):" >&2
  tail -n 40 "$console" >&2
  [ "$qrc" = 124 ] && fail "the machine ran out of time (${KR_KERNEL_TIMEOUT:-420} s) after ${passed:-0} cases"
  fail "the machine stopped before its tests ended (QEMU status $qrc)"
fi
if [ "${failed:-0}" != 0 ]; then
  echo "--- details of the failed cases are in $out/" >&2
  fail "$failed of $((passed + failed)) cases failed"
fi
echo "kernel stage: $passed cases passed on Linux $ver in $(elapsed)"
