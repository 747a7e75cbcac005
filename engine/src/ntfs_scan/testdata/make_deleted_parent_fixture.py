#!/usr/bin/env python3
"""Makes an NTFS image with mkntfs and ntfs-3g (needs root for FUSE) where a
deleted folder that lost its name lies inside a deleted folder: only the
parent's own index blocks, stale since the parent was emptied, still name it.
Usage: make_deleted_parent_fixture.py OUTDIR

OUTDIR/named.img: 16 MiB, 4 KiB clusters.
  \\Gone_parent_with_a_long_name\\  deleted; it held 24 files with long names
                    (its index no longer fits its record) and
    Vanished_folder_with_a_long_name\\  deleted before its siblings (its index
                    entry, the last of the node, stays behind the end entry); it
                    held 10 files, deleted before it
OUTDIR/nameless.img: a copy where the $FILE_NAME attributes of Vanished's
  record are cleared: nothing but Gone's stale index entry names it.
OUTDIR/nameless.txt: "lost RECORD" and "gone RECORD" lines.
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from fuse_mounts import unmount  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_nameless_fixture import TIMEOUT, RECORD, attributes, fixed, run, unfixed  # noqa: E402


def main():
    out = sys.argv[1]
    img = os.path.join(out, "named.img")
    with open(img, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    run("mkntfs", "-q", "-F", "-f", "-c", "4096", img)
    mnt = tempfile.mkdtemp(prefix="kd-ntfs-")
    run("ntfs-3g", "-o", "streams_interface=xattr", img, mnt)
    try:
        gone = os.path.join(mnt, "Gone_parent_with_a_long_name")
        lost = os.path.join(gone, "Vanished_folder_with_a_long_name")
        os.makedirs(lost)
        for i in range(24):
            with open(os.path.join(gone, "sibling_file_with_a_rather_long_name_%02d.txt" % i), "wb") as f:
                f.write(b"sibling %d\n" % i * 30)
        for i in range(10):
            with open(os.path.join(lost, "photo_%02d.dat" % i), "wb") as f:
                f.write(bytes((i * 37 + k) & 0xFF for k in range(5000 + 300 * i)))
        lost_record = os.stat(lost).st_ino
        gone_record = os.stat(gone).st_ino
        for i in range(10):
            os.remove(os.path.join(lost, "photo_%02d.dat" % i))
        os.rmdir(lost)
        for i in range(24):
            os.remove(os.path.join(gone, "sibling_file_with_a_rather_long_name_%02d.txt" % i))
        os.rmdir(gone)
    finally:
        unmount(mnt, TIMEOUT)
        os.rmdir(mnt)

    data = bytearray(open(img, "rb").read())
    boot = data[:512]
    cluster = struct.unpack_from("<H", boot, 11)[0] * boot[13]
    mft = struct.unpack_from("<Q", boot, 0x30)[0] * cluster

    cleared = 0
    for n in range(16, 4096):
        at = mft + n * RECORD
        if at + RECORD > len(data) or data[at:at + 4] != b"FILE":
            continue
        rec, usa, count, usn = fixed(data[at:at + RECORD])
        base = struct.unpack_from("<Q", rec, 0x20)[0] & 0xFFFFFFFFFFFF
        if n != lost_record and base != lost_record:
            continue
        for pos, kind, length in attributes(rec):
            if kind == 0x30:
                # Kept as a $LOGGED_UTILITY_STREAM of the same size: the record
                # stays well formed, and names nothing.
                struct.pack_into("<I", rec, pos, 0x100)
                cleared += 1
        data[at:at + RECORD] = unfixed(rec, usa, count, usn)
    if cleared != 1:
        sys.exit("expected one name of the vanished folder, cleared %d" % cleared)
    with open(os.path.join(out, "nameless.img"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "nameless.txt"), "w") as f:
        f.write("lost %d\ngone %d\n" % (lost_record, gone_record))


if __name__ == "__main__":
    main()
