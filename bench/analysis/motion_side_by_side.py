#!/usr/bin/python3
"""The 4D motion run against its phase registrations run side by side as processes.

On the project's 10-phase 4D phantom (`qrv-dev gen-test-data --4d 10`):
1. `qrv-dev motion DIR --targets TARGET` with its defaults (the local rigid fit of the target on
   every phase, the phases registered side by side in one process), wall time.
2. The peer: nine `qrv-dev register P00 P0k --method rigid` processes started together, one per
   phase, wall time until the last ends (each process loads its pair and registers it on its own).
Each is run three times on all CPUs and three times on the first half of them (taskset); the
medians are printed. Targets: the motion run at most 2x the nine processes, and no slower on all
CPUs than on half of them.

usage: motion_side_by_side.py BUILD_DIR"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def wall(commands, cpus):
    pin = ['taskset', '-c', f'0-{cpus - 1}']
    t0 = time.monotonic()
    procs = [subprocess.Popen(pin + c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in commands]
    for p, c in zip(procs, commands):
        _, err = p.communicate()
        if p.returncode != 0:
            sys.exit(f'{" ".join(c)} failed ({p.returncode}): {err.decode(errors="replace")}')
    return time.monotonic() - t0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    dev = os.path.join(sys.argv[1], 'qrv-dev')
    cpus = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, '4d')
        subprocess.run([dev, 'gen-test-data', '--4d', '10', folder], check=True, stdout=subprocess.DEVNULL)
        motion = [[dev, 'motion', folder, '--targets', 'TARGET']]
        phases = [[dev, 'register', os.path.join(folder, 'P00'), os.path.join(folder, f'P0{k}'), '--method',
                   'rigid'] for k in range(1, 10)]
        rows = {}
        for n in sorted({cpus, max(cpus // 2, 1)}, reverse=True):
            run = statistics.median(wall(motion, n) for _ in range(3))
            side = statistics.median(wall(phases, n) for _ in range(3))
            rows[n] = (run, side)
            print(f'{n:3d} CPUs: motion run {run:.2f} s, nine registrations as processes {side:.2f} s, '
                  f'ratio {run / side:.2f} (target <= 2)')
        if len(rows) == 2:
            (a, (ra, _)), (b, (rb, _)) = sorted(rows.items(), reverse=True)
            print(f'motion run on {a} CPUs / on {b} CPUs: {ra / rb:.2f} (target <= 1)')


if __name__ == '__main__':
    main()
