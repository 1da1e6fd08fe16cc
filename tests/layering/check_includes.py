#!/usr/bin/env python3
"""Checks every `#include "…"` of src/ against the layer table the build writes.

Each folder of src/ is a layer; the table (one line per layer, "name: used used …") names every
layer it uses, as a module declares its dependencies. A file may include headers of its own folder
and of the layers its folder names; a layer it does not name (an include going up or sideways, or
a lower layer left off the line), a header named without its folder or a folder the table does not
know is reported with the file and line, and so is a named layer whose headers the layer never
includes: the line lists the layer's real dependencies, no more and no fewer. The named layers
must not form a cycle.

A layer may be split into sub-layers ("app/widgets: app/platform"), checked the same way inside
it: a sub-layer is a folder of its layer, and a file belongs to the sub-layer of the deepest folder
above it that has a line (so "app/structure/tools" inside "app/structure"); a sub-layer may include
the headers of its own sub-layer and of those it uses, and the sub-layers must not form a cycle. A
file of a split layer that no sub-layer folder holds is reported, and so is a cycle of includes
between any two folders of a split layer (sub-folders inside a sub-layer included).

--self-test copies src/ to a temporary folder, adds an upward include and checks that the
check fails and names it, once between layers and once between sub-layers: a check that cannot
fail checks nothing. --expect-cycle runs the check on a fixture tree and passes only when it fails
naming an include cycle between folders.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = ('.hpp', '.cpp', '.h', '.inc')


def table_lines(path, what):
    """(name, the words after its colon) of each line of a table of "name: word …" lines."""
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            name, sep, rest = line.partition(':')
            if not sep or '=' in line:
                sys.exit(f'{path}:{n}: not {what}: {line!r}')
            yield name.strip(), rest.split()


def source_files(top):
    """Every C and C++ source below a folder, in a fixed order."""
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def read_table(path):
    """The layers (name -> used layers) and the sub-layers (folder below src/ -> used sub-layers)."""
    uses, subs = {}, {}
    for name, used in table_lines(path, 'a layer line (a file is placed by its folder)'):
        (subs if '/' in name else uses)[name] = used
    if not uses:
        sys.exit(f'{path}: the layer table is empty')
    for name, used in subs.items():
        if name.split('/')[0] not in uses:
            sys.exit(f'{path}: sub-layer "{name}" of no layer')
        for u in used:
            if u not in subs:
                sys.exit(f'{path}: sub-layer "{name}" uses "{u}", which has no line')
    return uses, subs


def sub_layer_of(rel, subs):
    """The sub-layer of a file (path from src/, '/'-separated): the deepest folder above it that
    has a line; None when its layer is not split, '' when the layer is split and no sub-layer
    holds the file."""
    parts = rel.split('/')
    layer = parts[0]
    if not any(s.split('/')[0] == layer for s in subs):
        return None
    for k in range(len(parts) - 1, 1, -1):
        folder = '/'.join(parts[:k])
        if folder in subs:
            return folder
    return ''


def strongly_connected(graph):
    """The components of more than one node of a directed graph (node -> successors), sorted."""
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def closure(uses):
    reach = {}
    for name in uses:
        seen, stack = set(), list(uses[name])
        while stack:
            u = stack.pop()
            if u in seen:
                continue
            seen.add(u)
            stack.extend(uses.get(u, []))
        reach[name] = seen
    return reach


def check(src, uses, subs=None):
    subs = subs or {}
    reach = closure(uses)
    sub_reach = closure(subs)
    problems = []
    files = 0
    seen = {}  # layer -> the other layers it includes
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            parts = rel.split(os.sep)
            if len(parts) < 2:
                problems.append(f'src/{rel}: a file outside every layer folder')
                continue
            layer = parts[0]
            files += 1
            seen.setdefault(layer, set())
            if layer not in uses:
                problems.append(f'src/{rel}: folder "{layer}" has no line in the layer table')
                continue
            sub = sub_layer_of('/'.join(parts), subs)
            if sub == '':
                problems.append(f'src/{rel}: no sub-layer of "{layer}" holds this file')
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    head = target.split('/')[0]
                    if '/' not in target:
                        problems.append(f'src/{rel}:{n}: "{target}" is not named from src/ (write "<folder>/{target}")')
                    elif head not in uses:
                        problems.append(f'src/{rel}:{n}: "{target}" is in no layer of the table')
                    elif head != layer and head not in uses[layer]:
                        why = ('a layer above it or beside it' if head not in reach[layer]
                               else f'add "{head}" to its line: it names only the layers it includes')
                        problems.append(f'src/{rel}:{n}: layer "{layer}" may not include "{target}": {why} '
                                        f'(it names: {", ".join(uses[layer]) or "nothing"})')
                    elif head != layer:
                        seen[layer].add(head)
                    elif head == layer and sub:
                        to = sub_layer_of(target, subs)
                        if to and to != sub and to not in sub_reach[sub]:
                            problems.append(f'src/{rel}:{n}: sub-layer "{sub}" may not include "{target}" '
                                            f'(it uses: {", ".join(sorted(sub_reach[sub])) or "nothing"})')
    for layer in sorted(seen):
        for u in uses[layer]:
            if u not in seen[layer]:
                problems.append(f'layer "{layer}" names "{u}" in the table but includes none of its headers')
    for c in strongly_connected({name: set(used) for name, used in uses.items()}):
        problems.append('cycle between layers of the table: ' + ' -> '.join(c))
    if subs:
        graph = {name: set(used) for name, used in subs.items()}
        for c in strongly_connected(graph):
            problems.append('include cycle between sub-layers: ' + ' -> '.join(c))
    split = {s.split('/')[0] for s in subs}
    for c in folder_cycles(src, split):
        problems.append('include cycle between folders: ' + ' -> '.join(c))
    return files, problems


def folder_cycles(src, layers):
    """Include cycles between the folders (any depth) of the given layers, each folder a node."""
    graph = {}
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, '/')
            here = rel.rpartition('/')[0]
            if here.split('/')[0] not in layers:
                continue
            with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    there = m.group(1).rpartition('/')[0]
                    if there and there != here and there.split('/')[0] == here.split('/')[0]:
                        graph.setdefault(here, set()).add(there)
    return strongly_connected(graph)


def module_graph(src):
    """The modules (header stems) of src/, grouped by layer, with an edge per include."""
    layers, edges = {}, set()
    for root, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            layer = rel.split(os.sep)[0]
            module = module_of(rel)
            layers.setdefault(layer, set()).add(module)
            with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and '/' in m.group(1):
                        target = module_of(m.group(1))
                        if target != module:
                            edges.add((module, target))
    return layers, edges


def module_of(rel):
    stem = os.path.splitext(rel.replace(os.sep, '/'))[0]
    stem = re.sub(r'_internal$', '', stem)
    return stem


def write_dot(src, uses, path, subs=None):
    subs = subs or {}
    layers, edges = module_graph(src)
    order = list(uses)
    out = ['// Modules of src/ and their includes, one cluster per layer (lowest last), the viewer\'s',
           '// sub-layers as clusters inside its layer.',
           '// Made by tests/layering/check_includes.py --dot; do not edit.',
           'digraph modules {', '  rankdir=BT;', '  node [shape=box, fontsize=10];']
    for layer in order:
        if layer not in layers:
            continue
        out.append(f'  subgraph "cluster_{layer}" {{')
        out.append(f'    label="{layer}";')
        inner = {}
        for m in sorted(layers[layer]):
            sub = sub_layer_of(m + '.hpp', subs) if '/' in m else None
            inner.setdefault(sub, []).append(m)
        for sub in sorted(inner, key=lambda k: (k is not None, k or '')):
            if sub:
                out.append(f'    subgraph "cluster_{sub}" {{')
                out.append(f'      label="{sub}";')
            for m in inner[sub]:
                out.append(f'    {"  " if sub else ""}"{m}";')
            if sub:
                out.append('    }')
        out.append('  }')
    for a, b in sorted(edges):
        out.append(f'  "{a}" -> "{b}";')
    out.append('}')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')


def cycles(src):
    """Module include cycles (through any number of modules), as lists of module names."""
    _, edges = module_graph(src)
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    return strongly_connected(graph)


def plant(args, rel, include, what):
    """Copies src/, appends `include` to src/`rel` and checks that the check fails naming both."""
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, 'src')
        shutil.copytree(args.src, copy)
        with open(os.path.join(copy, rel), 'a', encoding='utf-8') as f:
            f.write(f'\n#include "{include}"\n')
        proc = subprocess.run([sys.executable, __file__, '--table', args.table, '--src', copy],
                              capture_output=True, text=True)
        if proc.returncode == 0 or f'src/{rel}:' not in proc.stdout or include not in proc.stdout:
            print(f'self-test: an upward include {what} was not reported')
            print(proc.stdout, proc.stderr)
            return False
        print(f'self-test: the planted include {what} was reported:')
        print(proc.stdout.strip())
        return True


def first_header(src, folder):
    names = sorted(f for f in os.listdir(os.path.join(src, folder)) if f.endswith('.hpp'))
    return f'{folder}/{names[0]}' if names else None


def self_test(args):
    ok = True
    base = first_header(args.src, 'base')
    if not base:
        print('self-test: src/base has no header to plant an include in')
        return 1
    ok &= plant(args, base, 'study/loader.hpp', 'from base to study')
    # A lower layer reached only through another one: the line must name it.
    uses, _ = read_table(args.table)
    low, high = 'dicom', 'contours'
    if low in closure(uses).get(high, set()) and low not in uses.get(high, []) and first_header(args.src, low):
        ok &= plant(args, first_header(args.src, high), first_header(args.src, low),
                    f'from {high} to {low}, which its line does not name')
    else:
        print(f'self-test: "{high}" names "{low}" or does not reach it: no undeclared include to plant')
        ok = False
    _, subs = read_table(args.table)
    if subs:
        # The lowest sub-layer that has a header of its own, and a header of the highest one.
        order = sorted(subs, key=lambda s: len(closure(subs)[s]))
        low = next((first_header(args.src, s) for s in order
                    if os.path.isdir(os.path.join(args.src, s)) and first_header(args.src, s)), None)
        high = next((first_header(args.src, s) for s in reversed(order)
                     if os.path.isdir(os.path.join(args.src, s)) and first_header(args.src, s)), None)
        if not low or not high or low.split('/')[:2] == high.split('/')[:2]:
            print('self-test: no two sub-layers with headers to plant an include between')
            return 1
        ok &= plant(args, low, high, 'between sub-layers')
    return 0 if ok else 1


def expect_cycle(args):
    proc = subprocess.run([sys.executable, __file__, '--table', args.table, '--src', args.src],
                          capture_output=True, text=True)
    if proc.returncode == 0 or 'include cycle between folders: ' not in proc.stdout:
        print('expect-cycle: the folder cycle of the fixture was not reported')
        print(proc.stdout, proc.stderr)
        return 1
    print('expect-cycle: the fixture\'s folder cycle was reported:')
    print(proc.stdout.strip())
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--table', required=True)
    ap.add_argument('--src', required=True)
    ap.add_argument('--self-test', action='store_true')
    ap.add_argument('--expect-cycle', action='store_true',
                    help='pass only when the check fails on --src naming an include cycle between folders')
    ap.add_argument('--dot', help='also write the module graph as DOT to this file')
    args = ap.parse_args()
    if args.self_test:
        return self_test(args)
    if args.expect_cycle:
        return expect_cycle(args)
    uses, subs = read_table(args.table)
    files, problems = check(args.src, uses, subs)
    if files == 0:
        print(f'no source files found under {args.src}')
        return 1
    for c in cycles(args.src):
        problems.append('include cycle between modules: ' + ' -> '.join(c))
    if args.dot:
        write_dot(args.src, uses, args.dot, subs)
    for p in problems:
        print(p)
    print(f'{files} files checked against {len(uses)} layers and {len(subs)} sub-layers: '
          f'{len(problems)} problem(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
