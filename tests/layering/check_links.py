#!/usr/bin/env python3
"""Checks the symbols each object of the build uses against the layer table.

The include check sees what a file names; this one sees what its object calls. Every object built
from src/ (found under the build's CMakeFiles/*.dir/src/) belongs to the layer of its source, or to
the sub-layer of the deepest folder above it that has a line (as the include check places files).
A symbol that an object leaves undefined and another object of the build defines (strongly: text,
data or read-only data, not a weak or inline copy) is a use of the defining object's layer; the use
must go down the table: to the object's own layer or sub-layer, or to one it reaches through the
lines of the table. A use that runs up or sideways is reported with both objects and the symbol.

--known FILE lists uses that run up the table today, one "from-source -> defining-source symbol"
a line: they are printed as known and pass, while any use not listed fails, and a listed use that
no longer happens is reported so that the list only shrinks (--write-known writes the list anew).

--self-test compiles one object that calls a function of a high layer, places it in a low layer
and in a low sub-layer of the viewer, and checks that the check fails naming it: a check that
cannot fail checks nothing.

--free-of-viewer TARGET… asks ninja for every command that builds each target and fails when one
compiles or links a unit of the viewer (src/app) or Dear ImGui.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import closure, read_table, sub_layer_of  # noqa: E402

STRONG = set('TDRB')


def objects(build):
    """Source path below src/ -> object file, one object per source (the first target's)."""
    found = {}
    top = os.path.join(build, 'CMakeFiles')
    if not os.path.isdir(top):
        return found
    for target in sorted(os.listdir(top)):
        if not target.endswith('.dir'):
            continue
        src = os.path.join(top, target, 'src')
        for root, dirs, names in os.walk(src):
            dirs.sort()
            for name in sorted(names):
                if name.endswith('.o'):
                    rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, '/')[:-2]
                    found.setdefault(rel, os.path.join(root, name))
    return found


def symbols(path):
    """(strongly defined, undefined) symbol names of one object."""
    out = subprocess.run(['nm', '-P', path], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == 'U':
            undefined.add(name)
        elif kind.upper() in STRONG:
            defined.add(name)
    return defined, undefined


def place(rel, uses, subs):
    """The layer or sub-layer of a source below src/, or None outside the table."""
    layer = rel.split('/')[0]
    if layer not in uses:
        return None
    sub = sub_layer_of(rel, subs)
    return sub or layer


def allowed(frm, to, reach, sub_reach):
    if frm == to:
        return True
    lf, lt = frm.split('/')[0], to.split('/')[0]
    if lf != lt:
        return lt in reach.get(lf, set())
    if '/' not in frm or '/' not in to:
        return True  # a split layer's files all sit in sub-layers; nothing else to order
    return to in sub_reach.get(frm, set())


def demangle(names):
    if not names:
        return {}
    proc = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True)
    out = proc.stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def upward_uses(objs, uses, subs):
    """[(from source, defining source, symbol)] of every use that does not go down the table."""
    reach, sub_reach = closure(uses), closure(subs)
    placed = {rel: place(rel, uses, subs) for rel in objs}
    placed = {rel: p for rel, p in placed.items() if p}
    with ThreadPoolExecutor(max_workers=6) as pool:
        table = dict(zip(placed, pool.map(lambda rel: symbols(objs[rel]), placed)))
    owner = {}
    for rel, (defined, _) in table.items():
        for s in defined:
            owner.setdefault(s, rel)
    found = []
    for rel, (_, undefined) in sorted(table.items()):
        for s in sorted(undefined):
            there = owner.get(s)
            if there and not allowed(placed[rel], placed[there], reach, sub_reach):
                found.append((rel, there, s))
    return found


def key(use):
    return f'{use[0]} -> {use[1]} {use[2]}'


def run_check(args, objs):
    uses, subs = read_table(args.table)
    if not objs:
        print(f'no objects of src/ under {args.build}/CMakeFiles: build first')
        return 1
    found = upward_uses(objs, uses, subs)
    names = demangle(sorted({u[2] for u in found}))
    known = set()
    if args.known and os.path.exists(args.known) and not args.write_known:
        with open(args.known, encoding='utf-8') as f:
            known = {line.strip() for line in f if line.strip() and not line.startswith('#')}
    if args.write_known:
        with open(args.write_known, 'w', encoding='utf-8') as f:
            f.write('# Uses that run up the layer table today (tests/layering/check_links.py --write-known).\n'
                    '# Each one mended leaves this list; a new one fails the check.\n')
            for u in found:
                f.write(key(u) + '\n')
    new = [u for u in found if key(u) not in known]
    gone = sorted(known - {key(u) for u in found})
    placed = {rel: place(rel, uses, subs) for rel in objs}
    for u in found:
        tag = 'known' if key(u) in known else 'UPWARD'
        print(f'{tag}: src/{u[0]} ({placed[u[0]]}) uses {names.get(u[2], u[2])} '
              f'of src/{u[1]} ({placed[u[1]]})')
    for g in gone:
        print(f'no longer used (take it off {args.known}): {g}')
    print(f'{len(objs)} objects checked against {len(uses)} layers and {len(subs)} sub-layers: '
          f'{len(new)} new upward use(s), {len(found) - len(new)} known, {len(gone)} stale list line(s)')
    return 1 if new or gone else 0


