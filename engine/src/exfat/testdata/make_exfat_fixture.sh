#!/usr/bin/env bash
# Makes a small exFAT image with mkfs.exfat, writes and deletes files through
# an exfat-fuse mount over a loop device (needs root), and writes a manifest
# of what was deleted as a scan should list it.
#
#   make_exfat_fixture.sh IMAGE MANIFEST
#
# Manifest: one deleted entry a line, tab-separated:
#   kind (file|dir)  path ("\" separated)  size  mtime  sha256  layout
# mtime is Unix seconds (UTC), or "~" and the seconds at which the folder was
# last changed (the file system stamps folders itself); sha256 is the file's
# content digest ("-" for folders); layout is "contiguous" (stored without a
# FAT chain: the table is not kept for it), "chain" (its chain was cleared
# when it was deleted, so only its first cluster can be found from the
# table) or "-" for folders.  IMAGE.files/ holds a copy of every file written.
#
# Notable entries: "\Big folder" is a live folder of two contiguous clusters
# (no FAT chain, its table entry 0) whose second cluster holds a deleted file.
set -euo pipefail
img=$1 manifest=$2
export TZ=UTC LC_ALL=C.UTF-8
# $work, $mnt and $loop, undone at exit; unmount() for FUSE mounts.
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/fuse_mounts.sh"

rm -f "$img"
truncate -s 8M "$img"
mkfs.exfat -c 4096 "$img" >/dev/null
loop=$(losetup -f --show "$img")
mkdir -p "$mnt"
timeout 30 mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1

: >"$manifest"
files="$img.files"
rm -rf "$files"
mkdir -p "$files"
stamp=1600000000
# put SIZE DEST: writes SIZE random bytes to DEST with an even-second mtime.
put() {
  local size=$1 dest=$2
  stamp=$((stamp + 86400))
  mkdir -p "$files/$(dirname "$dest")"
  head -c "$size" /dev/urandom >"$files/$dest"
  cp "$files/$dest" "$mnt/$dest"
  touch -d "@$stamp" "$mnt/$dest" "$files/$dest"
  printf '%s\t%s\t%s\n' "$dest" "$size" "$stamp" >>"$work/put.tsv"
}
record_file() {  # DEST LAYOUT
  local size mt sum
  IFS=$'\t' read -r _ size mt < <(grep -F -- "$1"$'\t' "$work/put.tsv" | tail -n 1)
  sum=$(sha256sum "$files/$1" | cut -d' ' -f1)
  printf 'file\t%s\t%s\t%s\t%s\t%s\n' "${1//\//\\}" "$size" "$mt" "$sum" "$2" >>"$manifest"
}
record_dir() { printf 'dir\t%s\t0\t~%s\t-\t-\n' "${1//\//\\}" "$(date +%s)" >>"$manifest"; }

# A contiguous file, and a fragmented one: A B C written, B deleted, then a
# file that fills B's clusters and continues after C.
put 50000 "/contiguous photo.jpg"
put 5000 "/A.bin"
put 5000 "/B.bin"
put 5000 "/C.bin"
rm "$mnt/B.bin"
put 30000 "/fragmented video.mp4"
put 777 "/Ünïcødé файл.txt"
put 100 "/keep me.txt"

# A live folder of two contiguous clusters: 60 entries of three slots each.
mkdir "$mnt/Big folder"
for i in $(seq 1 60); do : >"$mnt/Big folder/entry number $i.txt"; done
put 9000 "/Big folder/entry number 5.txt"
put 9000 "/Big folder/entry number 55.txt"

# Nested folders, deleted with everything in them.
mkdir -p "$mnt/Nested/Level one/Level two"
put 4100 "/Nested/Level one/plan of work.txt"
put 2222 "/Nested/Level one/Level two/data set.bin"
put 10 "/Nested/kept.txt"

record_file "/contiguous photo.jpg" contiguous
record_file "/fragmented video.mp4" chain
record_file "/Ünïcødé файл.txt" contiguous
record_file "/Big folder/entry number 5.txt" contiguous
record_file "/Big folder/entry number 55.txt" contiguous
rm "$mnt/contiguous photo.jpg" "$mnt/fragmented video.mp4" "$mnt/Ünïcødé файл.txt" \
  "$mnt/Big folder/entry number 5.txt" "$mnt/Big folder/entry number 55.txt"
record_file "/Nested/Level one/plan of work.txt" contiguous
record_file "/Nested/Level one/Level two/data set.bin" contiguous
rm -r "$mnt/Nested/Level one"
record_dir "/Nested/Level one"
record_dir "/Nested/Level one/Level two"
sync
unmount "$mnt"
