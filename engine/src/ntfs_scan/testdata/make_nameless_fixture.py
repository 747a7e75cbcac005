#!/usr/bin/env python3
"""Makes an NTFS image with mkntfs and ntfs-3g (needs root for FUSE) whose
folders keep their names in extension records, then a copy where those
names are cleared.  Usage: make_nameless_fixture.py OUTDIR

OUTDIR/named.img: 16 MiB, 4 KiB clusters.
  \\Kept_folder_with_a_long_name\\  live folder with 30 alternate streams, so that its
                    $FILE_NAME lives in an extension record; holds 40 files,
                    the first 6 deleted
  \\Parent\\Lost_folder_with_a_long_name\\  the same kind of folder, live here; its 40 files deleted
OUTDIR/nameless.img: a copy where the $FILE_NAME attributes of both folders'
  extension records are cleared and Lost's record is marked free (deleted):
  the parent folders' indexes still name both.
OUTDIR/nameless.txt: "kept RECORD" and "lost RECORD" lines.
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from fuse_mounts import unmount  # noqa: E402

TIMEOUT = 60
RECORD = 1024


def run(*args):
    subprocess.run(args, check=True, timeout=TIMEOUT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def folder_with_streams(path, files):
    os.makedirs(path)
    for i in range(files):
        with open(os.path.join(path, "file_%02d.txt" % i), "wb") as f:
            f.write(b"content of file %d\n" % i * 40)
    for i in range(30):
        os.setxattr(path, "user.stream_with_a_long_name_%02d" % i, b"v" * 20)


def delete_files(path, count):
    for i in range(count):
        os.remove(os.path.join(path, "file_%02d.txt" % i))


def fixed(rec):
    """The record with its update-sequence fix-ups applied, and the USN."""
    rec = bytearray(rec)
    usa, count = struct.unpack_from("<HH", rec, 4)
    usn = rec[usa:usa + 2]
    for i in range(1, count):
        rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
    return rec, usa, count, usn


def unfixed(rec, usa, count, usn):
    rec = bytearray(rec)
    for i in range(1, count):
        rec[usa + 2 * i:usa + 2 * i + 2] = rec[i * 512 - 2:i * 512]
        rec[i * 512 - 2:i * 512] = usn
    return rec


def attributes(rec):
    pos = struct.unpack_from("<H", rec, 0x14)[0]
    while pos + 8 <= len(rec):
        kind, length = struct.unpack_from("<II", rec, pos)
        if kind == 0xFFFFFFFF or length == 0:
            return
        yield pos, kind, length
        pos += length


def main():
    out = sys.argv[1]
    img = os.path.join(out, "named.img")
    with open(img, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    run("mkntfs", "-q", "-F", "-f", "-c", "4096", img)
    mnt = tempfile.mkdtemp(prefix="kd-ntfs-")
    run("ntfs-3g", "-o", "streams_interface=xattr", img, mnt)
    try:
        kept_path = os.path.join(mnt, "Kept_folder_with_a_long_name")
        lost_path = os.path.join(mnt, "Parent", "Lost_folder_with_a_long_name")
        folder_with_streams(kept_path, 40)
        folder_with_streams(lost_path, 40)
        # Deleted last, so that no deleted file's record is taken again.
        delete_files(kept_path, 6)
        delete_files(lost_path, 40)
        kept = os.stat(os.path.join(mnt, "Kept_folder_with_a_long_name")).st_ino
        lost = os.stat(os.path.join(mnt, "Parent", "Lost_folder_with_a_long_name")).st_ino
    finally:
        unmount(mnt, TIMEOUT)
        os.rmdir(mnt)

    data = bytearray(open(img, "rb").read())
    boot = data[:512]
    cluster = struct.unpack_from("<H", boot, 11)[0] * boot[13]
    mft = struct.unpack_from("<Q", boot, 0x30)[0] * cluster  # the MFT's first run holds these records

    def record(n):
        return fixed(data[mft + n * RECORD:mft + (n + 1) * RECORD])

    def store(n, rec, usa, count, usn):
        data[mft + n * RECORD:mft + (n + 1) * RECORD] = unfixed(rec, usa, count, usn)

    cleared = 0
    for n in range(16, len(data) // RECORD):
        if mft + (n + 1) * RECORD > len(data) or data[mft + n * RECORD:mft + n * RECORD + 4] != b"FILE":
            if n > 4096:
                break
            continue
        rec, usa, count, usn = record(n)
        base = struct.unpack_from("<Q", rec, 0x20)[0] & 0xFFFFFFFFFFFF
        if base not in (kept, lost):
            continue
        for pos, kind, length in attributes(rec):
            if kind == 0x30:
                rec[pos:pos + length] = bytes(length)
                struct.pack_into("<II", rec, pos, 0, length)  # keeps the walk's length, names nothing
                cleared += 1
        store(n, rec, usa, count, usn)
    if cleared != 2:
        sys.exit("expected the two folders' names in extension records, cleared %d" % cleared)
    rec, usa, count, usn = record(lost)
    struct.pack_into("<H", rec, 0x16, struct.unpack_from("<H", rec, 0x16)[0] & ~1)
    store(lost, rec, usa, count, usn)
    with open(os.path.join(out, "nameless.img"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "nameless.txt"), "w") as f:
        f.write("kept %d\nlost %d\n" % (kept, lost))


if __name__ == "__main__":
    main()
