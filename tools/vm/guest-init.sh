#!/bin/sh
# /init of the test VM's initramfs (busybox sh).  Loads the virtio modules,
# mounts the shared trees at their host paths, brings up the restricted
# network and starts vesk-guestd.  The host reads "/run/vesk-ready" to learn
# that all of this worked; on any failure the console gets "vesk-init: FAILED"
# so the host stops waiting at once.
#
# Settings come from the kernel command line, which the kernel hands to init
# as environment variables: vesk_port (vesk-guestd's port), vesk_mounts
# (TAG:PATH:ro|rw,...) and vesk_console_shell (1: a shell on the console).

/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
export HOME=/root

fail() {
  echo "vesk-init: FAILED: $*" >/dev/console
  # Stay up so the host can read the console; it kills the VM.
  exec sh </dev/console >/dev/console 2>&1
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
hostname vesk-guest

while read -r m; do
  insmod "/lib/modules/$m.ko" || fail "insmod $m"
done </etc/vesk-modules

# Shares: the source tree first, then the build tree over it when nested.
old_ifs=$IFS
IFS=,
for share in $vesk_mounts; do
  IFS=:
  set -- $share
  IFS=,
  tag=$1 path=$2 mode=$3
  mkdir -p "$path" || fail "mkdir $path"
  mount -t 9p -o "trans=virtio,version=9p2000.L,msize=512000,cache=none,$mode" "$tag" "$path" \
    || fail "mount $tag on $path"
done
IFS=$old_ifs

# virtio-serial ports by name, as udev would lay them out.
mkdir -p /dev/virtio-ports
for p in /sys/class/virtio-ports/*; do
  [ -e "$p/name" ] || continue
  ln -sf "/dev/${p##*/}" "/dev/virtio-ports/$(cat "$p/name")"
done

# The network reaches only QEMU's forwards; no default route, no DHCP.
ip link set lo up
# No IPv6: it would send router solicitations and DAD probes on its own.
echo 1 >/proc/sys/net/ipv6/conf/eth0/disable_ipv6
ip addr add 10.0.2.15/24 dev eth0 || fail "eth0 address"
ip link set eth0 up || fail "eth0 up"

# The tests debug their own children as root; no Yama restriction.
[ -w /proc/sys/kernel/yama/ptrace_scope ] && echo 0 >/proc/sys/kernel/yama/ptrace_scope

/bin/vesk-guestd "${vesk_port:-7000}" </dev/null >/dev/console 2>&1 &

# A shell on the virtio console port, for tools/vm/shell on a running VM.
if [ -e /dev/hvc0 ]; then
  (while :; do setsid -c sh -l </dev/hvc0 >/dev/hvc0 2>&1; sleep 1; done) &
fi

uname -r >/run/vesk-ready
echo "vesk-init: up after $(cut -d' ' -f1 /proc/uptime) s of guest time" >/dev/console
echo "vesk-init: ready" >/dev/console

if [ "$vesk_console_shell" = 1 ]; then
  while :; do setsid -c sh -l </dev/console >/dev/console 2>&1; done
fi
# PID 1 must not exit; sleeping also reaps orphans that end up here.
while :; do sleep 3600; done
