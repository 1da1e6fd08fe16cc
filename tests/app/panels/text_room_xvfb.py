#!/usr/bin/env python3
"""Every line of text the viewer draws against its room, on a real display under Xvfb: the phantom
in A and a moved copy in B, every patient, series and structure named in 120 characters (the image
series sharing their first 40, told apart only at their end) and a long warning added, a registration and a
propagation run to their result tables, the structures scored; at 900 × 520, 1280 × 720 and
1920 × 1080, the data tree, each section of the module panel unfolded alone and the drawing bar
out with the brush in hand, each panel paged down to its end. The `text_room` of each `layout` line lists the lines of text read back from the frame's
draw lists that their clip cuts where no scrolling reaches the rest (a column, a button or a bar
narrower than its text, a window that does not scroll), the lines drawn outside the program's
window, the lines drawn smaller than the UI font, and the shortened lines ("…"); the check fails on
any of the first two, on a line of the data tree or the module panel drawn smaller than the UI
font, on a result table with a column narrower than its least width, and on a shortened line of
the data tree or the module panel (the first few of each state) whose hover, with the pointer on
it, does not hold the text it shortened. A second run looks at the central area's empty states at
the three sizes: a study with no image volume (the phantom's structure set and plan alone) in A,
then B to D opened empty beside it, every line of every window judged so, the central area's too.

usage: text_room_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from gui_xvfb import (centre, check, exit_with_checks, finish, move, next_json, script_run, Session, shoot,  # noqa: E402
                      tool, viewer_window)

SIZES = ((900, 520), (1280, 720), (1920, 1080))
SECTIONS = ('information', 'playback', 'registration', 'simulation', 'editor', 'auto', 'propagation', 'dose')
BRUSH = 8


PAGES = 6  # pages of a panel looked at, from its top; a page past the end shows the end again
HOVERS = 3  # shortened lines of each state whose hover is looked at
PANELS = ('side', 'modules')  # the windows of the data tree and the module panel


def views():
    """The states each size is looked at in: (name, script lines that make it, the scroll area
    paged through)."""
    out = [('data tree', ['modules-open'], 'tree_scroll')]
    out += [(f'module panel, {s}', [f'modules-open {s}', 'edit-roi A 1'], 'modules_scroll') for s in SECTIONS]
    out.append(('drawing bar', ['modules-open editor', f'draw-bar {BRUSH}'], 'modules_scroll'))
    return out


def judge(lay, where, small_in=PANELS):
    """Checks one `layout` line; the shortened lines of the windows `small_in` (all windows: None),
    whose hover is then looked at."""
    room = lay.get('text_room', {})
    check(room.get('lines', 0) >= 20, f'{where}: the lines of text are read back ({room.get("lines", 0)})')
    judged = [c for c in room.get('small', []) if small_in is None or c['window'].startswith(small_in)]
    for c in judged:
        check(False, f'{where}: {c["text"]!r} in {c["window"]!r} is drawn at {c["size"]:.1f} pt, under the UI font')
    for c in room.get('cut', []):
        check(False, f'{where}: {c["text"]!r} in {c["window"]!r} is cut by its room ({c["rect"]} in {c["clip"]})')
    for c in room.get('outside', []):
        check(False, f'{where}: {c["text"]!r} in {c["window"]!r} lies outside the window ({c["rect"]})')
    if not room.get('cut') and not room.get('outside'):
        check(True, f'{where}: every line of text fits its room')
    for b in room.get('boxes', []):
        check(b.get('inside'), f'{where}: the box {b["window"]!r} lies inside the window ({b["rect"]})')
    for tid, t in lay.get('tables', {}).items():
        least = t.get('least') or [t['min']] * len(t['widths'])
        narrow = [(round(w), round(m)) for w, m in zip(t['widths'], least) if w + 0.5 < m]
        check(not narrow, f'{where}: table {tid} has every column at least its least width ({narrow}: width, least)')
    return [t for t in room.get('shortened', []) if small_in is None or t['window'].startswith(small_in)]


LONG = 120  # characters of every long name
SHARED = 40  # characters every long series description begins with


def long_study(made, where):
    """The study `long-names` made is the one looked at: every patient, series and structure named in
    LONG characters, and series whose descriptions share their first SHARED characters yet differ."""
    for kind in ('patients', 'series', 'rois'):
        names = made.get(kind, [])
        check(names and all(len(n) == LONG for n in names),
              f'{where}the {kind} are named in {LONG} characters ({sorted({len(n) for n in names})})')
    series = made.get('series', [])
    shared = [(x, y) for i, x in enumerate(series) for y in series[i + 1:] if x[:SHARED] == y[:SHARED] and x != y]
    check(len(series) >= 2 and shared, f'{where}two series share their first {SHARED} characters and differ ({series})')


SHARED_HEAD = 'Two series share this long description: '


def series_choices(where, lay, ids):
    """The series drop-downs `ids` of a `layout` line: each shows its long name shortened with "…",
    its end kept (the series sharing their start are told apart there); their lines, each with its
    whole text, for their hovers to be looked at."""
    texts, shortened = lay.get('texts', {}), lay.get('text_room', {}).get('shortened', [])
    out = []
    for i in ids:
        t = texts.get(i, {})
        whole, shown = t.get('whole', ''), t.get('shown', '')
        end = shown.split('\u2026')[-1] if '\u2026' in shown else ''
        check(len(whole) > LONG and len(end) >= 6 and whole.endswith(end),
              f'{where}: the choice {i} is shortened with "…", its end kept ({t})')
        out += [dict(ln, whole=whole.replace(' ', '')) for ln in shortened
                if ln['window'].startswith('modules') and ln['text'] == shown.replace(' ', '')][:1]
    return out


def wholes(lay):
    """The named texts of a `layout` line shortened where they are drawn: their shown text mapped to
    their whole one, both as drawn (without spaces)."""
    return {t['shown'].replace(' ', ''): t['whole'].replace(' ', '')
            for t in lay.get('texts', {}).values() if t.get('shown') != t.get('whole')}


def says_all(lay, line):
    """Whether the open hover holds what the shortened line cut: the glyphs just before its "…"
    (the drawn text has no spaces, nor has the hover's)."""
    room = lay.get('text_room', {})
    head = line['text'].split('\u2026')[0]
    return bool(room.get('tooltip')) and head[-6:] in room.get('tooltip_text', '')


def next_state(proc, wid, env, size, wanted, gate):
    """The window at the size `wanted` (resized when `size[0]`, the size it has, differs), the
    gate opened, and the `layout` line the script prints after it."""
    if size[0] != wanted:
        size[0] = wanted
        tool(['sh', '-c', f'xdotool windowsize {wid} {wanted[0]} {wanted[1]} && echo ok'], env)
    open(gate, 'w').close()
    return next_json(proc) or {}


def hover_lines(proc, wid, env, shortened, gates, where, noted=None):
    """The pointer on each of the first shortened lines in turn, a gate and a `layout` line each; a
    line that is a named text shortened (`noted`: its shown text to its whole one, as `wholes`
    gives) must show the whole text on hover."""
    noted = noted or {}
    shortened = [dict(t, whole=noted[t['text']]) if 'whole' not in t and t['text'] in noted else t for t in shortened]
    for k, gate in enumerate(gates):
        line = shortened[k] if k < len(shortened) else None
        if line is not None:
            move(wid, centre(line['rect']), env)
        open(gate, 'w').close()
        lay = next_json(proc) or {}
        if line is not None:
            check(says_all(lay, line), f'{where}: the shortened {line["text"]!r} shows the text it cut on hover '
                                       f'({lay.get("text_room", {}).get("tooltip_text", "")[:120]!r})')
            if 'whole' in line:
                check(line['whole'] in lay.get('text_room', {}).get('tooltip_text', ''),
                      f'{where}: the hover of {line["text"]!r} holds {line["whole"]!r}')


def panel_run(a, disp, tmp, env, tag, prefix, steps, shot=None, also=None, hovers=HOVERS, hover_in=PANELS):
    """One scripted run: `prefix` makes the state, then each step (width, height, name, script
    lines, scroll area) is judged and paged down to its end; the pointer is put on the first
    `hovers` shortened lines of the windows `hover_in`, after those `also(where, name, layout)`
    returns from each step's first `layout` line; the panel of the state named `shot` is
    photographed at each size."""
    key = tag.strip(', ').replace(' ', '_')
    go = [os.path.join(tmp, f'{key}go{i}') for i in range(len(steps))]
    hover_go = [[os.path.join(tmp, f'{key}hover{i}_{k}') for k in range(hovers)] for i in range(len(steps))]
    script = list(prefix)
    for i, (_, _, _, lines, area) in enumerate(steps):
        script += [f'wait-file {go[i]}', *lines, f'scroll-panel {area} 0', 'frame 20', 'layout']
        for gate in hover_go[i]:
            script += [f'wait-file {gate}', 'frame 10', 'layout']
        for page in range(1, PAGES):
            script += [f'scroll-panel {area} {page}', 'frame 5', 'layout']
    script.append('quit')
    proc = script_run(a.ui, script, env, tmp)
    d, w = viewer_window(disp, 'Quorvia', proc, go + [g for gates in hover_go for g in gates])
    wid = w.id
    if 'long-names' in prefix:
        long_study((next_json(proc) or {}).get('long_names', {}), tag or 'the result run, ')
    next_json(proc)
    size = [None]
    for i, (wdt, hgt, name, _, area) in enumerate(steps):
        where = f'{tag}{wdt}x{hgt}, {name}'
        lay = next_state(proc, wid, env, size, (wdt, hgt), go[i])
        win = lay.get('window', [0, 0, 0, 0])
        check(abs(win[2] - win[0] - wdt) < 2 and abs(win[3] - win[1] - hgt) < 2, f'{where}: the window took the size')
        # The pointer on the first shortened lines of the panels: each hover holds what was cut.
        first = also(where, name, lay) if also else []
        rest = [t for t in judge(lay, where)
                if t['window'].startswith(hover_in) and t['rect'] not in [f['rect'] for f in first]]
        hover_lines(proc, wid, env, first + rest, hover_go[i], where, wholes(lay))
        if name == shot:
            shoot(wid, os.path.join(a.out, f'text_room_{key + "_" if key else ""}{wdt}x{hgt}_{a.backend}.png'), env)
        # Down the panel a page at a time, to its end.
        seen = 0.0
        for page in range(1, PAGES):
            lay = next_json(proc) or {}
            scroll = lay.get('scrolls', {}).get(area, {})
            if scroll.get('scroll_y', 0.0) > seen + 1.0:
                seen = scroll['scroll_y']
                judge(lay, f'{where}, {seen:.0f} points down')
        scroll = lay.get('scrolls', {}).get(area, {})
        check(scroll.get('scroll_y', 0.0) + 1.0 >= scroll.get('scroll_max_y', 0.0),
              f'{where}: the pages reach the end of the panel ({scroll.get("scroll_y", 0.0):.0f} of '
              f'{scroll.get("scroll_max_y", 0.0):.0f} points)')
    out, err = finish(proc)
    check(proc.returncode == 0, f'{tag}the script ran to its end ({err.strip()[-300:]})')
    d.close()


def main():
    with Session('text-room', ('xdotool', 'import', 'dcmodify')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom, moved = os.path.join(tmp, 'phantom'), os.path.join(tmp, 'moved')
        tool([a.dev, 'gen-test-data', phantom], env)
        tool([a.dev, 'simulate', phantom, moved, '--shift', '5,-3,0', '--rotate', '0,0,0'], env)
        steps = [(w, h, name, lines, area) for (w, h) in SIZES for name, lines, area in views()]
        prefix = [f'start {phantom}', f'sections-load B {moved}', 'settle', 'long-names', 'reg start', 'frame 5',
                  'reg-wait', 'prop open A', 'prop target other', 'prop landing 1', 'prop tick 1', 'prop start',
                  'frame 5', 'prop-wait', 'reg score', 'frame 5', 'reg-wait', 'frame 30', 'layout']
        panel_run(a, disp, tmp, env, '', prefix, steps, shot='module panel, registration')
        held_and_failed(a, disp, tmp, env, moved)
        empty_states(a, disp, tmp, env, phantom)
    exit_with_checks()


def held_and_failed(a, disp, tmp, env, moved):
    """The registration and propagation sections after a run that is held and after one that failed
    its checks, every name made long: the phantom against its moved copy under another Patient ID
    (held: two patients), then a real CT against its PET on one frame of reference, whose rigid
    run moves them apart by more than images the scanner aligned need (failed, the scanner's
    alignment offered). Each run waits in a "Held" window (never one titled "Error"). The propagation,
    aimed at the other workspace's series, names the held run, and "To" shows that series' long
    description shortened, with its hover; Propagate pressed through the held run is refused in a
    window of its own, wrapped, every line of it drawn inside the program's window."""
    other = os.path.join(tmp, 'other_patient')
    shutil.copytree(moved, other)
    tool(['sh', '-c', f'dcmodify -nb -m "(0010,0020)=OTHER-PATIENT" {other}/*.dcm && echo ok'], env)
    real = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', '..', 'shared', 'data', 'real',
                        'mirp-sts003')
    ct, pet = os.path.join(tmp, 'sts_ct'), os.path.join(tmp, 'sts_pet')
    shutil.copytree(os.path.join(real, 'CT'), ct)
    shutil.copytree(os.path.join(real, 'PET'), pet)
    runs = (('held', os.path.join(tmp, 'phantom'), other, 'is held: the images are of two patients'),
            ('failed', ct, pet, 'failed its checks'))
    views = (('registration', ['modules-open registration']),
             ('propagation', ['modules-open propagation', 'prop target series B 0']),
             ('propagate pressed', ['modules-open propagation', 'prop target other', 'prop start']))
    for word, fixed, moving, heading in runs:
        steps = [(w, h, f'module panel, {v}', lines, 'modules_scroll') for (w, h) in SIZES for v, lines in views]
        prefix = [f'start {fixed}', f'sections-load B {moving}', 'settle', 'long-names', 'reg method 0', 'reg start',
                  'frame 5', 'reg-wait', 'prop open A', 'frame 30', 'layout']

        def state(where, name, lay, heading=heading):
            texts = lay.get('texts', {})
            # The run waits in its own message window, never in one titled "Error"; Propagate
            # pressed through it is refused in a window of its own, the refusal wrapped and whole.
            boxes = {b['window']: b for b in lay.get('text_room', {}).get('boxes', [])}
            check('Error' not in boxes, f'{where}: no "Error" window ({boxes.get("Error")})')
            check('Held' in boxes, f'{where}: the run is held in a "Held" window ({sorted(boxes)})')
            if name.endswith('propagate pressed'):
                refusal = texts.get('message/Not started', {})
                box = boxes.get('Not started', {})
                # Its lines between the title and "OK"; drawn lines have no spaces, and "▶" is drawn
                # as the glyph map's own.
                drawn, whole = ''.join(box.get('lines', [])[1:-1]), refusal.get('whole', '').replace(' ', '')
                check('is held, not applied' in refusal.get('whole', '') and
                      drawn.startswith(whole[:16]) and drawn.endswith(whole[-40:]),
                      f'{where}: the refusal names the held run, every line of it drawn ({refusal}, {box})')
                return []
            if name.endswith('registration'):
                held = texts.get('reg/held', {})
                check(heading in held.get('whole', ''), f'{where}: the run is held under its heading ({held})')
                whole, shown = held.get('whole', ''), held.get('shown', '')
                fits = shown == whole and held.get('width', 1e9) <= held.get('room', 0.0) + 0.5
                check(fits or shown.endswith('\u2026'), f'{where}: the heading fits its room or ends in "…" ({held})')
                # Its hover is looked at first, and holds the whole heading.
                line = [dict(t, whole=whole.replace(' ', '')) for t in lay.get('text_room', {}).get('shortened', [])
                        if t['window'].startswith('modules') and t['text'] == shown.replace(' ', '')]
                # The fixed and the moving series share their first SHARED characters: their
                # shortened labels tell them apart by the end they keep.
                ends = [texts.get(i, {}).get('shown', '').split('\u2026')[-1]
                        for i in ('reg_fixed_image', 'reg_moving_image')]
                check(ends[0] != ends[1], f'{where}: Fixed and Moving are told apart by their shown ends ({ends})')
                return line[:1] + series_choices(where, lay, ('reg_fixed_image', 'reg_moving_image'))
            note = texts.get('prop/held', {})
            check('is held, not applied' in note.get('whole', ''), f'{where}: the propagation names the held run ({note})')
            target = texts.get('prop_target', {})
            check(target.get('whole', '').startswith('B') and SHARED_HEAD in target.get('whole', ''),
                  f'{where}: "To" is B\'s series by its long description ({target})')
            return series_choices(where, lay, ('prop_target', 'prop_src'))

        panel_run(a, disp, tmp, env, f'{word} run, ', prefix, steps, shot='module panel, registration', also=state,
                  hovers=HOVERS + 3, hover_in=('modules',))


def empty_states(a, disp, tmp, env, phantom):
    """The central area's empty states at each size: a study with no image volume alone, then with
    B to D open and empty; every window's lines judged, the central area's among them."""
    folder = os.path.join(tmp, 'no_volume')
    os.makedirs(folder)
    for f in ('RS_synth.dcm', 'RP_synth.dcm'):
        shutil.copy(os.path.join(phantom, f), folder)
    states = [('one study without slices', []), ('four rows', ['open-row B', 'open-row C', 'open-row D'])]
    steps = [(w, h, name, lines) for (w, h) in SIZES for name, lines in states]
    go = [os.path.join(tmp, f'empty{i}') for i in range(len(steps))]
    hover_go = [[os.path.join(tmp, f'empty_hover{i}_{k}') for k in range(HOVERS)] for i in range(len(steps))]
    script = [f'start {folder}', 'settle', 'frame 10', 'layout']
    for i, (_, _, _, lines) in enumerate(steps):
        script += [f'wait-file {go[i]}', *lines, 'frame 20', 'layout']
        for gate in hover_go[i]:
            script += [f'wait-file {gate}', 'frame 10', 'layout']
    script.append('quit')
    proc = script_run(a.ui, script, env, tmp)
    d, w = viewer_window(disp, 'Quorvia', proc, go + [g for gates in hover_go for g in gates])
    next_json(proc)
    size = [None]
    for i, (wdt, hgt, name, _) in enumerate(steps):
        where = f'{wdt}x{hgt}, central area, {name}'
        lay = next_state(proc, w.id, env, size, (wdt, hgt), go[i])
        texts = lay.get('texts', {})
        message = texts.get('central A no volume')
        check(message is not None and 'has no image volume' in message['whole'],
              f'{where}: the row says its study has no image volume ({message})')
        if message and message['shown'] == message['whole']:
            check(message['width'] <= message['room'] + 0.5, f'{where}: the whole message fits its room ({message})')
        shortened = judge(lay, where, small_in=None)
        hover_lines(proc, w.id, env, [t for t in shortened if not t['window'].startswith('##Tooltip')],
                    hover_go[i], where, wholes(lay))
        if (wdt, hgt) == SIZES[0] and name == states[-1][0]:
            shoot(w.id, os.path.join(a.out, f'text_room_empty_{wdt}x{hgt}_{a.backend}.png'), env)
    out, err = finish(proc)
    check(proc.returncode == 0, f'the empty states\' script ran to its end ({err.strip()[-300:]})')
    d.close()


if __name__ == '__main__':
    main()
