#!/usr/bin/env python3
"""Makes small NTFS images with the real tools (mkntfs, ntfs-3g), then
damaged copies of them.  Needs root (FUSE).  Usage: make_ntfs_fixtures.py OUTDIR

OUTDIR/base.img            the volume described below
OUTDIR/usa_broken.img      update sequences of deleted records broken
OUTDIR/mirror_zeroed.img   $MFTMirr zeroed
OUTDIR/mft_zeroed.img      $MFT's first records zeroed (only $MFTMirr is left)
OUTDIR/list_truncated.img  the attribute list of live_frag.bin cut in its last entry

The volume (4 KiB clusters, 1 KiB records):
  \\Users\\Ann\\notes.txt            live, resident
  \\Users\\Ann\\Docs\\report.bin       deleted, 100 KiB
  \\Users\\Ann\\frag.bin             deleted, sparse, 600 data runs: needs an attribute list
  \\Projects\\old\\                  deleted folder with plan.txt and data.bin (deleted)
  \\Packed\\ (compressed folder)     text.log (deleted, compressible), mixed.bin (deleted:
                                     a raw unit, a sparse unit, a compressed unit)
  \\Keep\\withstream.txt             live, with the alternate stream "secret"
  \\Keep\\live_frag.bin, \\Packed\\live_mixed.bin  live copies of frag.bin and mixed.bin
  \\reuse_b.txt                      live, in the record that reuse_a.txt had
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from fuse_mounts import unmount  # noqa: E402

TIMEOUT = 60


def run(*args):
    subprocess.run(args, check=True, timeout=TIMEOUT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def frag_bytes():
    # 600 data clusters, each followed by a hole: 1200 runs.
    rnd = random.Random(7)
    return [(i * 8192, bytes(rnd.getrandbits(8) for _ in range(64)) * 64) for i in range(600)]


def write_sparse(path, pieces, size):
    with open(path, "wb") as f:
        for off, data in pieces:
            f.seek(off)
            f.write(data)
        f.truncate(size)


def mixed_bytes():
    rnd = random.Random(11)
    raw = bytes(rnd.getrandbits(8) for _ in range(65536))          # incompressible: stored raw
    zeros = bytes(65536)                                           # all zeros: sparse unit
    text = (b"compressible line of text %d\n" * 1)                  # compressible unit
    comp = b"".join(text.replace(b"%d", str(i).encode()) for i in range(3000))[:65536]
    tail = b"tail of the mixed file\n" * 100
    return raw + zeros + comp + tail


def build_base(img):
    run("truncate", "-s", "32M", img)
    run("mkntfs", "-q", "-F", "-f", "-c", "4096", "-L", "fixture", img)
    mnt = tempfile.mkdtemp(prefix="kd-ntfs-mnt-")
    run("ntfs-3g", "-o", "compression,streams_interface=xattr", img, mnt)
    try:
        j = lambda *p: os.path.join(mnt, *p)
        # Reuse first: reuse_b takes the record reuse_a had.
        write(j("reuse_a.txt"), b"first owner of the record\n")
        os.remove(j("reuse_a.txt"))
        write(j("reuse_b.txt"), b"second owner\n")

        os.makedirs(j("Users", "Ann", "Docs"))
        os.makedirs(j("Projects", "old"))
        os.makedirs(j("Packed"))
        os.makedirs(j("Keep"))
        write(j("Users", "Ann", "notes.txt"), b"short notes\n")
        write(j("Users", "Ann", "Docs", "report.bin"), bytes(random.Random(3).getrandbits(8) for _ in range(102400)))
        write_sparse(j("Users", "Ann", "frag.bin"), frag_bytes(), 600 * 8192)
        write_sparse(j("Keep", "live_frag.bin"), frag_bytes(), 600 * 8192)
        write(j("Projects", "old", "plan.txt"), b"the old plan\n" * 10)
        write(j("Projects", "old", "data.bin"), bytes(random.Random(5).getrandbits(8) for _ in range(50000)))
        run("setfattr", "-v", "0x00000800", "-n", "system.ntfs_attrib_be", j("Packed"))
        write(j("Packed", "text.log"), b"".join(b"log line %06d: all is well\n" % i for i in range(8000)))
        write(j("Packed", "mixed.bin"), mixed_bytes())
        write(j("Packed", "live_mixed.bin"), mixed_bytes())
        write(j("Keep", "withstream.txt"), b"visible contents\n")
        run("setfattr", "-n", "user.secret", "-v", "hidden data in a stream", j("Keep", "withstream.txt"))
        os.sync()

        os.remove(j("Users", "Ann", "Docs", "report.bin"))
        os.remove(j("Users", "Ann", "frag.bin"))
        os.remove(j("Projects", "old", "plan.txt"))
        os.remove(j("Projects", "old", "data.bin"))
        os.rmdir(j("Projects", "old"))
        os.remove(j("Packed", "text.log"))
        os.remove(j("Packed", "mixed.bin"))
    finally:
        unmount(mnt, TIMEOUT)
        os.rmdir(mnt)


class Volume:
    def __init__(self, data):
        self.data = data
        bps = struct.unpack_from("<H", data, 11)[0]
        self.cluster = bps * data[13]
        self.mft = struct.unpack_from("<Q", data, 0x30)[0] * self.cluster
        self.mirror = struct.unpack_from("<Q", data, 0x38)[0] * self.cluster
        self.record = 1024

    def record_offset(self, n):
        return self.mft + n * self.record  # the fixture's MFT is one run

    def records(self):
        n = 0
        while True:
            off = self.record_offset(n)
            if off + self.record > len(self.data) or n > 4096:
                return
            yield n, off
            n += 1

    def attributes(self, off):
        """(type, attribute offset, length) of the record at off, fix-ups ignored."""
        p = off + struct.unpack_from("<H", self.data, off + 0x14)[0]
        while True:
            t, length = struct.unpack_from("<II", self.data, p)
            if t == 0xFFFFFFFF or length == 0:
                return
            yield t, p, length
            p += length

    def name_of(self, off):
        if self.data[off:off + 4] != b"FILE":
            return None
        for t, p, _ in self.attributes(off):
            if t == 0x30:
                voff = p + struct.unpack_from("<H", self.data, p + 20)[0]
                n = self.data[voff + 64]
                return self.data[voff + 66:voff + 66 + 2 * n].decode("utf-16-le", "replace")
        return None

    def find(self, name):
        """The base record whose file name (possibly in an extension record) is name."""
        for n, off in self.records():
            if self.name_of(off) == name:
                base = struct.unpack_from("<Q", self.data, off + 0x20)[0] & 0xFFFFFFFFFFFF
                if base:
                    return base, self.record_offset(base)
                return n, off
        raise KeyError(name)


def damaged_copies(out, base):
    data = bytearray(open(base, "rb").read())
    v = Volume(data)

    # Broken update sequences: the check bytes of the second stride of two
    # deleted records no longer match.
    usa = bytearray(data)
    vu = Volume(usa)
    for name in ("report.bin", "plan.txt"):
        _, off = vu.find(name)
        usa[off + 1022] ^= 0xFF
    write(os.path.join(out, "usa_broken.img"), usa)

    mirror = bytearray(data)
    mirror[v.mirror:v.mirror + 4 * v.record] = bytes(4 * v.record)
    write(os.path.join(out, "mirror_zeroed.img"), mirror)

    mft = bytearray(data)
    mft[v.mft:v.mft + 4 * v.record] = bytes(4 * v.record)
    write(os.path.join(out, "mft_zeroed.img"), mft)

    # Truncated attribute list: the list of live_frag.bin (non-resident) is
    # cut 10 bytes into its last entry.
    lst = bytearray(data)
    vl = Volume(lst)
    _, off = vl.find("live_frag.bin")
    for t, p, _ in vl.attributes(off):
        if t == 0x20:
            if lst[p + 8] == 0:
                vlen = struct.unpack_from("<I", lst, p + 16)[0]
                struct.pack_into("<I", lst, p + 16, vlen - 10)
            else:
                size = struct.unpack_from("<Q", lst, p + 48)[0]
                struct.pack_into("<QQ", lst, p + 48, size - 10, size - 10)
            break
    else:
        raise RuntimeError("live_frag.bin has no attribute list")
    write(os.path.join(out, "list_truncated.img"), lst)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    base = os.path.join(out, "base.img")
    build_base(base)
    damaged_copies(out, base)


if __name__ == "__main__":
    main()
