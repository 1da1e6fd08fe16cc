#!/usr/bin/env python3
"""Checks every `#include "…"` of src/ against the layer table the build writes.

Each folder of src/ is a layer; the table (one line per layer, "name: used used …") says which
layers it uses. A file may include headers of its own folder and of the layers its folder uses,
directly or through the layers they use. Anything else (an include going up or sideways, a
header named without its folder, a folder the table does not know) is reported with the file
and line, and the check fails.

--self-test copies src/ to a temporary folder, adds an upward include and checks that the
check fails and names it: a check that cannot fail checks nothing.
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


def read_table(path):
    uses = {}
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            name, sep, rest = line.partition(':')
            if not sep:
                sys.exit(f'{path}:{n}: not a layer line: {line!r}')
            uses[name.strip()] = rest.split()
    if not uses:
        sys.exit(f'{path}: the layer table is empty')
    return uses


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


def check(src, uses):
    reach = closure(uses)
    problems = []
    files = 0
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
            if layer not in uses:
                problems.append(f'src/{rel}: folder "{layer}" has no line in the layer table')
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
                    elif head != layer and head not in reach[layer]:
                        problems.append(f'src/{rel}:{n}: layer "{layer}" may not include "{target}" '
                                        f'(it uses: {", ".join(sorted(reach[layer])) or "nothing"})')
    return files, problems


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


def write_dot(src, uses, path):
    layers, edges = module_graph(src)
    order = list(uses)
    out = ['// Modules of src/ and their includes, one cluster per layer (lowest last).',
           '// Made by tests/layering/check_includes.py --dot; do not edit.',
           'digraph modules {', '  rankdir=BT;', '  node [shape=box, fontsize=10];']
    for layer in order:
        if layer not in layers:
            continue
        out.append(f'  subgraph "cluster_{layer}" {{')
        out.append(f'    label="{layer}";')
        for m in sorted(layers[layer]):
            out.append(f'    "{m}";')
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


def self_test(args):
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, 'src')
        shutil.copytree(args.src, copy)
        base_files = sorted(f for f in os.listdir(os.path.join(copy, 'base')) if f.endswith('.hpp'))
        if not base_files:
            print('self-test: src/base has no header to plant an include in')
            return 1
        victim = os.path.join(copy, 'base', base_files[0])
        with open(victim, 'a', encoding='utf-8') as f:
            f.write('\n#include "study/loader.hpp"\n')
        proc = subprocess.run([sys.executable, __file__, '--table', args.table, '--src', copy],
                              capture_output=True, text=True)
        expected = f'src/base/{base_files[0]}:'
        if proc.returncode == 0 or expected not in proc.stdout or 'study/loader.hpp' not in proc.stdout:
            print('self-test: an upward include from base to study was not reported')
            print(proc.stdout, proc.stderr)
            return 1
        print('self-test: the planted include was reported:')
        print(proc.stdout.strip())
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--table', required=True)
    ap.add_argument('--src', required=True)
    ap.add_argument('--self-test', action='store_true')
    ap.add_argument('--dot', help='also write the module graph as DOT to this file')
    args = ap.parse_args()
    if args.self_test:
        return self_test(args)
    uses = read_table(args.table)
    files, problems = check(args.src, uses)
    if files == 0:
        print(f'no source files found under {args.src}')
        return 1
    for c in cycles(args.src):
        problems.append('include cycle between modules: ' + ' -> '.join(c))
    if args.dot:
        write_dot(args.src, uses, args.dot)
    for p in problems:
        print(p)
    print(f'{files} files checked against {len(uses)} layers: {len(problems)} problem(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
