#!/usr/bin/python3
"""The 4D motion run at 4, 8, 16 and 32 CPUs, against its phase registrations run as processes.

On the project's 10-phase 4D phantom (`qrv-dev gen-test-data --4d 10`), pinned with taskset to the
first N CPUs for N in 4, 8, 16 and 32 (those the machine has):
1. `qrv-dev motion DIR --targets TARGET` (the phases registered side by side in one process on the
   shared pool), wall time, once with one global rigid body per phase and once with the server's
   default local rigid fit (15 mm; each fit checked on a wider region, so two registrations per
   phase);
2. the peer in the same sitting: nine `qrv-dev register P00 P0k --method rigid` processes started
   together, one per phase, wall time until the last ends.
Medians of three runs each. Printed: both times, ours / peer, and each CPU count's motion run
against the one below it (target: 8 CPUs faster than 4, 16 and 32 no slower than the count below)
and against the run on 8 CPUs (target: at most 0.8 on 16 and 0.7 on 32), each target met or not.
With OTHER_BUILD_DIR (say a build of the code before a change) its motion runs join the same
sitting, in turn with ours, and each is printed beside ours. On a machine others share, the load
during the sitting decides much: run it when the machine is quiet.

usage: motion_cpus.py BUILD_DIR [RUNS [OTHER_BUILD_DIR]]"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from motion_side_by_side import wall  # noqa: E402  (the same pinned wall time)


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    dev = os.path.join(sys.argv[1], 'qrv-dev')
    runs = int(sys.argv[2]) if len(sys.argv) >= 3 else 3
    other = os.path.join(sys.argv[3], 'qrv-dev') if len(sys.argv) == 4 else None
    cpus = len(os.sched_getaffinity(0))
    counts = [n for n in (4, 8, 16, 32) if n <= cpus]
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, '4d')
        subprocess.run([dev, 'gen-test-data', '--4d', '10', folder], check=True, stdout=subprocess.DEVNULL)
        modes = {'global rigid': [[dev, 'motion', folder, '--targets', 'TARGET']],
                 'local rigid 15 mm': [[dev, 'motion', folder, '--targets', 'TARGET', '--local-rigid', '15']]}
        if other:
            for mode, command in list(modes.items()):
                modes[f'{mode}, other build'] = [[other] + command[0][1:]]
        phases = [[dev, 'register', os.path.join(folder, 'P00'), os.path.join(folder, f'P0{k}'), '--method',
                   'rigid'] for k in range(1, 10)]
        times = {mode: {} for mode in modes}
        for n in counts:
            # Ours and the peer alternate, so that a busy spell of the machine falls on both.
            ours = {mode: [] for mode in modes}
            peer = []
            for _ in range(runs):
                for mode, command in modes.items():
                    ours[mode].append(wall(command, n))
                peer.append(wall(phases, n))
            side = statistics.median(peer)
            print(f'{n:3d} CPUs: nine registrations as processes {side:.2f} s')
            for mode in modes:
                run = statistics.median(ours[mode])
                times[mode][n] = run
                print(f'          motion run, {mode}: {run:.2f} s, ours / peer {run / side:.2f}')
        for mode in modes:
            for a, b in zip(counts, counts[1:]):
                target = 'below 1' if b == 8 else 'at most 1'
                print(f'motion run, {mode}, on {b} CPUs / on {a} CPUs: {times[mode][b] / times[mode][a]:.2f} '
                      f'(target {target})')
            # More CPUs, less wall time: against the run on 8.
            for b, most in ((16, 0.8), (32, 0.7)):
                if 8 in times[mode] and b in times[mode]:
                    ratio = times[mode][b] / times[mode][8]
                    verdict = 'met' if ratio <= most else 'NOT met'
                    print(f'motion run, {mode}, on {b} CPUs / on 8 CPUs: {ratio:.2f} (target at most {most}: {verdict})')

if __name__ == '__main__':
    main()
