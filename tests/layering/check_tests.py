#!/usr/bin/env python3
"""Checks the tests' folders against the tests' table the build writes (build/test_layers.txt).

Each folder of tests/ that is a test binary has two lines there: "folder: layer used …", the
folder's own layer and the layers its binary links beyond the ones that layer uses, and
"folder runs: program …", the programs its binary waits for. A test file (and every header of
tests/ it includes, followed to the end) may include the headers of those layers and of the layers
they use through the layer table; an include of any other layer is reported with the file, the
line and the chain of test headers that brought it in, as the binary would not link it. A layer
named on the line that no file of the folder includes is reported too: the line lists what the
tests use, no more. A file that starts a program (dev_exe(), ui_exe(), viewer_exe(), mcp_exe())
in a folder whose line does not name it is reported, since building that binary alone would not
build the program; and so is a named program that no file of the folder starts.

--expect FILE runs the check on a fixture tree with planted faults and passes only when it reports
exactly the problems the file lists, one a line: a check that cannot fail checks nothing, and one
that names the wrong fault misleads.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_includes import INCLUDE, closure, read_table, source_files, table_lines  # noqa: E402

# A use of one of the paths of tests/support/paths.hpp that name a program, and its declaration
# there, which starts nothing.
STARTS = {'qrv-dev': re.compile(r'\bdev_exe\(\)'),
          'qrv-ui': re.compile(r'\bui_exe\(\)'),
          'quorvia': re.compile(r'\bviewer_exe\(\)'),
          'qrv-mcp': re.compile(r'\bmcp_exe\(\)')}
DECLARATION = re.compile(r'char\s*\*\s*(dev|ui|viewer|mcp)_exe\(\)')


def read_test_table(path):
    """folder -> (the layers it links, the programs it waits for)."""
    links, runs = {}, {}
    for name, words in table_lines(path, "a line of the tests' table"):
        if name.endswith(' runs'):
            runs[name[:-len(' runs')]] = words
        else:
            links[name] = words
    return {folder: (links[folder], runs.get(folder, [])) for folder in links}


class Scanner:
    """What a file of tests/ includes from src/ and which programs it starts, through the headers
    of tests/ it includes."""

    def __init__(self, tests, src, layers):
        self.tests, self.src, self.layers = tests, src, layers
        self.memo = {}

    def resolve(self, target, here):
        for base in (os.path.dirname(here), self.tests, os.path.join(self.tests, 'tools')):
            p = os.path.normpath(os.path.join(base, target))
            if os.path.isfile(p):
                return p
        return None

    def scan(self, path, stack=()):
        """([(layer, file, line, chain)], {program: chain}) of one file."""
        if path in self.memo:
            return self.memo[path]
        if path in stack:
            return [], {}
        includes, starts = [], {}
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        calls = '\n'.join(line for line in text.splitlines() if not DECLARATION.search(line))
        for program, pattern in STARTS.items():
            if pattern.search(calls):
                starts[program] = ()
        for n, line in enumerate(text.splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            head = target.split('/')[0]
            inner = self.resolve(target, path)
            if inner and inner.startswith(self.tests + os.sep):
                sub_includes, sub_starts = self.scan(inner, stack + (path,))
                chain = os.path.relpath(inner, self.tests)
                includes += [(layer, path, n, (chain,) + c) for layer, _, _, c in sub_includes]
                for program, c in sub_starts.items():
                    starts.setdefault(program, (chain,) + c)
            elif head in self.layers and os.path.isfile(os.path.join(self.src, target)):
                includes.append((head, path, n, ()))
        self.memo[path] = (includes, starts)
        return self.memo[path]


def through(chain):
    return f' (through {" -> ".join(chain)})' if chain else ''


def check(tests, src, table, test_table):
    uses, _ = read_table(table)
    reach = closure(uses)
    folders = read_test_table(test_table)
    scanner = Scanner(os.path.abspath(tests), os.path.abspath(src), uses)
    problems, files = [], 0
    for folder, (linked, runs) in sorted(folders.items()):
        allowed = set(linked)
        for layer in linked:
            if layer not in uses:
                problems.append(f'tests/{folder}: "{layer}" is no layer of the layer table')
                continue
            allowed |= reach[layer]
        used, started = set(), set()
        for path in source_files(os.path.join(scanner.tests, folder)):
            rel = os.path.relpath(path, scanner.tests)
            files += 1
            includes, starts = scanner.scan(path)
            for layer, _, line, chain in includes:
                used.add(layer)
                if layer not in allowed:
                    problems.append(f'tests/{rel}:{line}: includes a header of "{layer}"{through(chain)}, which the '
                                    f'binary of tests/{folder} does not link (its line: {", ".join(linked)}); '
                                    f'add "{layer}" after USES in its qrv_test_folder')
            for program, chain in sorted(starts.items()):
                started.add(program)
                if program not in runs:
                    problems.append(f'tests/{rel}: starts {program}{through(chain)}, which the binary of '
                                    f'tests/{folder} does not wait for; add it after RUNS in its '
                                    f'qrv_test_folder')
        for layer in linked[1:]:
            if layer not in used:
                problems.append(f'tests/{folder}: names "{layer}" after USES but no test of it includes '
                                f'one of its headers')
        for program in runs:
            if program not in started:
                problems.append(f'tests/{folder}: waits for {program} but no test of it starts it')
    return files, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--table', required=True, help='the layer table (build/layers.txt)')
    ap.add_argument('--tests-table', required=True, help="the tests' table (build/test_layers.txt)")
    ap.add_argument('--tests', required=True, help='the tests/ folder')
    ap.add_argument('--src', required=True, help='the src/ folder')
    ap.add_argument('--expect', metavar='FILE', help='the problems planted in a fixture tree')
    args = ap.parse_args()
    files, problems = check(args.tests, args.src, args.table, args.tests_table)
    for p in problems:
        print(p)
    if args.expect:
        with open(args.expect, encoding='utf-8') as f:
            planted = sorted(line.strip() for line in f if line.strip())
        missed = [p for p in planted if p not in problems]
        invented = [p for p in problems if p not in planted]
        for p in missed:
            print(f'missed: {p}')
        for p in invented:
            print(f'not planted: {p}')
        print(f'{len(planted)} problem(s) planted, {len(planted) - len(missed)} found, {len(invented)} not planted')
        return 1 if missed or invented else 0
    print(f'{files} test files checked against the tests\' table: {len(problems)} problem(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
