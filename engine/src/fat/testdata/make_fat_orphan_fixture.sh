#!/usr/bin/env bash
# Makes a FAT image (mkfs.fat and mtools, no mount) with two deleted folders
# of a few hundred files each whose directories grew over many clusters,
# interleaved with each other and with files written elsewhere, so their
# later clusters lie apart; one holds a deleted subfolder named in a later
# cluster.  Writes a manifest of what was deleted, in the format of
# make_fat_fixture.sh (every file "consecutive").
#
#   make_fat_orphan_fixture.sh 512|4096 IMAGE MANIFEST
set -euo pipefail
cluster=$1 img=$(realpath -m "$2") manifest=$3
export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $cluster in
  512) size_kib=40960 opts=(-F 32 -s 1) ;;
  4096) size_kib=32768 opts=(-F 16 -s 8) ;;
  *) echo "cluster size must be 512 or 4096" >&2; exit 2 ;;
esac
rm -f "$img"
truncate -s $((size_kib * 1024)) "$img"
mkfs.fat "${opts[@]}" -n ORPHANS "$img" >/dev/null
# The files and the order they are written in: one step a line of
# $work/plan (tab-separated "mkdir DIR -" or "put DIR STEPDIR"), the deleted ones in the
# manifest.  Files get random bytes and even-second times.
python3 - "$work" "$manifest" <<'PLAN'
import hashlib, os, random, sys, time
work, manifest = sys.argv[1], sys.argv[2]
random.seed(1)
plan, rows, stamp, step = [], [], 1600000000, 0
def mkd(d):
    plan.append(f"mkdir\t{d}\t-")
    rows.append(f"dir\t{d.replace('/', chr(92))}\t0\t~{int(time.time())}\t-\t-")
def put(d, names, deleted=True):
    global stamp, step
    step += 1
    sd = os.path.join(work, f"step{step:03d}")
    os.mkdir(sd)
    for n in names:
        stamp += 3600
        data = random.randbytes(random.randint(300, 3300))
        path = os.path.join(sd, n)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (stamp, stamp))
        if deleted:
            rows.append(f"file\t{d.replace('/', chr(92))}\\{n}\t{len(data)}\t{stamp}\t"
                        f"{hashlib.sha256(data).hexdigest()}\tconsecutive")
    plan.append(f"put\t{d}\t{sd}")
plan.append("mkdir\t/Kept\t-")
mkd("/Trip")
mkd("/Party")
n = 0
for batch in range(1, 25):
    put("/Trip", [f"Trip photo {n + k:03d} at the beach.jpg" for k in range(1, 11)])
    n += 10
    if batch % 2 == 0:
        put("/Party", [f"Fête clip {batch * 5 + k:03d}.txt" for k in range(1, 11)])
    if batch == 12:
        mkd("/Trip/Day two")
        put("/Trip/Day two", [f"day two note {k}.txt" for k in range(1, 31)])
    put("/Kept", [f"filler {batch}.bin"], deleted=False)
with open(os.path.join(work, "plan"), "w") as f:
    f.write("\n".join(plan) + "\n")
with open(manifest, "w") as f:
    f.write("\n".join(rows) + "\n")
PLAN
while IFS=$'\t' read -r op dir stepdir; do
  case $op in
    mkdir) mmd -i "$img" "::$dir" ;;
    put) (cd "$stepdir" && mcopy -m -i "$img" -- * "::$dir/") ;;
  esac
done <"$work/plan"
# Only the deleted rows are in the manifest; the kept files stay.
mdeltree -i "$img" ::/Trip ::/Party
