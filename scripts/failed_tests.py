#!/usr/bin/env python3
"""Names the tests that failed in a build tree's last ctest run, each with the last lines of its
output, from ctest's own records (Testing/Temporary/LastTestsFailed.log and LastTest.log)."""
import os
import sys

TAIL = 12
MARKS = ('FAIL', 'Failure', 'Expected', 'Which is', 'Value of', 'SUMMARY', 'ERROR', 'Error', 'Timeout', 'timed out')
NODE_BLOCK = 40  # lines kept of each failure that node's test runner reports

def node_failures(out):
    """node --test's own account of each failed test: from its "not ok" line through the
    failure's location, message, expected and actual values, up to the stack."""
    kept = []
    for i, line in enumerate(out):
        if not line.lstrip().startswith('not ok '):
            continue
        block = [line]
        for nxt in out[i + 1:i + NODE_BLOCK]:
            if nxt.strip().startswith('stack:') or nxt.lstrip().startswith(('ok ', 'not ok ')):
                break
            block.append(nxt)
        kept.extend(block)
    return kept

def main():
    tree, what = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ''
    tmp = os.path.join(tree, 'Testing', 'Temporary')
    try:
        with open(os.path.join(tmp, 'LastTestsFailed.log'), errors='replace') as f:
            names = [line.strip().split(':', 1)[-1] for line in f if line.strip()]
    except OSError:
        names = []
    print(f'in {tree} ({what}): {len(names)} failed' + (': ' + ', '.join(names) if names else ' (ctest itself)'))
    try:
        with open(os.path.join(tmp, 'LastTest.log'), errors='replace') as f:
            log = f.read().split('\n')
    except OSError:
        return
    for name in names[:8]:
        # A test's record runs from its "Testing: NAME" line to the next "Testing:" line.
        start = next((i for i, l in enumerate(log) if l.endswith(f' Testing: {name}')), None)
        if start is None:
            continue
        end = next((i for i in range(start + 1, len(log)) if ' Testing: ' in log[i]), len(log))
        body = [l for l in log[start:end] if l.strip() and not l.startswith('---')]
        out_end = next((i for i, l in enumerate(body) if l.startswith('<end of output>')), len(body))
        out = body[:out_end]
        # The lines that say what went wrong (a check, an assertion, a sanitizer's summary; for
        # node's test runner, its own failure blocks), then the last lines.
        node = node_failures(out)
        marks = [l for l in out if any(k in l for k in MARKS)][:TAIL] if not node else node
        print(f'--- {name}')
        for line in marks + ['...'] + out[max(0, len(out) - TAIL // 2):]:
            print('    ' + line[:200])

if __name__ == '__main__':
    main()
