"""Unmounting what a fixture script mounted with a FUSE driver (ntfs-3g,
exfat-fuse).  Right after the last file on it was closed, such a mount can
still answer "target is busy" for a moment (the close reaches the daemon
after the call returned), so the unmount is tried again briefly."""
import subprocess
import time


def unmount(mnt, timeout=60):
    for _ in range(50):
        if subprocess.run(["umount", mnt], timeout=timeout, stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    subprocess.run(["umount", mnt], check=True, timeout=timeout)
