#!/usr/bin/env bash
# The kernel stage's cases, run as root inside the machine (tests/kernel/init starts it):
#   inside.sh TREE OUT            every case; OUT/results gets "PASS name (s)" or "FAIL name: why"
#   inside.sh TREE OUT --case C   one case (what the first form runs, each under its own time-out)
# Two emulated controllers, can0 and can1, sit on one emulated bus; the simulated devices sit behind
# can1 through kr_hub --can, krcan talks through can0. vcan0 and vcan1 are virtual buses.
set -uo pipefail
tree="$1"
out="$2"
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
IP=/usr/sbin/ip # busybox has an ip of its own; this is iproute2's
krcan="$tree/krcan"

# ---- helpers for the cases ---------------------------------------------------------------

pids=()
run_on=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
}

# A figure for the results line.
note() { echo "NOTE: $*"; }

die() {
  echo "CASE FAILED: $*"
  exit 1
}

# Waits until FILE has a line matching the regular expression, for at most SECONDS.
wait_line() {
  local file="$1" re="$2" secs="$3"
  local end=$((SECONDS + secs))
  while ! grep -qE "$re" "$file" 2>/dev/null; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

# An emulated controller at a bit rate, up, with the given transmit queue.
can_up() {
  local ifc="$1" rate="$2" qlen="${3:-10}"
  $IP link set "$ifc" down
  $IP link set "$ifc" type can bitrate "$rate" || die "cannot set $ifc to $rate"
  $IP link set "$ifc" txqueuelen "$qlen"
  $IP link set "$ifc" up || die "cannot bring $ifc up"
  pin_irqs
}

# QEMU's bus delivers a frame the moment it is sent: with the two controllers' interrupts on
# different CPUs the receiving FIFO overruns. Both go to CPU 0 (a controller has its interrupt while
# it is up); krcan may run anywhere.
pin_irqs() {
  local irq
  for irq in $(awk '/can[01]/ {sub(":", "", $1); print $1}' /proc/interrupts); do
    echo 1 >"/proc/irq/$irq/smp_affinity" || die "cannot pin interrupt $irq"
  done
}

# The bus behind IFACE: kr_hub relaying to it and simulated devices (kr_simdev options after it).
# Sets $port; the devices' state goes to $PWD/dev.dump when they stop.
bench() {
  local ifc="$1"
  shift
  mkdir -p img
  "$tree/kr_hub" --can "$ifc" >hub.out 2>hub.err &
  pids+=($!)
  wait_line hub.out '^[0-9]+$' 20 || die "kr_hub did not start: $(cat hub.err)"
  port="$(head -n 1 hub.out)"
  "$tree/kr_simdev" --port "$port" --bus "$ifc" --dump dev.dump "$@" >dev.out 2>dev.err &
  pids+=($!)
  wait_line dev.out '^ready' 30 || die "kr_simdev did not start: $(cat dev.err)"
}

# The devices' state now (kr_simdev writes its dump on SIGUSR1).
dump_now() {
  rm -f dev.dump
  kill -USR1 "${pids[1]}"
  local end=$((SECONDS + 10))
  until [ -s dev.dump ]; do
    [ $SECONDS -lt $end ] || die "kr_simdev wrote no dump"
    sleep 0.05
  done
}

# What object INDEX SUB of NODE (decimal) holds: "value HEX".
held() {
  dump_now
  grep -E "^obj $1 $2 $3 " dev.dump | sed -E 's/.* value ([^ ]+) stored.*/\1/'  | tr A-F a-f
}

# Runs krcan with a time-out; its output in krcan.out and krcan.err, its status in $rc.
# $answer is its standard input (the questions of a parameter load).
answer=""
run() {
  local t0
  t0=$(date +%s%N)
  timeout -k 5 60 "${run_on[@]}" "$krcan" "$@" >krcan.out 2>krcan.err < <(printf "%s" "$answer")
  rc=$?
  {
    echo "\$ krcan $* -> $rc ($((($(date +%s%N) - t0) / 1000000)) ms)"
    cat krcan.out krcan.err
  } >>transcript
}

expect_ok() {
  run "$@"
  [ "$rc" = 0 ] || die "krcan $* ended with $rc: $(cat krcan.out krcan.err)"
  if grep -q "no link data found" krcan.err; then die "krcan $* printed the bit-rate library's noise"; fi
}

# ---- the cases ---------------------------------------------------------------------------

# The port's tests that skip without CAN or uinput must run here, and pass.
case_gtest_socketcan() { gtest "$tree/test_can_socketcan" SocketCan.FramesBothWaysOnVcan; }
case_gtest_uinput() { gtest "$tree/test_joystick_e2e" JoystickDevice.TheUinputControllerReportsTheDeviceThroughEvdev; }
gtest() {
  timeout -k 5 120 "$1" --gtest_filter="$2" >gtest.out 2>&1
  local r=$?
  cat gtest.out
  [ $r = 0 ] || die "$2 failed ($r)"
  grep -q '\[  SKIPPED \]' gtest.out && die "$2 skipped"
  grep -q '\[  PASSED  \] 1 test' gtest.out || die "$2 did not run"
  note "$2 ran and passed"
}

# Everything a service engineer does across the two controllers at one bit rate.
adapter_jobs() {
  local rate="$1"
  can_up can0 "$rate"
  can_up can1 "$rate"
  bench can1 --node 0x10 --bootloader cia302 --image-dir img --dict "$src/tools/demo/motor.dict"
  local on=(-c can0 -b "$rate")

  expect_ok "${on[@]}" --find
  grep -qiE "0x10" krcan.out || die "--find did not list node 0x10: $(cat krcan.out)"

  expect_ok "${on[@]}" -n 0x10 --mindex 0x1017 --datalen 2 --sdowrite 500
  [ "$(held 16 0x1017 0)" = f401 ] || die "0x1017 holds $(held 16 0x1017 0) after writing 500"
  expect_ok "${on[@]}" -n 0x10 --mindex 0x1017 --datalen 2 --sdoread
  grep -q "0x1f4" krcan.out || die "--sdoread did not print 0x1f4: $(cat krcan.out)"

  # 64 KiB by block transfer, byte-identical in the device.
  head -c 65536 /dev/urandom >fw.bin
  expect_ok "${on[@]}" -n 0x10 --loadbin=fw.bin
  cmp fw.bin img/node-0x10.bin || die "the device's image differs from fw.bin"

  # Parameters saved, changed on the device, and loaded back.
  expect_ok "${on[@]}" -n 0x10 --mindex 0x2000 --datalen 2 --sdowrite 1111
  # The device's interface version (1) is not the database's (3): the question is answered with ENTER.
  answer=$'\n\n\n'
  expect_ok "${on[@]}" --db "$src/examples/motor.json" --saveparam saved.json
  answer=""
  grep -q 1111 saved.json || die "saved.json lacks 0x2000's 1111: $(cat saved.json)"
  expect_ok "${on[@]}" -n 0x10 --mindex 0x2000 --datalen 2 --sdowrite 2222
  # Its questions (no interface version in motor.json) are answered with ENTER.
  answer=$'\n\n\n'
  expect_ok "${on[@]}" --loadparam=saved.json
  answer=""
  [ "$(held 16 0x2000 0)" = 5704 ] || die "0x2000 holds $(held 16 0x2000 0) after loading saved.json (not 1111)"

  # --listen shows what cansend puts on the other controller (sent until the listen ends, as its
  # output is written at the end); candump shows what krcan sends.
  timeout -k 5 60 "$krcan" "${on[@]}" --listen=6 >listen.out 2>listen.err &
  local lpid=$!
  while kill -0 $lpid 2>/dev/null; do
    cansend can1 1A2#C0FFEE
    sleep 0.3
  done
  wait $lpid || die "--listen ended with $?: $(cat listen.out listen.err)"
  grep -q "STD ID: 0x1a2, DLC: 3, 0xc0 0xff 0xee" listen.out || die "--listen did not show cansend's frame: $(cat listen.out listen.err)"
  # candump gives no sign that it listens: the write is repeated until it has seen the frame.
  timeout 60 candump -L -n 1 can1,610:7FF >dump.log &
  local dpid=$! end=$((SECONDS + 40))
  while kill -0 $dpid 2>/dev/null; do
    [ $SECONDS -lt $end ] || die "candump never saw krcan's write to 0x2001"
    expect_ok "${on[@]}" -n 0x10 --mindex 0x2001 --datalen 2 --sdowrite 7
  done
  grep -q "can1 610#2B01200007000000" dump.log || die "candump saw $(cat dump.log), not the write of 7 to 0x2001"
  [ "$(held 16 0x2001 0)" = 0700 ] || die "0x2001 holds $(held 16 0x2001 0) after writing 7"
  return 0
}
case_adapter_250k() { adapter_jobs 250000; }
case_adapter_1M() { adapter_jobs 1000000; }

# The virtual bus: a smaller set, and no word from the bit-rate library.
case_vcan_jobs() {
  bench vcan0 --node 0x10 --bootloader cia302 --image-dir img --dict "$src/tools/demo/motor.dict"
  expect_ok -c vcan0 --find
  grep -q "0x10" krcan.out || die "--find did not list node 0x10: $(cat krcan.out)"
  expect_ok -c vcan0 -n 0x10 --mindex 0x1017 --datalen 2 --sdowrite 700
  [ "$(held 16 0x1017 0)" = bc02 ] || die "0x1017 holds $(held 16 0x1017 0) after writing 700"
  head -c 20000 /dev/urandom >fw.bin
  expect_ok -c vcan0 -n 0x10 --loadbin=fw.bin
  cmp fw.bin img/node-0x10.bin || die "the device's image differs from fw.bin"
  [ -s krcan.err ] && die "krcan wrote to standard error on vcan: $(cat krcan.err)"
  return 0
}

# -b to another rate on an interface that is up: the job runs at the new rate.
case_bitrate_change_while_up() {
  can_up can0 250000
  can_up can1 500000 # the emulated bus has no bit timing: can1's rate does not matter
  bench can1 --node 0x10
  expect_ok -c can0 -b 500000 --nodeid 0x10 --mindex 0x1018 --sindex 1 --datalen 4 --sdoread
  grep -q "0x31d" krcan.out || die "no vendor id 0x31d read: $(cat krcan.out)"
  $IP -d link show can0 | grep -q "bitrate 500000" || die "can0 is not at 500000: $($IP -d link show can0)"
}

# -b as a user, who may not set a bit rate: the job goes on at the interface's rate and says so.
case_bitrate_change_as_user() {
  can_up can0 250000
  can_up can1 250000
  bench can1 --node 0x10
  mkdir -m 777 user && cd user || die "no folder for the user"
  run_on=(env HOME="$PWD" setpriv --reuid=65534 --regid=65534 --clear-groups)
  expect_ok -c can0 -b 500000 --nodeid 0x10 --mindex 0x1018 --sindex 1 --datalen 4 --sdoread
  grep -q "0x31d" krcan.out || die "no vendor id 0x31d read: $(cat krcan.out)"
  grep -q "Couldn't set the bit rate of can0 to 500000 (it stays at 250000)" krcan.err \
    || die "no word that the bit rate stayed: $(cat krcan.out krcan.err)"
  grep -q "RTNETLINK" krcan.out krcan.err && die "an outside library's own words reached the user: $(cat krcan.err)"
  [ "$(grep -c "Couldn't set the bit rate" krcan.err)" = 1 ] || die "not said once: $(cat krcan.err)"
  $IP -d link show can0 | grep -q "bitrate 250000" || die "can0 is not at 250000: $($IP -d link show can0)"
}

# Without -b the interface is used as it is, at the rate it was brought up with: as root nothing is
# changed (the other nodes of a running bus keep their rate), and neither root nor a user is told
# anything about rates.
case_bitrate_kept_without_b() {
  can_up can0 500000
  can_up can1 500000
  bench can1 --node 0x10
  expect_ok -c can0 --nodeid 0x10 --mindex 0x1018 --sindex 1 --datalen 4 --sdoread
  grep -q "0x31d" krcan.out || die "no vendor id 0x31d read: $(cat krcan.out)"
  $IP -d link show can0 | grep -q "bitrate 500000" || die "can0 was changed: $($IP -d link show can0)"
  [ -s krcan.err ] && die "krcan said something without being asked: $(cat krcan.err)"
  mkdir -m 777 user && cd user || die "no folder for the user"
  run_on=(env HOME="$PWD" setpriv --reuid=65534 --regid=65534 --clear-groups)
  expect_ok -c can0 --nodeid 0x10 --mindex 0x1018 --sindex 1 --datalen 4 --sdoread
  grep -q "0x31d" krcan.out || die "no vendor id 0x31d read as a user: $(cat krcan.out)"
  [ -s krcan.err ] && die "a user was advised without asking for a rate: $(cat krcan.err)"
  return 0
}

# A controller that is down: status 1 and how to bring it up, not the demo bus. Without -b it comes
# up at the rate it had; with -b at the rate asked for.
case_interface_down() {
  can_up can0 250000
  $IP link set can0 down
  run -c can0 --find
  [ "$rc" = 1 ] || die "status $rc, not 1"
  grep -q "bring it up (as root) with 'ip link set can0 up'" krcan.err \
    || die "no hint to bring can0 up: $(cat krcan.out krcan.err)"
  grep -q "make demo-bus" krcan.out krcan.err && die "the demo bus offered for a real controller: $(cat krcan.err)"
  run -c can0 -b 500000 --find
  [ "$rc" = 1 ] || die "status $rc with -b, not 1"
  grep -q "ip link set can0 type can bitrate 500000 && ip link set can0 up" krcan.err \
    || die "no hint to bring can0 up at 500000: $(cat krcan.out krcan.err)"
  return 0
}

# The interface deleted mid-job: status 1 and a message naming it, within 2 s.
case_interface_deleted() {
  $IP link add vcan1 type vcan && $IP link set vcan1 up || die "cannot make vcan1"
  timeout -k 5 60 "$krcan" -c vcan1 --listen >listen.out 2>listen.err </dev/null &
  local kpid=$!
  # The job listens once the port is open: the port's socket shows in /proc/net/can/rcvlist_all.
  local end=$((SECONDS + 30))
  until grep -qE '^ +vcan1 +[0-9A-Fa-f]' /proc/net/can/rcvlist_all 2>/dev/null; do
    [ $SECONDS -lt $end ] || die "krcan never opened vcan1"
    sleep 0.05
  done
  local t0 ms
  t0=$(date +%s%N)
  $IP link del vcan1
  local del_ms=$((($(date +%s%N) - t0) / 1000000))
  # What the user sees: the message, within 2 s of the interface going (when ip returns; under
  # emulation ip itself takes up to a second). The sanitizers' work at the exit comes after it.
  t0=$(date +%s%N)
  until grep -q "vcan1" listen.err; do
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ $ms -le 2000 ] || die "no message naming vcan1 within 2 s: $(cat listen.out listen.err)"
    sleep 0.02
  done
  ms=$((($(date +%s%N) - t0) / 1000000))
  wait $kpid
  local r=$?
  cat listen.out listen.err
  [ $r = 1 ] || die "status $r after vcan1 was deleted, not 1"
  grep -qE "vcan1 was lost: the interface (is gone|went down or was removed)" listen.err \
    || die "the message does not say that vcan1 went"
  note "message ${ms} ms after ip link del (which took ${del_ms} ms)"
}

# A transmit queue of 10 frames that fills during a block transfer: byte-identical, or a clear failure.
case_txqueue_full() {
  can_up can0 1000000 10
  can_up can1 1000000 10
  bench can1 --node 0x10 --bootloader cia302 --image-dir img
  head -c 65536 /dev/urandom >fw.bin
  # krcan on another CPU than the controllers' interrupts writes faster than can0 sends.
  run_on=(taskset -c 1)
  run -c can0 -b 1000000 -n 0x10 --loadbin=fw.bin
  # The writes the full queue refused (ENOBUFS) show as the queue's drops.
  local drops
  drops=$(/usr/sbin/tc -s qdisc show dev can0 | sed -nE 's/.*dropped ([0-9]+).*/\1/p')
  if [ "$rc" = 0 ]; then
    cmp fw.bin img/node-0x10.bin || die "status 0 but the image differs"
    note "byte-identical; the full queue refused ${drops:-?} writes"
  else
    grep -qE "ERROR|Error" krcan.err || die "status $rc without a message: $(cat krcan.out krcan.err)"
    note "failed clearly ($drops writes refused): $(grep -E 'ERROR|Error' krcan.err | head -n 1)"
  fi
}

cases=(gtest_socketcan gtest_uinput vcan_jobs adapter_250k adapter_1M bitrate_change_while_up
  bitrate_change_as_user bitrate_kept_without_b interface_down interface_deleted txqueue_full)

# ---- one case, in a folder of its own ----------------------------------------------------

if [ "${3:-}" = --case ]; then
  c="$4"
  mkdir -p "/tmp/case-$c" && cd "/tmp/case-$c" || exit 1
  trap cleanup EXIT
  "case_$c"
  exit $?
fi

# ---- the machine, once -------------------------------------------------------------------

results="$out/results"
: >"$results"
echo "kernel stage (inside): $(uname -r), $(nproc) CPUs"
$IP link add vcan0 type vcan && $IP link set vcan0 up || echo "FAIL setup: no vcan0" >>"$results"
for c in "${cases[@]}"; do
  [ "${KR_KERNEL_CASES:-all}" != all ] && [[ " $KR_KERNEL_CASES " != *" $c "* ]] && continue
  t0=$(date +%s%N)
  timeout -k 5 150 bash "$0" "$tree" "$out" --case "$c" >"$out/$c.log" 2>&1
  r=$?
  secs=$(awk -v n=$(($(date +%s%N) - t0)) 'BEGIN { printf "%.1f", n / 1e9 }')
  if [ $r = 0 ]; then
    what="$(grep -m1 '^NOTE: ' "$out/$c.log" | cut -c 7-)"
    echo "PASS $c (${secs} s)${what:+: $what}" | tee -a "$results"
  else
    why="$(grep -m1 '^CASE FAILED: ' "$out/$c.log" | cut -c 14-)"
    [ $r = 124 ] && why="out of time"
    echo "FAIL $c (${secs} s): ${why:-status $r}" | tee -a "$results"
  fi
  cp -r "/tmp/case-$c" "$out/$c"
done
touch "$out/finished"