def high_symbol(objs, uses, subs):
    """A function strongly defined in the highest library layer that has objects, with its source."""
    reach = closure(uses)
    for layer in sorted(uses, key=lambda l: -len(reach[l])):
        if layer in ('app', 'main', 'bin', 'mcp'):
            continue
        for rel in sorted(objs):
            if rel.split('/')[0] != layer:
                continue
            out = subprocess.run(['nm', '-P', '--defined-only', objs[rel]], capture_output=True, text=True).stdout
            for line in out.splitlines():
                parts = line.split()
                if len(parts) >= 2 and parts[1] == 'T' and parts[0].startswith('_ZN3qrv'):
                    return parts[0], rel
    return None, None


def self_test(args, objs):
    uses, subs = read_table(args.table)
    symbol, there = high_symbol(objs, uses, subs)
    if not symbol:
        print('self-test: no object of a library layer defines a function to call: build first')
        return 1
    low_sub = None
    if subs:
        order = sorted(subs, key=lambda s: len(closure(subs)[s]))
        low_sub = order[0]
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        unit = os.path.join(tmp, 'planted.cpp')
        with open(unit, 'w', encoding='utf-8') as f:
            f.write(f'extern "C" void planted_target() __asm__("{symbol}");\n'
                    'void planted_upward_call() { planted_target(); }\n')
        obj = os.path.join(tmp, 'planted.o')
        subprocess.run([os.environ.get('CXX', 'c++'), '-c', unit, '-o', obj], check=True)
        for where in ['base/planted_upward_call'] + ([f'{low_sub}/planted_upward_call'] if low_sub else []):
            if where.startswith('app/'):
                # A viewer unit calling its frame: the symbol of the highest sub-layer instead.
                high = sorted(subs, key=lambda s: -len(closure(subs)[s]))[0]
                cands = [rel for rel in sorted(objs) if place(rel, uses, subs) == high]
                sym = None
                for rel in cands:
                    out = subprocess.run(['nm', '-P', '--defined-only', objs[rel]], capture_output=True,
                                         text=True).stdout
                    sym = next((l.split()[0] for l in out.splitlines()
                                if len(l.split()) >= 2 and l.split()[1] == 'T' and l.startswith('_ZN3qrv')), None)
                    if sym:
                        break
                if not sym:
                    print(f'self-test: no function of {high} to call')
                    return 1
                with open(unit, 'w', encoding='utf-8') as f:
                    f.write(f'extern "C" void planted_target() __asm__("{sym}");\n'
                            'void planted_upward_call() { planted_target(); }\n')
                subprocess.run([os.environ.get('CXX', 'c++'), '-c', unit, '-o', obj], check=True)
            planted = dict(objs)
            planted[where] = obj
            uses_, subs_ = read_table(args.table)
            found = upward_uses(planted, uses_, subs_)
            hit = [u for u in found if u[0] == where]
            if not hit:
                print(f'self-test: the planted upward call from src/{where} was not reported')
                ok = False
            else:
                print(f'self-test: the planted call from src/{where} to src/{hit[0][1]} was reported')
    return 0 if ok else 1


def free_of_viewer(args):
    bad = False
    for target in args.free_of_viewer:
        proc = subprocess.run(['ninja', '-C', args.build, '-t', 'commands', target], capture_output=True, text=True)
        if proc.returncode != 0:
            print(f'{target}: ninja knows no such target ({proc.stderr.strip()})')
            bad = True
            continue
        hits = [line for line in proc.stdout.splitlines()
                if re.search(r'/src/app/|libqrv_app\.a|imgui', line)]
        if hits:
            bad = True
            print(f'{target}: {len(hits)} command(s) of its build compile or link the viewer, the first:')
            print('  ' + hits[0][:400])
        else:
            print(f'{target}: built and linked without the viewer and Dear ImGui')
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--table', required=True)
    ap.add_argument('--build', required=True)
    ap.add_argument('--known', help='the list of upward uses that pass for now')
    ap.add_argument('--write-known', help='write the upward uses found to this file')
    ap.add_argument('--self-test', action='store_true')
    ap.add_argument('--free-of-viewer', nargs='+', metavar='TARGET')
    args = ap.parse_args()
    if args.free_of_viewer:
        return free_of_viewer(args)
    if not shutil.which('nm'):
        print('nm is missing: the link check cannot run')
        return 1
    objs = objects(args.build)
    if args.self_test:
        return self_test(args, objs)
    return run_check(args, objs)


if __name__ == '__main__':
    sys.exit(main())
