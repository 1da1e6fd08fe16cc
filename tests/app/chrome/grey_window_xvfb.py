#!/usr/bin/env python3
"""One window for every workspace on a real display, under Xvfb: the real sarcoma CT in workspace A
and the same patient's PET in B, A active. A's panes draw in A's own window and say nothing of it;
each of B's panes says that its grey levels are A's window, in HU ("grey: A's window, HU"), whole or
cut with an ellipsis, and B's status value stays in the PET's own unit (Bq/mL or SUV), whole, while
A's reads HU. Made active, B's window is in its own unit and A's panes say "grey: B's window, …".

usage: grey_window_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER --data REAL"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import check, exit_with_checks, finish, next_json, script_run, Session  # noqa: E402

PLANES = ('Axial', 'Sagittal', 'Coronal')


def window_notes(texts, letter):
    return {p: texts.get(f'pane/{letter}/{p}/window') for p in PLANES}


def main():
    with Session('grey_window', arguments=lambda ap: ap.add_argument('--data', required=True)) as s:
        a, env, tmp = s.args, s.env, s.tmp
        ct = os.path.join(a.data, 'mirp-sts003', 'CT', 'image')
        pet = os.path.join(a.data, 'mirp-sts003', 'PET', 'image')
        for f in (ct, pet):
            if not os.path.isdir(f):
                sys.exit(f'the real set is missing: {f}')
        proc = script_run(a.ui, [f'start {ct}', 'settle', f'd3-load B {pet}', 'settle', 'active A', 'frame 10',
                                 'layout', 'active B', 'frame 10', 'layout', 'quit'], env, tmp)
        first = next_json(proc) or {}
        second = next_json(proc) or {}
        texts = first.get('texts', {})

        b = window_notes(texts, 'B')
        for plane, t in b.items():
            # What is applied, in whose unit: A's centre and width in HU, on B's image in its own unit.
            check(t is not None and t['whole'].startswith("grey: A's window C ") and '(HU) applied in ' in t['whole']
                  and not t['whole'].endswith('applied in HU'),
                  f"B's {plane} pane says it is drawn with A's window in HU ({t and t['whole']!r})")
            if t is not None:
                whole = t['shown'] == t['whole']
                check((whole and t['width'] <= t['room'] + 0.5) or t['shown'].endswith('…'),
                      f"B's {plane} note is whole or ends in an ellipsis ({t['shown']!r})")
        check(all(v is None for v in window_notes(texts, 'A').values()),
              "A's panes, drawn in their own window, say nothing of it")

        value_b = texts.get('status/B value')
        check(value_b is not None and re.search(r'\d (Bq/mL|SUV\w*)$', value_b['whole']) is not None,
              f"B's status value is in Bq/mL or SUV ({value_b and value_b['whole']!r})")
        if value_b is not None:
            check(value_b['shown'] == value_b['whole'], f"B's value is whole ({value_b['shown']!r})")
        value_a = texts.get('status/A value')
        check(value_a is not None and value_a['whole'].endswith(' HU'),
              f"A's status value is in HU ({value_a and value_a['whole']!r})")

        # B active: its own unit is the window's, and A's panes are the ones that say so.
        texts = second.get('texts', {})
        for plane, t in window_notes(texts, 'A').items():
            check(t is not None and t['whole'].startswith("grey: B's window C ") and '(HU)' not in t['whole']
                  and t['whole'].endswith('applied in HU'),
                  f"with B active, A's {plane} pane says it is drawn with B's window ({t and t['whole']!r})")
        check(all(v is None for v in window_notes(texts, 'B').values()), "B's panes then say nothing")
        value_b2 = texts.get('status/B value')
        check(value_b2 is not None and value_b is not None and value_b2['whole'] == value_b['whole'],
              f"B's status value does not change with the window ({value_b2 and value_b2['whole']!r})")
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
    exit_with_checks()


if __name__ == '__main__':
    main()
