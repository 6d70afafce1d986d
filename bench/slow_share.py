"""Serves a directory tree through FUSE with a fixed delay on every request,
as a network share would: bench/slow_share.py TREE MOUNTPOINT [MILLISECONDS].

Read-only; runs in the foreground until the mount point is unmounted.
"""
import errno
import os
import sys
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from fusepy import FUSE, FuseOSError, Operations  # noqa: E402

root, mountpoint = sys.argv[1], sys.argv[2]
delay = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.0005


class SlowShare(Operations):
    def _path(self, path):
        return os.path.join(root, path.lstrip("/"))

    def _wait(self):
        time.sleep(delay)

    def getattr(self, path, fh=None):
        self._wait()
        try:
            st = os.lstat(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        keys = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime",
                "st_ctime", "st_ino")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        self._wait()
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        self._wait()
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._path(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        self._wait()
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


FUSE(SlowShare(), mountpoint, foreground=True, ro=True, nothreads=False, allow_other=True,
     default_permissions=True)
