"""What reached the screen and what it cost: a probe that reads a rectangle of a window from the X
server, over and over, and keeps the times its picture changed; and a process's CPU time."""
import hashlib
import os
import threading
import time

from Xlib import X, display


def cpu_seconds(pid):
    """The CPU time of every thread of process pid so far (/proc/PID/stat), in seconds."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class Probe:
    """Reads the rectangle rect = (x0, y0, x1, y1) of window wid (window pixels), on a connection and
    thread of its own, as fast as the server answers, and keeps the times at which its picture
    changed (the first read is the picture it starts from, not a change)."""

    def __init__(self, disp, wid, rect):
        self.d = display.Display(disp)
        self.w = self.d.create_resource_object('window', wid)
        x0, y0, x1, y1 = (int(v) for v in rect)
        self.rect = (x0, y0, max(8, x1 - x0), max(8, y1 - y0))
        self.changes, self.reads, self.errors = [], 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = None
        while not self._stop.is_set():
            try:
                data = self.w.get_image(*self.rect, X.ZPixmap, 0xffffffff).data
            except Exception:
                self.errors += 1
                continue
            self.reads += 1
            h = hashlib.blake2b(data, digest_size=16).digest()
            if last is not None and h != last:
                self.changes.append(time.monotonic())
            last = h

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        self.d.close()

    def between(self, t0, t1):
        """The changes seen from t0 up to t1 (monotonic clock)."""
        return sum(1 for t in self.changes if t0 <= t < t1)
