#!/bin/sh
# usage: udev_test.sh RULES DEVICES SYSPATH
# Prints the properties that udev's rule processing gives an "add" event of the device at SYSPATH,
# from the umockdev device tree DEVICES, with RULES as the only rules file. Runs as root in a mount
# namespace of its own, with scratch /run and /dev, so that nothing udevadm writes (its database,
# device links) reaches the machine.
set -eu
rules=$(realpath "$1") devices=$(realpath "$2") syspath=$3
scratch=$(mktemp -d)
trap 'rmdir "$scratch"' EXIT
unshare -m --propagation private sh -eu -c '
  scratch=$1 rules=$2 devices=$3 syspath=$4
  mount -t tmpfs ombrix-udev-test "$scratch"
  mkdir "$scratch/dev" "$scratch/rules"
  for n in null zero full random urandom; do
    touch "$scratch/dev/$n"; mount --bind "/dev/$n" "$scratch/dev/$n"
  done
  # umockdev emulates device nodes with ptys: a devpts of our own
  mkdir "$scratch/dev/pts"; touch "$scratch/dev/ptmx"
  mount -t devpts -o newinstance,ptmxmode=0666 ombrix-udev-test "$scratch/dev/pts"
  mount --bind "$scratch/dev/pts/ptmx" "$scratch/dev/ptmx"
  cp "$rules" "$scratch/rules/"
  mount --rbind "$scratch/dev" /dev
  mount -t tmpfs ombrix-udev-test /run
  for d in /etc/udev/rules.d /usr/lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d "$d" ] && mount -t tmpfs ombrix-udev-test "$d"
  done
  mount --bind "$scratch/rules" /usr/lib/udev/rules.d
  umockdev-run -d "$devices" -- udevadm test --action=add "$syspath" 2>/dev/null
' sh "$scratch" "$rules" "$devices" "$syspath"
