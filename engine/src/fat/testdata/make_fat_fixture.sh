#!/usr/bin/env bash
# Makes a small FAT12, FAT16 or FAT32 image with mkfs.fat and mtools (no
# mount), deletes files and folders in it, and writes a manifest of what was
# deleted as a scan should list it.
#
#   make_fat_fixture.sh 12|16|32 IMAGE MANIFEST
#
# Manifest: one deleted entry a line, tab-separated:
#   kind (file|dir)  path ("\" separated, from the root)  size  mtime  sha256  layout
# mtime is Unix seconds (UTC) for files, "~" followed by the seconds at which
# the folder was made for folders (mtools stamps them with the current time);
# sha256 is the file's content digest ("-" for folders and for a file whose
# clusters were reused); layout is "consecutive" (its clusters follow each
# other from the first), "fragmented" (two pieces: its first clusters lie
# before C.bin's, the rest after), "overwritten", or "-" for folders.
# IMAGE.files/ holds a copy of every file written, under its path.
set -euo pipefail
type=$1 img=$2 manifest=$3
export MTOOLS_SKIP_CHECK=1 TZ=UTC LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $type in
  12) size_kib=4096 opts=(-F 12 -s 4) ;;
  16) size_kib=8192 opts=(-F 16 -s 1) ;;
  32) size_kib=40960 opts=(-F 32 -s 1) ;;
  *) echo "type must be 12, 16 or 32" >&2; exit 2 ;;
esac
rm -f "$img"
truncate -s $((size_kib * 1024)) "$img"
mkfs.fat "${opts[@]}" -n FIXTURE "$img" >/dev/null

: >"$manifest"
files="$img.files"
rm -rf "$files"
mkdir -p "$files"

stamp=1600000000
pending=()
# stage SIZE DEST: makes a file of SIZE random bytes for ::DEST with an
# even-second modification time (kept under IMAGE.files/); push DIR copies
# every staged file into ::DIR with one mcopy.
stage() {
  local size=$1 dest=$2
  stamp=$((stamp + 86400))
  mkdir -p "$files/$(dirname "$dest")"
  head -c "$size" /dev/urandom >"$files/$dest"
  touch -d "@$stamp" "$files/$dest"
  printf '%s\t%s\t%s\n' "$dest" "$size" "$stamp" >>"$work/put.tsv"
  pending+=("$files/$dest")
}
push() {
  mcopy -m -i "$img" "${pending[@]}" "::$1"
  pending=()
}
# record_file DEST [SHOWN [LAYOUT]]: the file DEST is (or was) deleted;
# SHOWN is the path a scan lists (differs only for short names, whose first
# byte is lost); LAYOUT as above, "consecutive" when not given.
record_file() {
  local dest=$1 shown=${2:-$1} layout=${3:-consecutive} size mt sum=-
  IFS=$'\t' read -r _ size mt < <(grep -F -- "$dest"$'\t' "$work/put.tsv" | tail -n 1)
  [ "$layout" = overwritten ] || sum=$(sha256sum "$files/$dest" | cut -d' ' -f1)
  printf 'file\t%s\t%s\t%s\t%s\t%s\n' "${shown//\//\\}" "$size" "$mt" "$sum" "$layout" >>"$manifest"
}
declare -A made
mkd() {
  mmd -i "$img" "::$1"
  made[$1]=$(date +%s)
}
record_dir() { printf 'dir\t%s\t0\t~%s\t-\t-\n' "${1//\//\\}" "${made[$1]}" >>"$manifest"; }

# Everything is written first and deleted at the end: mtools reuses the
# slots of deleted entries for new ones.

# The fragmented file first, in its own folder: A B C written, B deleted,
# then a large D fills B's clusters and continues after C.  B's entry (one
# slot) stays, deleted, with its clusters overwritten by D; D is deleted last.
mkd "/Fragments here"
stage 3000 "/Fragments here/A.bin"
stage 3000 "/Fragments here/B.bin"
stage 3000 "/Fragments here/C.bin"
push "/Fragments here/"
mdel -i "$img" "::/Fragments here/B.bin"
stage 20000 "/Fragments here/fragmented big file.bin"
push "/Fragments here/"

# Root: a long name, a short 8.3 name, short names stored in capitals with
# the small-letter marks (no long name), a name outside ASCII, a live file.
stage 3000 "/Vacation photo 2019.jpg"
stage 1500 "/HOLIDAY.JPG"
stage 1200 "/syntonly.pdf"
stage 900 "/README.md"
stage 777 "/Résumé ñ.txt"
stage 100 "/keep me.txt"
push "/"

# A live folder whose directory spans several clusters, fragmented by files
# written into the root in between, with deleted files in its later clusters.
mkd "/Docs"
for i in $(seq 1 40); do
  stage $((200 + i)) "/Docs/document number $i.txt"
  if [ $((i % 10)) -eq 0 ]; then
    push "/Docs/"
    stage 5000 "/filler $i.bin"
    push "/"
  fi
done

# Nested folders, deleted with everything in them.
mkd "/Projects"
mkd "/Projects/Deep Folder"
mkd "/Projects/Deep Folder/Inner most"
stage 4100 "/Projects/Deep Folder/plan of work.txt"
push "/Projects/Deep Folder/"
stage 2222 "/Projects/Deep Folder/Inner most/data set.bin"
push "/Projects/Deep Folder/Inner most/"
stage 10 "/Projects/kept.txt"
push "/Projects/"

# The deletions, recorded in the manifest.
record_file "/Fragments here/B.bin" "/Fragments here/_.bin" overwritten
record_file "/Fragments here/fragmented big file.bin" "/Fragments here/fragmented big file.bin" fragmented
record_file "/Vacation photo 2019.jpg"
record_file "/HOLIDAY.JPG" "/_OLIDAY.JPG"
record_file "/syntonly.pdf" "/_yntonly.pdf"
record_file "/README.md" "/_EADME.md"
record_file "/Résumé ñ.txt"
for i in 7 33 40; do record_file "/Docs/document number $i.txt"; done
record_dir "/Projects/Deep Folder"
record_file "/Projects/Deep Folder/plan of work.txt"
record_dir "/Projects/Deep Folder/Inner most"
record_file "/Projects/Deep Folder/Inner most/data set.bin"
mdel -i "$img" "::/Fragments here/fragmented big file.bin" "::/Vacation photo 2019.jpg" "::/HOLIDAY.JPG" \
  "::/syntonly.pdf" "::/README.md" \
  "::/Résumé ñ.txt" "::/Docs/document number 7.txt" "::/Docs/document number 33.txt" \
  "::/Docs/document number 40.txt"
mdeltree -i "$img" "::/Projects/Deep Folder"
