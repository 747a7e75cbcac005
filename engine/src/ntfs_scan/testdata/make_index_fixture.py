#!/usr/bin/env python3
"""Makes a small NTFS image for the directory-index and deep-scan tests with
mkntfs and ntfs-3g (needs root for FUSE), then patches one file record.
Usage: make_index_fixture.py OUTDIR PHOTO.jpg

OUTDIR/index.img: 8 MiB, 4 KiB clusters.
  \\big\\  90 live files with long names (their index needs several INDX blocks,
          and entries cross the blocks' sector ends), plus victim_photo_name.txt,
          whose record is then patched to carry the name reused_photo_name.txt:
          the index still names the old file, the record another one.
  \\pics\\photo.jpg  a copy of PHOTO.jpg (found again by the deep scan)
OUTDIR/index.txt: "victim RECORD SIZE" and "photo OFFSET SIZE" lines.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from fuse_mounts import unmount  # noqa: E402

TIMEOUT = 60


def run(*args):
    subprocess.run(args, check=True, timeout=TIMEOUT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def main():
    out, photo = sys.argv[1], sys.argv[2]
    img = os.path.join(out, "index.img")
    with open(img, "wb") as f:
        f.truncate(8 * 1024 * 1024)
    run("mkntfs", "-q", "-F", "-f", "-c", "4096", img)
    mnt = tempfile.mkdtemp(prefix="kd-ntfs-")
    run("ntfs-3g", img, mnt)
    try:
        big = os.path.join(mnt, "big")
        os.mkdir(big)
        for i in range(90):
            with open(os.path.join(big, "document_with_a_rather_long_name_%03d.txt" % i), "wb") as f:
                f.write(b"live file %d\n" % i * 20)
        with open(os.path.join(big, "victim_photo_name.txt"), "wb") as f:
            f.write(b"v" * 3000)
        os.mkdir(os.path.join(mnt, "pics"))
        with open(photo, "rb") as src, open(os.path.join(mnt, "pics", "photo.jpg"), "wb") as dst:
            dst.write(src.read())
    finally:
        unmount(mnt, TIMEOUT)
        os.rmdir(mnt)

    data = bytearray(open(img, "rb").read())
    old = "victim_photo_name.txt".encode("utf-16-le")
    new = "reused_photo_name.txt".encode("utf-16-le")
    victim = None
    for rec in range(0, len(data), 1024):
        if data[rec:rec + 4] != b"FILE":
            continue
        at = data.find(old, rec, rec + 1024)
        if at < 0:
            continue
        # Keep clear of the update-sequence words at the end of each sector.
        assert (at % 512) + len(old) <= 510, "name crosses a sector end"
        data[at:at + len(old)] = new
        victim = int.from_bytes(data[rec + 44:rec + 48], "little")  # record number field
    assert victim is not None, "victim record not found"
    open(img, "wb").write(bytes(data))

    jpeg = open(photo, "rb").read()
    offset = bytes(data).find(jpeg)
    assert offset >= 0 and offset % 4096 == 0, "photo not found whole"
    with open(os.path.join(out, "index.txt"), "w") as f:
        f.write("victim %d %d\n" % (victim, 3000))
        f.write("photo %d %d\n" % (offset, len(jpeg)))


if __name__ == "__main__":
    main()
