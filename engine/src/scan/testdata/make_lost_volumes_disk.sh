#!/usr/bin/env bash
# Makes a 64 MiB MBR disk image with three volumes whose partition-table
# entries are then wiped: FAT32 (mkfs.fat + mtools) with 40 existing files
# and one deleted, exFAT (mkfs.exfat + an exfat-fuse mount) and NTFS
# (mkntfs + an ntfs-3g mount) with 10 existing files each.  Needs root for
# the FUSE mounts.  Writes a manifest of the existing files, tab-separated:
#   file system  volume offset  volume size  path ("\" separated)  size  sha256
#
#   make_lost_volumes_disk.sh DISK MANIFEST
set -euo pipefail
disk=$(realpath -m "$1") manifest=$2
export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C.UTF-8
# $work, $mnt and $loop, undone at exit; unmount() for FUSE mounts.
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/fuse_mounts.sh"
mkdir -p "$mnt"

fat_start=2048 fat_sectors=73728
exfat_start=75776 exfat_sectors=16384
ntfs_start=92160 ntfs_sectors=20480
rm -f "$disk"
truncate -s 64M "$disk"
printf '%s\n' 'label: dos' "start=$fat_start,size=$fat_sectors,type=c" \
  "start=$exfat_start,size=$exfat_sectors,type=7" "start=$ntfs_start,size=$ntfs_sectors,type=7" |
  sfdisk -q --no-reread --no-tell-kernel "$disk"
: >"$manifest"

# make NAME COUNT: COUNT files of random sizes under $work/NAME, some in a folder.
make() {
  local i size dest
  mkdir -p "$work/$1/Photos 2024"
  for i in $(seq 1 "$2"); do
    size=$((500 + (i * 7919) % 60000))
    if [ $((i % 2)) -eq 0 ]; then dest="Photos 2024/picture $i.jpg"; else dest="document $i.txt"; fi
    head -c "$size" /dev/urandom >"$work/$1/$dest"
  done
}
# record FS START SECTORS: the manifest rows of the files under $work/FS.
record() {
  local f rel
  while IFS= read -r -d '' f; do
    rel=${f#"$work/$1/"}
    printf '%s\t%s\t%s\t\\%s\t%s\t%s\n' "$1" $(($2 * 512)) $(($3 * 512)) "${rel//\//\\}" "$(stat -c %s "$f")" \
      "$(sha256sum "$f" | cut -d' ' -f1)" >>"$manifest"
  done < <(find "$work/$1" -type f -print0 | sort -z)
}

# FAT32: one sector a cluster (it needs 65525 clusters at least).
mkfs.fat -F 32 -s 1 -n LOSTFAT --offset $fat_start "$disk" $((fat_sectors / 2)) >/dev/null 2>&1
fat="$disk@@$((fat_start * 512))"
make fat32 40
mmd -i "$fat" "::/Photos 2024"
(cd "$work/fat32" && mcopy -i "$fat" document*.txt ::/ && cd "Photos 2024" && mcopy -i "$fat" -- * "::/Photos 2024/")
head -c 3000 /dev/urandom >"$work/gone.bin"
mcopy -i "$fat" "$work/gone.bin" ::/GONE.BIN
mdel -i "$fat" ::/GONE.BIN
record fat32 $fat_start $fat_sectors

# exFAT and NTFS: made apart, written through FUSE (exfat-fuse wants a
# block device), copied into place.
part="$work/part"
rm -f "$part" && truncate -s $((exfat_sectors * 512)) "$part"
mkfs.exfat "$part" >/dev/null
make exfat 10
loop=$(losetup -f --show "$part")
timeout 30 mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
cp -r "$work/exfat/." "$mnt/"
unmount "$mnt"
losetup -d "$loop"
loop=""
dd if="$part" of="$disk" bs=512 seek=$exfat_start conv=notrunc status=none
record exfat $exfat_start $exfat_sectors

rm -f "$part" && truncate -s $((ntfs_sectors * 512)) "$part"
mkntfs -q -F -Q "$part" >/dev/null 2>&1
make ntfs 10
timeout 30 ntfs-3g "$part" "$mnt"
cp -r "$work/ntfs/." "$mnt/"
unmount "$mnt"
dd if="$part" of="$disk" bs=512 seek=$ntfs_start conv=notrunc status=none
record ntfs $ntfs_start $ntfs_sectors

# The table entries go; the volumes stay in place.
sfdisk -q --no-reread --no-tell-kernel --delete "$disk" 1 2 3 >/dev/null 2>&1 ||
  for n in 3 2 1; do sfdisk -q --no-reread --no-tell-kernel --delete "$disk" $n >/dev/null; done
