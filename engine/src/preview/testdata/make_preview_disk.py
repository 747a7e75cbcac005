#!/usr/bin/env python3
"""Makes a small MBR disk for the preview and stream tests with the real
tools (mkntfs and ntfs-3g, mkfs.fat and mtools, mkfs.exfat and exfat-fuse
over a loop device).  Needs root (FUSE, loop devices).

Usage: make_preview_disk.py OUTDIR

OUTDIR/disk.img       34 MiB: p1 NTFS (16 MiB, 4 KiB clusters), p2 FAT16
                      (8 MiB, 1 KiB clusters), p3 exFAT (8 MiB, 4 KiB clusters)
OUTDIR/manifest.tsv   one file a line, tab-separated:
                      volume (ntfs|fat|exfat), record (MFT record number,
                      FAT first cluster, or - when only a scan can tell),
                      name, size, sha256 of the contents, note
OUTDIR/files/         the contents of every file and stream written, by name

NTFS (every file deleted at the end unless its note says live):
  photo.jpg      JPEG signature and random bytes, with the streams
                 Zone.Identifier (26 bytes, resident) and thumbnail (60,000
                 bytes, non-resident): rows photo.jpg:Zone.Identifier and
                 photo.jpg:thumbnail
  notes.txt      UTF-8 text, non-resident; small.txt resident text
  wide.txt       UTF-16 text; page.html and drawing.svg markup
  Packed\\log.txt compressed text (the folder is compressed)
  holes.bin      live, sparse
  Album\\        a deleted folder (note "dir")
  takerN.jpg     live, in the record first.jpg had (row "first.jpg", note
                 "reused"); taker0.jpg ... before it are live too
FAT16: scan.png (PNG signature and random bytes), letter.txt.
exFAT: whole.gif (deleted, contiguous), chain.txt (live, fragmented: A.bin,
B.bin and C.bin written, B.bin deleted, then chain.txt), A.bin, C.bin live.
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from fuse_mounts import unmount  # noqa: E402

TIMEOUT = 60
MIB = 1024 * 1024
NTFS_START, NTFS_SECTORS = 2048, 32768
FAT_START, FAT_SECTORS = 34816, 16384
EXFAT_START, EXFAT_SECTORS = 51200, 16384


def run(*args, **kw):
    return subprocess.run(args, check=True, timeout=TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def rnd(n, seed):
    return random.Random(seed).randbytes(n)


class Out:
    def __init__(self, outdir):
        self.files = os.path.join(outdir, "files")
        os.makedirs(self.files, exist_ok=True)
        self.rows = []

    def keep(self, volume, record, name, data, note=""):
        with open(os.path.join(self.files, name.replace("\\", "_").replace(":", "_")), "wb") as f:
            f.write(data)
        self.rows.append((volume, str(record), name, str(len(data)), hashlib.sha256(data).hexdigest(), note))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def build_ntfs(part, out):
    run("truncate", "-s", str(NTFS_SECTORS * 512), part)
    run("mkntfs", "-q", "-F", "-f", "-c", "4096", "-L", "preview", part)
    mnt = tempfile.mkdtemp(prefix="kd-preview-ntfs-")
    run("ntfs-3g", "-o", "compression,streams_interface=xattr", part, mnt)
    try:
        j = lambda *p: os.path.join(mnt, *p)
        # First the reuse: files are made until one takes the record that the
        # deleted first.jpg had (ntfs-3g does not hand it out again at once).
        first = b"\xFF\xD8\xFF\xE0" + rnd(300, 1) + b"\xFF\xD9"
        write(j("first.jpg"), first)
        reused = os.stat(j("first.jpg")).st_ino
        os.remove(j("first.jpg"))
        out.keep("ntfs", reused, "first.jpg", first, "reused")
        for i in range(64):
            taker = b"\xFF\xD8\xFF\xE1" + rnd(400, 100 + i) + b"\xFF\xD9"
            write(j("taker%d.jpg" % i), taker)
            if os.stat(j("taker%d.jpg" % i)).st_ino == reused:
                out.keep("ntfs", reused, "taker%d.jpg" % i, taker, "live")
                break
        else:
            raise RuntimeError("no new file took the record of first.jpg")

        deleted = []

        def put(name, data, note=""):
            write(j(*name.split("\\")), data)
            out.keep("ntfs", os.stat(j(*name.split("\\"))).st_ino, name, data, note)
            if note != "live":
                deleted.append(name)

        os.makedirs(j("Packed"))
        os.makedirs(j("Album"))
        run("setfattr", "-v", "0x00000800", "-n", "system.ntfs_attrib_be", j("Packed"))
        photo = b"\xFF\xD8\xFF\xE0\x00\x10JFIF\x00" + rnd(300000, 3) + b"\xFF\xD9"
        put("photo.jpg", photo)
        zone = b"[ZoneTransfer]\r\nZoneId=3\r\n"
        thumb = rnd(60000, 4)
        os.setxattr(j("photo.jpg"), "user.Zone.Identifier", zone)
        os.setxattr(j("photo.jpg"), "user.thumbnail", thumb)
        record = os.stat(j("photo.jpg")).st_ino
        out.keep("ntfs", record, "photo.jpg:Zone.Identifier", zone, "stream")
        out.keep("ntfs", record, "photo.jpg:thumbnail", thumb, "stream")
        notes = "".join("Line %d: naïve café, Grüße, 日本語 — ok\n" % i for i in range(150)).encode("utf-8")
        put("notes.txt", notes)
        put("small.txt", b"a short resident note\n")
        put("wide.txt", "UTF-16 text, not shown\n".encode("utf-16-le"))
        put("page.html", b"<html><body><script>alert(1)</script></body></html>\n")
        put("drawing.svg", b"<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>\n")
        put("Packed\\log.txt", b"".join(b"log line %06d: all is well\n" % i for i in range(8000)))
        with open(j("holes.bin"), "wb") as f:
            f.write(rnd(4096, 5))
            f.seek(MIB)
            f.write(rnd(4096, 6))
        holes = open(j("holes.bin"), "rb").read()
        out.keep("ntfs", os.stat(j("holes.bin")).st_ino, "holes.bin", holes, "live")
        out.keep("ntfs", os.stat(j("Album")).st_ino, "Album", b"", "dir")
        os.sync()
        for name in deleted:
            os.remove(j(*name.split("\\")))
        os.rmdir(j("Album"))
    finally:
        unmount(mnt, TIMEOUT)
        os.rmdir(mnt)


def first_cluster(img, name):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    text = run("mshowfat", "-i", img, "::/" + name, env=env).stdout.decode()
    # "::/scan.png <3-22>"
    return int(text.split("<", 1)[1].split("-", 1)[0].split(">", 1)[0])


def build_fat(part, out):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    run("truncate", "-s", str(FAT_SECTORS * 512), part)
    run("mkfs.fat", "-F", "16", "-s", "2", part)
    scan = b"\x89PNG\r\n\x1a\n" + rnd(20000, 7)
    letter = ("Dear reader,\n" + "this letter is plain text.\n" * 100).encode()
    work = tempfile.mkdtemp(prefix="kd-preview-fat-")
    try:
        for name, data in (("scan.png", scan), ("letter.txt", letter)):
            write(os.path.join(work, name), data)
            run("mcopy", "-i", part, os.path.join(work, name), "::/" + name, env=env)
            out.keep("fat", first_cluster(part, name), name, data)
        for name in ("scan.png", "letter.txt"):
            run("mdel", "-i", part, "::/" + name, env=env)
    finally:
        for f in os.listdir(work):
            os.remove(os.path.join(work, f))
        os.rmdir(work)


def build_exfat(part, out):
    run("truncate", "-s", str(EXFAT_SECTORS * 512), part)
    run("mkfs.exfat", "-c", "4096", part)
    loop = run("losetup", "-f", "--show", part).stdout.decode().strip()
    mnt = tempfile.mkdtemp(prefix="kd-preview-exfat-")
    mounted = False
    try:
        run("mount.exfat-fuse", loop, mnt)
        mounted = True
        j = lambda n: os.path.join(mnt, n)
        whole = b"GIF89a" + rnd(50000, 8)
        write(j("whole.gif"), whole)
        out.keep("exfat", "-", "whole.gif", whole)
        for n, seed in (("A.bin", 9), ("B.bin", 10), ("C.bin", 11)):
            data = rnd(5000, seed)
            write(j(n), data)
            if n != "B.bin":
                out.keep("exfat", "-", n, data, "live")
        os.sync()
        os.remove(j("B.bin"))
        chain = "".join("chain line %05d\n" % i for i in range(2000)).encode()
        write(j("chain.txt"), chain)
        out.keep("exfat", "-", "chain.txt", chain, "live")
        os.sync()
        os.remove(j("whole.gif"))
        os.sync()
    finally:
        if mounted:
            unmount(mnt, TIMEOUT)
        os.rmdir(mnt)
        subprocess.run(["losetup", "-d", loop], timeout=TIMEOUT)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    out = Out(outdir)
    disk = os.path.join(outdir, "disk.img")
    parts = {k: os.path.join(outdir, k + ".part") for k in ("ntfs", "fat", "exfat")}
    try:
        build_ntfs(parts["ntfs"], out)
        build_fat(parts["fat"], out)
        build_exfat(parts["exfat"], out)
        run("truncate", "-s", "34M", disk)
        table = "label: dos\nstart=%d,size=%d,type=7\nstart=%d,size=%d,type=6\nstart=%d,size=%d,type=7\n" % (
            NTFS_START, NTFS_SECTORS, FAT_START, FAT_SECTORS, EXFAT_START, EXFAT_SECTORS)
        run("sfdisk", "-q", disk, input=table.encode())
        for key, start in (("ntfs", NTFS_START), ("fat", FAT_START), ("exfat", EXFAT_START)):
            run("dd", "if=" + parts[key], "of=" + disk, "bs=512", "seek=%d" % start, "conv=notrunc", "status=none")
    finally:
        for p in parts.values():
            if os.path.exists(p):
                os.remove(p)
    with open(os.path.join(outdir, "manifest.tsv"), "w", encoding="utf-8") as f:
        for row in out.rows:
            f.write("\t".join(row) + "\n")


if __name__ == "__main__":
    main()
