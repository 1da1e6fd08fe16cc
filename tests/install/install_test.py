#!/usr/bin/env python3
"""`cmake --install` of a built tree into a scratch prefix (and under DESTDIR): the three programs,
the server's six documentation pages, the desktop entry and the example client entry, whose paths
name the installed programs; the installed server and command line start.

usage: install_test.py BUILD_DIR"""
import json
import os
import subprocess
import sys
import tempfile

PAGES = ('mcp.md', 'registration.md', 'propagation.md', 'motion-4d.md', 'dvh.md', 'structure-algebra.md')
failures = []


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        failures.append(what)


def install(build, prefix, destdir=None):
    env = dict(os.environ)
    if destdir:
        env['DESTDIR'] = destdir
    r = subprocess.run(['cmake', '--install', build, '--prefix', prefix], env=env, capture_output=True, text=True)
    check(r.returncode == 0, f'cmake --install --prefix {prefix} exits 0 ({r.stderr.strip()[-300:]})')
    return (destdir or '') + prefix


def desktop_exec(path):
    with open(path, encoding='utf-8') as f:
        lines = f.read().splitlines()
    check(lines and lines[0] == '[Desktop Entry]', 'the desktop entry starts with its group')
    keys = dict(line.split('=', 1) for line in lines[1:] if '=' in line)
    for k in ('Type', 'Name', 'Exec'):
        check(k in keys, f'the desktop entry has {k}')
    return keys.get('Exec', '').split(' ')[0]


def main():
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix='qrv-install-') as tmp:
        for prefix, destdir in ((os.path.join(tmp, 'usr'), None), ('/opt/quorvia-test', os.path.join(tmp, 'stage'))):
            root = install(build, prefix, destdir)
            for prog in ('quorvia', 'qrv-mcp', 'qrv-dev'):
                p = os.path.join(root, 'bin', prog)
                check(os.path.isfile(p) and os.access(p, os.X_OK), f'{p} is installed and executable')
            docs = os.path.join(root, 'share', 'doc', 'quorvia')
            for page in PAGES:
                p = os.path.join(docs, 'mcp', page)
                check(os.path.isfile(p) and os.path.getsize(p) > 0, f'the page {page} is installed')
            viewer = desktop_exec(os.path.join(root, 'share', 'applications', 'quorvia.desktop'))
            check(viewer == os.path.join(prefix, 'bin', 'quorvia'), f'the desktop entry starts {viewer}')
            with open(os.path.join(docs, 'examples', 'mcp-client.json'), encoding='utf-8') as f:
                entry = json.load(f)
            server = entry.get('mcpServers', {}).get('quorvia', {})
            check(server.get('command') == os.path.join(prefix, 'bin', 'qrv-mcp') and server.get('args') == [],
                  f'the client entry starts the installed server ({server})')
        # The installed programs run: the server's configuration summary, the command line's usage.
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, 'cfg'), XDG_DATA_HOME=os.path.join(tmp, 'data'))
        mcp = subprocess.run([os.path.join(tmp, 'usr', 'bin', 'qrv-mcp'), '--check'], env=env, capture_output=True,
                             text=True, stdin=subprocess.DEVNULL)
        check(mcp.returncode == 0 and mcp.stderr.startswith('qrv-mcp '), f'the installed qrv-mcp --check runs ({mcp.stderr.strip()})')
        dev = subprocess.run([os.path.join(tmp, 'usr', 'bin', 'qrv-dev')], env=env, capture_output=True, text=True)
        check('usage: qrv-dev' in dev.stdout + dev.stderr, 'the installed qrv-dev prints its usage')
    if failures:
        print(f'{len(failures)} check(s) failed')
        sys.exit(1)


if __name__ == '__main__':
    main()
