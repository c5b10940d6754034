#!/bin/sh
# usage: udev_test.sh RULES PROGRAM DEVICES SYSPATH [ACTION]
# Prints the properties that udev's rule processing gives an event (default "add") of the device
# at SYSPATH, from the umockdev device tree DEVICES, with RULES as the only rules file and
# PROGRAM as the only udev helper; then, after a line "--", what udev says it does (its debug
# output). Runs as root in a mount namespace of its own, with scratch /run, /dev and udev
# directories and a group "ombrix", so that nothing udevadm writes (its database, device links)
# reaches the machine.
set -eu
rules=$(realpath "$1") program=$(realpath "$2") devices=$(realpath "$3") syspath=$4 action=${5:-add}
scratch=$(mktemp -d)
trap 'rmdir "$scratch"' EXIT
unshare -m --propagation private sh -eu -c '
  scratch=$1 rules=$2 program=$3 devices=$4 syspath=$5 action=$6
  mount -t tmpfs ombrix-udev-test "$scratch"
  mkdir "$scratch/dev" "$scratch/udev" "$scratch/udev/rules.d"
  for n in null zero full random urandom; do
    touch "$scratch/dev/$n"; mount --bind "/dev/$n" "$scratch/dev/$n"
  done
  # umockdev emulates device nodes with ptys: a devpts of our own
  mkdir "$scratch/dev/pts"; touch "$scratch/dev/ptmx"
  mount -t devpts -o newinstance,ptmxmode=0666 ombrix-udev-test "$scratch/dev/pts"
  mount --bind "$scratch/dev/pts/ptmx" "$scratch/dev/ptmx"
  cp "$rules" "$scratch/udev/rules.d/"
  cp "$program" "$scratch/udev/"
  { cat /etc/group; grep -q "^ombrix:" /etc/group || echo "ombrix:x:990:"; } > "$scratch/group"
  mount --bind "$scratch/group" /etc/group
  mount --rbind "$scratch/dev" /dev
  mount -t tmpfs ombrix-udev-test /run
  for d in /etc/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d "$d" ] && mount -t tmpfs ombrix-udev-test "$d"
  done
  mount --bind "$scratch/udev" /usr/lib/udev
  # udev starts helpers with a clean environment, out of reach of umockdev'"'"'s preload: they see
  # the emulated devices through a /sys bound onto the testbed'"'"'s.
  umockdev-run -d "$devices" -- sh -c '"'"'env -u LD_PRELOAD mount --bind "$UMOCKDEV_DIR/sys" /sys &&
    exec udevadm test --action="$1" "$2"'"'"' sh "$action" "$syspath" 2>"$scratch/debug"
  echo --
  cat "$scratch/debug"
' sh "$scratch" "$rules" "$program" "$devices" "$syspath" "$action"
