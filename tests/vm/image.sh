#!/usr/bin/env bash
# Builds the Debian guest that the machine tests boot, once: debootstrap,
# a little configuration, an ext4 image made without mounting anything, and
# the kernel and initramfs beside it. The result is kept under CACHE, in a
# directory named for a digest of this script (which holds everything that
# goes into the image); older images are removed.
#   usage: image.sh [--cached] CACHE
# prints the image's directory. With --cached it only looks: status 1 when
# the image is not there. Building needs root (debootstrap) and Debian's
# archive.
set -euo pipefail
cached=false
if [ "${1-}" = --cached ]; then
  cached=true
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: image.sh [--cached] CACHE" >&2
  exit 2
fi
cache=$1
suite=bookworm
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}
# The service's libraries come with the image: the guest has no network
# when the package is installed.
packages=systemd,systemd-sysv,udev,dbus,kmod,linux-image-amd64,initramfs-tools,zstd,procps,util-linux
packages+=,qemu-guest-agent,libpam-systemd,libsqlite3-0,libcctz2,libstdc++6
# An administrator's tool: sqlite3 takes a backup of the schedule.
packages+=,sqlite3

key=$( (cat "$0"; echo "$mirror") | sha256sum | cut -c1-16)
image=$cache/image-$key
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi
$cached && exit 1
mkdir -p "$cache"
# One builder at a time: a second run (another build tree or checkout)
# waits for this one's image instead of removing it half made.
exec 9>>"$cache/lock"
flock 9
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi
# Whatever debootstrap left mounted under a tree goes first, so that
# removing the tree never reaches into the host's /proc or /dev.
remove_tree() {
  awk -v tree="$1/" 'index($2, tree) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$1"
}
# Older images, and the trees of builders killed before they could clean
# up (a test run ended for taking too long); with the lock held, no
# builder is using one.
for old in "$cache"/image-* "$cache"/build-*; do
  [ ! -e "$old" ] || [ "$old" = "$image" ] || remove_tree "$old"
done
rm -rf "$image"
work=$(mktemp -d "$cache/build-XXXXXX")
root=$work/root
trap 'remove_tree "$work"' EXIT

echo "image: debootstrap $suite from $mirror" >&2
debootstrap --variant=minbase --include="$packages" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2
  exit 1
}

echo morrow-guest >"$root/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 morrow-guest\n' >"$root/etc/hosts"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"
# One identity for every boot, so that no boot is a first boot.
systemd-machine-id-setup --root="$root" >/dev/null
# The journal on disk, to be read after the guest powered off.
mkdir -p "$root/var/log/journal"
# Timers that would start work at random moments during a test.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
# A small initramfs that finds the virtio disk.
printf 'virtio_pci\nvirtio_blk\next4\n' >>"$root/etc/initramfs-tools/modules"
sed -i 's/^MODULES=.*/MODULES=list/' "$root/etc/initramfs-tools/initramfs.conf"
chroot "$root" update-initramfs -u -k all >/dev/null 2>&1
rm -f "$root"/boot/*.dpkg-bak "$root"/boot/*.new
chroot "$root" apt-get clean

mkdir -p "$work/image"
cp "$(readlink -f "$root/vmlinuz")" "$work/image/vmlinuz"
cp "$(readlink -f "$root/initrd.img")" "$work/image/initrd.img"
mkfs.ext4 -q -F -L root -d "$root" "$work/image/rootfs.img" 2G >/dev/null
touch "$work/image/ready"
mv "$work/image" "$image"
echo "$image"
