#!/usr/bin/python3
"""A read-only FUSE file system holding one file, a copy-free view of IMAGE,
whose reads fail with EIO wherever they touch one of the given byte ranges:
a disk with unreadable sectors, for tests (under a read-only loop device).
Runs in the foreground until unmounted.  Needs Debian's python3-fusepy.

Usage: faulty_file_fuse.py IMAGE MOUNTPOINT START:END [START:END ...]
The file appears as MOUNTPOINT/disk.img."""
import errno
import os
import stat
import sys

from fusepy import FUSE, FuseOSError, Operations


class FaultyFile(Operations):
    def __init__(self, image, bad):
        self.image = image
        self.size = os.path.getsize(image)
        self.bad = bad
        self.fd = os.open(image, os.O_RDONLY)

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o555, "st_nlink": 2}
        if path == "/disk.img":
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": self.size}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk.img"]

    def open(self, path, flags):
        if path != "/disk.img":
            raise FuseOSError(errno.ENOENT)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return 0

    def read(self, path, size, offset, fh):
        end = offset + size
        for start, stop in self.bad:
            if offset < stop and start < end:
                raise FuseOSError(errno.EIO)
        return os.pread(self.fd, size, offset)


def main():
    image, mountpoint = sys.argv[1], sys.argv[2]
    bad = [tuple(int(x) for x in r.split(":")) for r in sys.argv[3:]]
    FUSE(FaultyFile(image, bad), mountpoint, foreground=True, ro=True, nothreads=True, allow_other=True)


if __name__ == "__main__":
    main()
