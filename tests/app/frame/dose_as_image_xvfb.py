#!/usr/bin/env python3
"""A plan export without its CT on a real display, under Xvfb with Mesa: the phantom's structure
set, dose and plan copied into a folder of their own are opened by a `qrv-ui --display` script.
The three panes show the dose grid as the study's image and the status bar reads its value in Gy,
whole (the `texts` of the `layout` line); a screenshot of the window holds more than a blank fill.
The DVH window opened from the script draws TARGET's curve on the dose grid's lattice (its `dvh
print` line), and its picture holds TARGET's colour where the plot maps (0 Gy, 100 %).

usage: dose_as_image_xvfb.py [--backend opengl|vulkan] --ui QRV_UI --dev QRV_DEV --out FOLDER"""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'windows'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dvh'))
from gui_xvfb import (check, exit_with_checks, find_prefix, finish, gate_line, next_json, script_run,  # noqa: E402
                      Session, shoot_until, tool)
from analysis_xvfb import colours  # noqa: E402
from dvh_xvfb import near  # noqa: E402

DVH_TITLE = 'Quorvia: Dose-volume histograms'


def main():
    with Session('dose_image', ('import', 'identify', 'convert')) as s:
        a, disp, tmp, env = s.args, s.disp, s.tmp, s.env
        phantom = os.path.join(tmp, 'phantom')
        tool([a.dev, 'gen-test-data', phantom], env)
        folder = os.path.join(tmp, 'plan_export')
        os.makedirs(folder)
        for f in ('RS_synth.dcm', 'RD_synth.dcm', 'RP_synth.dcm'):
            shutil.copy(os.path.join(phantom, f), folder)
        go = [os.path.join(tmp, f'go{i}') for i in range(2)]
        proc = script_run(a.ui, [f'start {folder}', 'settle', 'frame 10', 'layout', f'wait-file {go[0]}',
                                 'dvh open A TARGET', 'dvh-wait', 'frame 10', 'dvh print', 'dvh probes TARGET',
                                 f'wait-file {go[1]}', 'quit'], env, tmp)
        lay = next_json(proc) or {}
        panes = lay.get('panes', [])
        check(len(panes) == 3, f'three panes show the dose grid ({len(panes)})')
        value = lay.get('texts', {}).get('status/A value')
        check(value is not None and value['whole'].endswith(' Gy'),
              f'the status bar reads the dose in Gy ({value and value["whole"]!r})')
        if value:
            check(value['shown'] == value['whole'] and value['width'] <= value['room'] + 0.5,
                  f'the value is whole ({value["shown"]!r})')
        d, w = find_prefix(disp, 'Quorvia', timeout=300.0)
        check(w is not None, 'the viewer window is up')
        if w is not None:
            proc.ui.reached(gate_line(proc, go[0]), 'the gate after the study is shown')
            png = os.path.join(a.out, f'dose_as_image_{a.backend}.png')
            shot = shoot_until(w.id, png, env, lambda p: colours(p, env) > 8, 'the panes drawn')
            check(shot, 'a screenshot of the viewer')
            d.close()
        open(go[0], 'w').write('go\n')

        state = next_json(proc)
        check(state is not None and len(state.get('curves', [])) == 1,
              f'the DVH window computed TARGET\'s curve ({state})')
        probes = next_json(proc)
        check(probes is not None and 'top' in probes, f'the plot mapped its points ({probes})')
        d, w = find_prefix(disp, DVH_TITLE, timeout=300.0)
        check(w is not None, f'an X window titled "{DVH_TITLE}"')
        if w is not None and probes and 'top' in probes:
            proc.ui.reached(gate_line(proc, go[1]), 'the gate after the DVH is drawn')
            png = os.path.join(a.out, f'dose_as_image_dvh_{a.backend}.png')
            ox, oy = probes['origin']
            tx, ty = probes['top']

            def curve(p):
                return colours(p, env) > 8 and near(p, round(tx - ox), round(ty - oy), probes['colour'], env)[0]

            check(shoot_until(w.id, png, env, curve, 'TARGET\'s curve at its mapped (0 Gy, 100 %) point'),
                  'the DVH window shows TARGET\'s curve')
        if w is not None:
            d.close()
        open(go[1], 'w').write('go\n')
        out, err = finish(proc, timeout=300)
        check(proc.returncode == 0, f'the script ran to its end ({err.strip()})')
    exit_with_checks()


if __name__ == '__main__':
    main()
