#!/usr/bin/env python3
"""Serves one image file read-only as MOUNT/disk.img through FUSE and fails,
with EIO, every read that touches one of the given byte ranges, the way a disk
with unreadable sectors answers.  Put a read-only loop device over disk.img
to get a block device with bad sectors.

    faulty_fuse.py IMAGE MOUNT OFFSET:LENGTH [OFFSET:LENGTH ...]

Runs in the foreground until MOUNT is unmounted.  The file has no page cache
(direct_io), so each read reaches this process with the caller's own offset
and size; a read that fails is logged to standard error as "EIO OFFSET SIZE".
"""
import errno
import os
import stat
import sys

from fusepy import FUSE, FuseOSError, Operations

NAME = "/disk.img"


class FaultyImage(Operations):
    def __init__(self, image, bad):
        self.fd = os.open(image, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = bad

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o555, st_nlink=2)
        if path == NAME:
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=self.size)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", NAME[1:]]

    def open(self, path, flags):
        if path != NAME:
            raise FuseOSError(errno.ENOENT)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return 0

    def read(self, path, size, offset, fh):
        end = offset + size
        for start, length in self.bad:
            if offset < start + length and start < end:
                sys.stderr.write("EIO %d %d\n" % (offset, size))
                sys.stderr.flush()
                raise FuseOSError(errno.EIO)
        return os.pread(self.fd, size, offset)


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    bad = []
    for arg in sys.argv[3:]:
        start, length = arg.split(":")
        bad.append((int(start), int(length)))
    FUSE(FaultyImage(sys.argv[1], bad), sys.argv[2], foreground=True, ro=True,
         direct_io=True, fsname="faulty_fuse")
    return 0


if __name__ == "__main__":
    sys.exit(main())
