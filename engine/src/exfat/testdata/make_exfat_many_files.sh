#!/usr/bin/env bash
# Makes an exFAT image of many small files: mkfs.exfat with clusters of
# CLUSTER bytes (4096 when not given), then FOLDERS folders of PER files of
# 20 bytes written through an exfat-fuse mount over a loop device (needs
# root), every tenth file of each folder deleted after the folder is written.  Each folder's directory grows
# cluster by cluster between its files' clusters, as on a card that was
# filled by a camera or a copy.  Writes IMAGE.dirbytes: the bytes of all
# directories (the root's and every folder's, as the mount gives their sizes).
#
#   make_exfat_many_files.sh IMAGE SIZE FOLDERS PER [CLUSTER]
set -euo pipefail
img=$1 size=$2 folders=$3 per=$4 cluster=${5:-4096}
# $work, $mnt and $loop, undone at exit; unmount() for FUSE mounts.
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/fuse_mounts.sh"

rm -f "$img"
truncate -s "$size" "$img"
mkfs.exfat -c "$cluster" "$img" >/dev/null
loop=$(losetup -f --show "$img")
mkdir -p "$mnt"
timeout 30 mount.exfat-fuse "$loop" "$mnt" >/dev/null 2>&1
python3 - "$mnt" "$folders" "$per" <<'PY'
import os, sys
mnt, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    folder = os.path.join(mnt, "d%04d" % d)
    os.mkdir(folder)
    for f in range(per):
        with open(os.path.join(folder, "f%05d.txt" % f), "wb") as out:
            out.write(b"0123456789abcdefghij")
    for f in range(0, per, 10):
        os.unlink(os.path.join(folder, "f%05d.txt" % f))
PY
find "$mnt" -type d -printf '%s\n' | awk '{s += $1} END {print s}' >"$img.dirbytes"
# A FUSE mount can answer "busy" for a moment after its last file was closed.
unmount "$mnt"
losetup -d "$loop"
loop=""
