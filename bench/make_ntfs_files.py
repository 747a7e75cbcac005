#!/usr/bin/env python3
"""Makes an NTFS image with many small files through the real tools
(mkntfs, then an ntfs-3g mount), then deletes every third one.
Usage: make_ntfs_files.py IMAGE FILES [SIZE [keep]]   (root: FUSE)
With "keep", no file is deleted."""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

image, files = sys.argv[1], int(sys.argv[2])
size = sys.argv[3] if len(sys.argv) > 3 else "2G"
keep = len(sys.argv) > 4 and sys.argv[4] == "keep"
folders = max(1, files // 1000)
subprocess.run(["truncate", "-s", size, image], check=True)
subprocess.run(["mkntfs", "-q", "-F", "-f", image], check=True, stderr=subprocess.DEVNULL)
mnt = tempfile.mkdtemp(prefix="kd-bench-mnt-")
subprocess.run(["ntfs-3g", image, mnt], check=True)


def fill(d):
    folder = os.path.join(mnt, "folder%04d" % d)
    os.mkdir(folder)
    names = [os.path.join(folder, "file%06d.txt" % (d * 1000 + i)) for i in range(files // folders)]
    for i, p in enumerate(names):
        with open(p, "wb") as f:
            f.write(b"line %d of a small text file\n" % i * (1 + i % 7))


def prune(d):
    # After every file exists, so that no deleted file's record is reused.
    folder = os.path.join(mnt, "folder%04d" % d)
    for name in sorted(os.listdir(folder))[::3]:
        os.remove(os.path.join(folder, name))


try:
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(fill, range(folders)))
        if not keep:
            list(pool.map(prune, range(folders)))
finally:
    subprocess.run(["umount", mnt], check=True)
    os.rmdir(mnt)
