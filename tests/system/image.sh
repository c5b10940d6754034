#!/bin/bash
# usage: tests/system/image.sh ARCH DEB
#
# Makes (once) the disk of a booted Debian 12 box for ARCH (amd64 or arm64) from Debian's archive,
# with everything the package DEB depends on installed beforehand, since the box has no archive to
# fetch from: installing DEB offline is what a shop's installer does. Prints the directory that
# holds it (rootfs.img, vmlinuz, initrd.img, the ssh key id_ed25519) as its last line.
#
# Cached under $OMBRIX_SYSTEM_CACHE (default ~/.cache/ombrix/system) by a hash of what makes it:
# this script, the architecture and the package's dependencies. Run as root (mmdebstrap --mode=root;
# a foreign architecture's maintainer scripts run under qemu-user-static through binfmt_misc).
set -euo pipefail
ARCH=${1:?usage: image.sh ARCH DEB}
DEB=$(realpath "${2:?usage: image.sh ARCH DEB}")
CACHE=$(realpath -m "${OMBRIX_SYSTEM_CACHE:-$HOME/.cache/ombrix/system}")
case $ARCH in
  amd64) kernel=linux-image-amd64 ;;
  arm64) kernel=linux-image-arm64 ;;
  *) echo "image: ARCH is amd64 or arm64" >&2; exit 2 ;;
esac

# The package's dependencies by name (versions and alternatives are apt's business at install).
depends=$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' |
          grep -v '^$' | sort -u | paste -sd, -)
# What the box runs besides: systemd as process 1, udevd, the stock kernel (its gadget drivers make
# the USB devices), ssh for the test, python3 for the gadget's side of the printer.
packages=systemd-sysv,udev,kmod,$kernel,openssh-server,iproute2,python3,$depends
key=$( { cat "$0"; echo "$ARCH $packages"; } | sha256sum | cut -c1-16)
OUT=$CACHE/$ARCH-$key
if [ -f "$OUT/done" ]; then
  echo "$OUT"
  exit 0
fi

start=$SECONDS
NATIVE=$(dpkg --print-architecture)
if [ "$ARCH" != "$NATIVE" ]; then
  # Registered for good, not removed at the end: another build or test may be using it by then.
  BINFMT=/proc/sys/fs/binfmt_misc
  [ -e "$BINFMT/register" ] || mount -t binfmt_misc binfmt_misc "$BINFMT"
  if ! grep -qs '^flags: .*F' $(grep -ls '^interpreter .*qemu-aarch64-static' "$BINFMT"/* 2>/dev/null) /dev/null; then
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":ombrix-aarch64-static:M::$magic:$mask:/usr/bin/qemu-aarch64-static:F" > "$BINFMT/register"
  fi
fi

WORK=$CACHE/build-$ARCH-$key
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
ssh-keygen -q -t ed25519 -N '' -C ombrix-system-test -f "$WORK/id_ed25519"

# The initrd needs only what mounts the root file system; all of the kernel's modules (MODULES=most)
# take ten minutes to pack under qemu-user. Set before the kernel is installed.
initrd_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" &&
  echo MODULES=list > "$1/etc/initramfs-tools/conf.d/ombrix-system-test" &&
  printf "%s\n" virtio_pci virtio_mmio virtio_blk crc32c_generic ext4 >> "$1/etc/initramfs-tools/modules"'
setup_hook='
  echo box > "$1/etc/hostname"
  echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" > "$1/etc/fstab"
  mkdir -p "$1/etc/systemd/network" "$1/root/.ssh"
  printf "[Match]\nName=en* eth*\n[Network]\nDHCP=ipv4\n" > "$1/etc/systemd/network/50-wired.network"
  chroot "$1" systemctl enable systemd-networkd.service
  cp "'"$WORK"'/id_ed25519.pub" "$1/root/.ssh/authorized_keys"
  chmod 700 "$1/root/.ssh"
  chmod 600 "$1/root/.ssh/authorized_keys"
  # The ssh server answers at once instead of after a reverse look-up that nothing answers.
  echo "UseDNS no" > "$1/etc/ssh/sshd_config.d/ombrix-system-test.conf"
'
# A mirror's passing failure is tried again, not the end of the run.
mmdebstrap --variant=apt --mode=root --format=directory --arch="$ARCH" --include="$packages" \
  --aptopt='Acquire::Retries "5"' \
  --essential-hook="$initrd_hook" --customize-hook="$setup_hook" \
  bookworm "$WORK/root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main" >"$WORK/mmdebstrap.log" 2>&1 || {
  tail -n 30 "$WORK/mmdebstrap.log" >&2
  echo "image: mmdebstrap failed" >&2
  exit 1
}
cp "$(ls "$WORK"/root/boot/vmlinuz-* | tail -n 1)" "$WORK/vmlinuz"
cp "$(ls "$WORK"/root/boot/initrd.img-* | tail -n 1)" "$WORK/initrd.img"
# No partition table and no loop device: the file system is made from the directory (xattrs, so
# file capabilities, kept).
mkfs.ext4 -q -L box -d "$WORK/root" "$WORK/rootfs.img" 4G
rm -rf "$WORK/root"
rm -rf "$OUT"
mv "$WORK" "$OUT"
echo "image: $ARCH made in $((SECONDS - start)) s" >&2
touch "$OUT/done"
echo "$OUT"
