#!/usr/bin/env python3
"""Serves one image file read-only as MOUNT/disk.img through FUSE and fails,
with EIO, every read that touches one of the given byte ranges, the way a disk
with unreadable sectors answers.  Put a read-only loop device over disk.img
to get a block device with bad sectors.

    faulty_fuse.py IMAGE MOUNT [OFFSET:LENGTH ...]

Runs in the foreground until MOUNT is unmounted.  The file has no page cache
(direct_io), so each read reaches this process with the caller's own offset
and size; a read that fails is logged to standard error as "EIO OFFSET SIZE".

MOUNT/control holds reads back, so that a test can act while a reader is in
the middle of its work instead of counting on a slow read rate:

    "hold OFFSET LENGTH"  written: from now on a read of disk.img that touches
                          that range waits (logged as "HOLD OFFSET SIZE")
    "release"             written: the waiting reads go on, none waits again
    read                  "held N": N reads wait now

The file system is mounted read-write for the control file alone: disk.img
refuses to be opened for writing.
"""
import errno
import os
import stat
import sys
import threading

# Debian's libfuse2 by its name: fusepy would look for it with ldconfig
# otherwise, a tenth of a second of every start.
os.environ.setdefault("FUSE_LIBRARY_PATH", "libfuse.so.2")
from fusepy import FUSE, FuseOSError, Operations  # noqa: E402

NAME = "/disk.img"
CONTROL = "/control"


class FaultyImage(Operations):
    def __init__(self, image, bad):
        self.fd = os.open(image, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = bad
        self.changed = threading.Condition()
        self.hold = None  # (offset, length) while reads there wait
        self.held = 0

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o555, st_nlink=2)
        if path == NAME:
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=self.size)
        if path == CONTROL:
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=0)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", NAME[1:], CONTROL[1:]]

    def open(self, path, flags):
        if path == CONTROL:
            return 0
        if path != NAME:
            raise FuseOSError(errno.ENOENT)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return 0

    def truncate(self, path, length, fh=None):
        if path != CONTROL:
            raise FuseOSError(errno.EROFS)

    def write(self, path, data, offset, fh):
        if path != CONTROL:
            raise FuseOSError(errno.EROFS)
        words = data.decode("ascii", "replace").split()
        with self.changed:
            if len(words) == 3 and words[0] == "hold":
                self.hold = (int(words[1]), int(words[2]))
            elif words == ["release"]:
                self.hold = None
            else:
                raise FuseOSError(errno.EINVAL)
            self.changed.notify_all()
        return len(data)

    def touches_hold(self, offset, end):
        return self.hold is not None and offset < self.hold[0] + self.hold[1] and self.hold[0] < end

    def read(self, path, size, offset, fh):
        if path == CONTROL:
            with self.changed:
                text = "held %d\n" % self.held
            return text.encode("ascii")[offset:offset + size]
        end = offset + size
        for start, length in self.bad:
            if offset < start + length and start < end:
                sys.stderr.write("EIO %d %d\n" % (offset, size))
                sys.stderr.flush()
                raise FuseOSError(errno.EIO)
        with self.changed:
            if self.touches_hold(offset, end):
                sys.stderr.write("HOLD %d %d\n" % (offset, size))
                sys.stderr.flush()
                self.held += 1
                while self.touches_hold(offset, end):
                    self.changed.wait()
                self.held -= 1
        return os.pread(self.fd, size, offset)


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    bad = []
    for arg in sys.argv[3:]:
        start, length = arg.split(":")
        bad.append((int(start), int(length)))
    FUSE(FaultyImage(sys.argv[1], bad), sys.argv[2], foreground=True,
         direct_io=True, fsname="faulty_fuse")
    return 0


if __name__ == "__main__":
    sys.exit(main())
