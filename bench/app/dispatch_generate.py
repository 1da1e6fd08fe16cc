#!/usr/bin/python3
"""From the generator window's "⚙ Generate" to the frame that shows the phantom in workspace A,
in the headless harness (qrv-ui), against its peer in the same run: `qrv-dev gen-test-data DIR`
followed by `qrv-dev load DIR` (both process starts included). Median of five of each; the target
is harness time <= peer + 250 ms.

usage: dispatch_generate.py BUILD_DIR     (BUILD_DIR holds qrv-ui and qrv-dev)"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def harness_ms(ui, work, i):
    out = os.path.join(work, f'ui{i}')
    script = os.path.join(work, f'gen{i}.ui')
    with open(script, 'w') as f:
        f.write(f"""start
open generator
frame 2
gen-folder {out}
clock
click generator/⚙ Generate
wait-jobs
settle
clock
print
""")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, 'cfg'), XDG_DATA_HOME=os.path.join(work, 'data'))
    r = subprocess.run([ui, script], capture_output=True, text=True, env=env, timeout=600)
    if r.returncode != 0:
        sys.exit(f'qrv-ui failed: {r.stderr}')
    lines = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    clocks = [x['clock_ms'] for x in lines if 'clock_ms' in x]
    state = lines[-1]
    if not state['workspaces'][0]['has_volume']:
        sys.exit('the phantom is not shown in A')
    return clocks[1] - clocks[0]


def peer_ms(dev, work, i):
    out = os.path.join(work, f'dev{i}')
    t0 = time.perf_counter()
    for args in (['gen-test-data', out], ['load', out]):
        r = subprocess.run([dev] + args, capture_output=True, text=True, timeout=600)
        if r.returncode != 0 or not r.stdout.strip():
            sys.exit(f'qrv-dev {args[0]} failed: {r.stderr}')
    return (time.perf_counter() - t0) * 1000.0


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build/release'
    ui, dev = os.path.join(build, 'qrv-ui'), os.path.join(build, 'qrv-dev')
    with tempfile.TemporaryDirectory() as work:
        h, p = [], []
        for i in range(5):
            h.append(harness_ms(ui, work, i))
            p.append(peer_ms(dev, work, i))
        hm, pm = statistics.median(h), statistics.median(p)
        print(f'Generate -> phantom shown in A (harness): {hm:.1f} ms')
        print(f'qrv-dev gen-test-data + qrv-dev load (peer, same run): {pm:.1f} ms')
        print(f'difference: {hm - pm:+.1f} ms (target <= +250)')


if __name__ == '__main__':
    main()
