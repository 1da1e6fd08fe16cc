#!/usr/bin/env python3
"""The real window's scripts with wrong arguments, on a real display under Xvfb with Mesa: every
command of the window's own table (`qrv-ui --commands`) run on the phantom with words it cannot
read (a name that is not there, a number out of range, a negative index, a letter past D), and
again after every name was made long (as `long-names` then `dvh open A LEFT`). Each run ends by
itself with exit status 0, or 2 and an error line ("qrv-ui: …"), never with a signal; every command
of the table is run. The two spellings of a wait read the same.

usage: script_errors_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, exit_with_checks, Session, tool  # noqa: E402

# Commands that wait for what wrong words never bring (a file, the slice propagation's network):
# their refusal comes only when their wait runs out.
WAITING = ('wait-file', 'prompt-wait')
AT_ONCE = 4  # runs at a time


def run_all(ui, cases, env, cwd):
    """Runs each (command, script lines) case; (command, script, exit status, last stderr line)."""
    out = []
    for i in range(0, len(cases), AT_ONCE):
        procs = []
        for k, (command, lines) in enumerate(cases[i:i + AT_ONCE]):
            path = os.path.join(cwd, f'case{i + k}.txt')
            with open(path, 'w', encoding='utf-8') as f:
                f.write('\n'.join(lines) + '\n')
            procs.append((command, lines, subprocess.Popen([ui, '--display', path], env=env, cwd=cwd,
                                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                           text=True)))
        for command, lines, p in procs:
            try:
                _, err = p.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
            last = [ln for ln in err.splitlines() if ln.strip()]
            out.append((command, lines, p.returncode, last[-1] if last else ''))
    return out


def main():
    with Session('script-errors') as s:
        a, tmp, env = s.args, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        r = subprocess.run([a.ui, '--commands'], env=env, capture_output=True, text=True)
        check(r.returncode == 0, f'the window lists its commands ({r.stderr.strip()[-200:]})')
        commands = [c for c in json.loads(r.stdout or '{}').get('window', []) if c not in WAITING]
        check(len(commands) > 50, f'the window knows its commands ({len(commands)})')
        work = os.path.join(tmp, 'work')
        os.makedirs(work)
        cases = []
        for c in commands:
            cases.append((c, [f'start {phantom}', 'settle', f'{c} ZZ -1 99999999999999999999 E LEFT', 'quit']))
            cases.append((c, [f'start {phantom}', 'settle', 'long-names', f'{c} open A LEFT 1e400 -7', 'quit']))
        for sp in ('dvh-wait', 'dvh wait', 'reg-wait', 'reg wait'):
            cases.append(('wait', [f'start {phantom}', 'settle', sp, 'quit']))
        for command, lines, status, last in run_all(a.ui, cases, env, work):
            where = repr(lines[-2])
            if command == 'wait':
                check(status == 0, f'{where} is a wait the window reads ({status}: {last})')
                continue
            check(status in (0, 2), f'{where}: the run ends by itself, 0 or 2 ({status}: {last})')
            if status != 0:
                check(last.startswith('qrv-ui: '), f'{where}: an error line ({last!r})')
    exit_with_checks()


if __name__ == '__main__':
    main()
