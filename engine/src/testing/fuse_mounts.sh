# Sourced by the fixture scripts that mount an image with a FUSE driver
# (exfat-fuse, ntfs-3g) over a loop device.  Sets $work (a temporary folder),
# $mnt (the mount point inside it) and $loop (empty until the script attaches
# one), and undoes all three at exit, whatever happened.
work=$(mktemp -d)
mnt="$work/mnt"
loop=""
fixture_cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" 2>/dev/null || fusermount -u "$mnt" || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rm -rf "$work"
}
trap fixture_cleanup EXIT
# A FUSE mount can answer "busy" for a moment after its last file was closed
# (the close reaches the daemon after the call returns): try again briefly.
unmount() {
  local i
  for i in $(seq 50); do timeout 20 umount "$1" 2>/dev/null && return 0; sleep 0.1; done
  timeout 120 umount "$1"
}
