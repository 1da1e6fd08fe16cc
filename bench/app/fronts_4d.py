#!/usr/bin/python3
"""The same work through the three front ends, on the ten-phase 4D phantom (`qrv-dev gen-test-data
--4d 10`), in one sitting:
  - the 4D motion run of TARGET with the Structure motion window's defaults (rigid with the local
    rigid fit, deformable and as contoured; ITV at 0 mm);
  - TARGET of the 0 % phase carried onto every phase of the group (one deformable registration per
    phase), with the dense B-spline engine and with rigid + B-spline (the group default of every
    front end, which the viewer's propagation takes while the registration module is left at its
    rigid start value);
  - one registration, rigid + B-spline, of the 50 % phase onto the 0 % phase.
The viewer runs in the headless harness (qrv-ui, real frames polling the job as the program does),
timed from the start request to the frame that installs the result; qrv-dev as a whole process
(its own loading included); the server as a real qrv-mcp child over pipes, timed over the one
tools/call (the dataset opened before). Every front end starts from the library's front-end
settings. The results are checked to agree: the motion CSV (less its time rows), and per phase the
registration's metric line (less its seconds).

Target: the viewer within 1.1x of qrv-dev.

With --real the group task runs on a real-size set instead: ten phases (--phases) of the real thorax
CT of the shared data (mirp-lung1, 512 x 512 x 134 at 3 mm), its tumour GTV-1 carried by a Gaussian
bump of up to 10 mm SI about it (sigma 30 mm) through `qrv-dev simulate`, the phases made one study
and frame, described "CT {k}%", the structure set on the 0 % phase alone. Target there: the viewer
within 1.5x of qrv-dev.

With --window the motion and group runs are also timed in the viewer's real window (the program's
own frame loop, OpenGL on Mesa llvmpipe under Xvfb), between its clock lines. While the job runs
the window waits as an interactive run does, in slices of 0.1 s, the repaint interval of a running
job (each slice ends in one scripted frame as well, so it draws up to twice an interactive run's
ten frames a second). llvmpipe draws every frame on every core, about 45 ms of CPU a frame at
1680x940 on 32 cores, so the scripted loop's back-to-back frames (some 50 a second) take cores from
the run; --back-to-back adds rows timed that way ("window b2b").

usage: fronts_4d.py BUILD_DIR [--repeats N] [--phases N] [--tasks motion,group,register] [--window]
                    [--back-to-back] [--real [DATA_DIR]]
       fronts_4d.py BUILD_DIR --profile   (the viewer's motion run and qrv-dev's under perf: where
                                           their time went)"""
import argparse
import difflib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "mcp"))
from raw_pipes_test import Server as Pipes, env_with  # noqa: E402

ARGS = None
# The structure carried and its place in the 0 % phase's structure set (the propagation module's
# tick): the phantom's TARGET, or the real set's GTV-1.
STRUCT, TICK = "TARGET", 1


def exe(name):
    path = os.path.join(ARGS.build, name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is missing: build the release tree first")
    return path


def half_phase():
    """The label of the phase registered onto the 0 % phase: the middle one ("50%" of ten)."""
    return f"{(ARGS.phases // 2) * 100 // ARGS.phases}%"


# ---- the viewer, in the headless harness ---------------------------------------------------------

def ui_run(lines, tmp, timeout=900.0, wrap=()):
    """Runs a qrv-ui script; the printed JSON lines with their arrival times."""
    script = os.path.join(tmp, "script.txt")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    first, *rest = [*wrap, "stdbuf", "-oL", exe("qrv-ui"), script]
    run = Pipes(first, tmp, rest)
    out = []
    try:
        while True:
            line = run.line(timeout).decode()
            if line.startswith("{"):
                out.append((time.monotonic(), json.loads(line)))
    except EOFError:
        pass
    code, err, _ = run.finish()
    if code != 0:
        sys.exit(f"qrv-ui failed ({code}): {err.strip()[-500:]}")
    return out


def viewer_series(fourd, tmp):
    """The viewer's series index of every phase label, from the registration module's choices."""
    out = ui_run([f"start {fourd}", "settle", "reg print"], tmp)
    index = {}
    for label in out[-1][1]["choices"]:
        m = re.match(r"A · (\d+) (.*)$", label)
        if m:
            index[m.group(2).strip()] = int(m.group(1)) - 1
    return index


def timed_ui(setup, start, wait, after, tmp, wrap=()):
    """Seconds from the line printed just before `start` to the one printed just after `wait`,
    and the JSON printed by `after`."""
    lines = setup + ["jobs", start, wait, "jobs"] + after
    out = ui_run(lines, tmp, wrap=wrap)
    marks = [i for i, (_, j) in enumerate(out) if "jobs" in j]
    t0, t1 = out[marks[-2]][0], out[marks[-1]][0]
    if out[marks[-1]][1]["jobs"]:
        sys.exit(f"the viewer's job still runs after '{wait}': {out[marks[-1]][1]}")
    return t1 - t0, [j for _, j in out[marks[-1] + 1:]]


def viewer_motion(fourd, series, tmp, wrap=()):
    # The every-phase target TARGET, by its place among the group's structures (BODY, CORD, TARGET).
    setup = [f"start {fourd}", "settle", f"series A {series['CT 0%']}", "settle", "motion group-menu A 0",
             "frame 3", "motion tick every-phase 2 on"]
    s, after = timed_ui(setup, "motion analyse", "motion wait", ["motion print", "motion csv"], tmp, wrap)
    state, csv = after[0], after[1]["csv"]
    if len(state["runs"]) != 1:
        sys.exit(f"the motion window did not make one run: {state}")
    return s, csv


def viewer_group(fourd, series, method, tmp):
    setup = [f"start {fourd}", "settle", f"series A {series['CT 0%']}", "settle", f"reg method {method}",
             "prop open A", f"prop tick {TICK}", "prop target group A 0"]
    s, after = timed_ui(setup, "prop start", "prop wait", ["prop print"], tmp)
    rep = after[0]
    if rep.get("status"):
        sys.exit(f"the viewer's propagation failed: {rep['status']}")
    blocks = rep["report"]
    items = {b["name"]: b["items"][0]["name"] for b in blocks if b["items"]}
    if len(blocks) != ARGS.phases or any(not n.startswith(STRUCT) for n in items.values()):
        sys.exit(f"the viewer's propagation report is not {STRUCT} on {ARGS.phases} phases: {blocks}")
    return s, {b["name"]: b["method"] for b in blocks}


def viewer_register(fourd, series, tmp):
    setup = [f"start {fourd}", "settle", f"series A {series['CT 0%']}", "settle",
             f"reg pick fixed A {series['CT 0%']}", f"reg pick moving A {series['CT ' + half_phase()]}",
             "reg method 1"]
    s, after = timed_ui(setup, "reg start", "reg wait", ["reg print"], tmp)
    r = after[0]["registration"]
    if r is None:
        sys.exit(f"the viewer's registration did not install: {after[0]}")
    return s, r["metric"]


# ---- the viewer's real window (OpenGL under Xvfb with llvmpipe), with --window ----------------

XVFB = {}


def window_env(tmp):
    if "disp" not in XVFB:
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app", "support"))
        from gui_xvfb import start_xvfb  # noqa: E402
        XVFB["proc"], XVFB["disp"] = start_xvfb()
    return dict(env_with(tmp), DISPLAY=XVFB["disp"], LIBGL_ALWAYS_SOFTWARE="1")


def window_run(fourd, steps, wait, tmp, paced=True):
    """Seconds between the window's clock lines around `steps`' start and the end of its job, in
    the real program's frame loop: waiting as an interactive run does (`idle-wait`), or with
    `paced` false frame after frame until `wait` is done."""
    script = os.path.join(tmp, "window.txt")
    lines = [f"start {fourd}", "settle", *steps[:-1], "clock", steps[-1], "idle-wait" if paced else wait, "clock",
             "quit"]
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    r = subprocess.run([exe("qrv-ui"), "--display", script], capture_output=True, text=True, timeout=1800,
                       env=window_env(tmp))
    clocks = [json.loads(line)["clock_ms"] for line in r.stdout.splitlines() if line.startswith('{"clock_ms"')]
    if r.returncode != 0 or len(clocks) != 2:
        sys.exit(f"the viewer's window run failed ({r.returncode}): {r.stderr.strip()[-500:]}")
    return (clocks[1] - clocks[0]) / 1000.0, None


def window_motion(fourd, tmp, paced=True):
    return window_run(fourd, ["motion group-menu A 0", "frame 3", "motion tick every-phase 2 on", "motion analyse"],
                      "motion-wait", tmp, paced)


def window_group(fourd, method, tmp, paced=True):
    return window_run(fourd, [f"reg method {method}", "prop open A", f"prop tick {TICK}", "prop target group A 0",
                              "prop start"], "prop-wait", tmp, paced)


# ---- qrv-dev, whole processes --------------------------------------------------------------------

def dev(args, tmp):
    t0 = time.monotonic()
    r = subprocess.run([exe("qrv-dev"), *args], capture_output=True, env=env_with(tmp))
    s = time.monotonic() - t0
    if r.returncode != 0:
        sys.exit(f"qrv-dev {' '.join(args)} failed: {r.stderr.decode(errors='replace')[-500:]}")
    return s, json.loads(r.stdout)


def dev_motion(fourd, tmp):
    s, j = dev(["motion", fourd, "--targets", "TARGET", "--models", "rigid,deformable,as-contoured",
                "--itv-margin", "0"], tmp)
    return s, j["csv"]


def dev_group(fourd, method, tmp):
    s, j = dev(["group", fourd, "--structures", STRUCT, "--method", method], tmp)
    return s, {p["phase"]: p["note"] for p in j["phases"]}


def dev_register(fourd, tmp):
    # The command's own start values are the core's; these are the front ends' (its voxel stride
    # matters to the dense engine only).
    s, j = dev(["register", os.path.join(fourd, "P00"), os.path.join(fourd, f"P{ARGS.phases // 2:02d}"), "--method",
                "bspline", "--levels", "3", "--iterations", "300", "--samples", "3000", "--grid", "32",
                "--regularization", "0.02", "--threshold", "-500"], tmp)
    return s, j


# ---- the server, over pipes ----------------------------------------------------------------------

class Server(Pipes):
    """qrv-mcp over pipes with the 4D phantom's folder open."""

    def __init__(self, fourd, tmp):
        cfg = os.path.join(tmp, "mcp.toml")
        out = os.path.join(tmp, "mcp-out")
        os.makedirs(out, exist_ok=True)
        with open(cfg, "w") as f:
            f.write(f'roots = ["{os.path.dirname(fourd)}"]\noutput_dir = "{out}"\nphi_policy = "redact"\n')
        super().__init__(exe("qrv-mcp"), tmp, ["--config", cfg])
        self.rid = 0
        self.initialize()
        opened = self.call("open_dataset", {"path": "root1/" + os.path.basename(fourd)})[1]
        self.dataset = opened["dataset"]
        groups = self.call("list_4d_groups", {"dataset": self.dataset})[1]["groups"]
        self.numbers = {m["label"]: m["series"] for m in groups[0]["members"] if m["role"] == "phase"}

    def call(self, name, arguments):
        """(seconds, the tool's JSON result)."""
        self.rid += 1
        t0 = time.monotonic()
        self.request(self.rid, "tools/call", {"name": name, "arguments": arguments})
        msg = self.response(self.rid, timeout=1800.0)[1]
        s = time.monotonic() - t0
        if "error" in msg:
            sys.exit(f"qrv-mcp {name}: {msg['error']}")
        r = msg["result"]
        if r.get("isError"):
            sys.exit(f"qrv-mcp {name}: {r['content'][0]['text']}")
        body = r.get("structuredContent")
        if body is None:
            body = json.loads(r["content"][0]["text"])
        return s, body

    def close(self):
        self.finish(timeout=60)


def server_motion(fourd, tmp):
    srv = Server(fourd, tmp)
    s, r = srv.call("analyse_motion", {"dataset": srv.dataset, "group": "1", "targets": [{"structure": "TARGET"}]})
    csv = srv.call("motion_report", {"run": r["run"], "include_csv": True})[1]["csv"]
    srv.close()
    return s, csv


def server_group(fourd, method, tmp):
    srv = Server(fourd, tmp)
    s, r = srv.call("propagate_to_group", {"dataset": srv.dataset, "group": "1", "source_series": srv.numbers["0%"],
                                           "structures": [{"structure": STRUCT}], "method": method})
    srv.close()
    return s, {p["phase"]: p["registration"] for p in r["phases"]}


def server_register(fourd, tmp):
    srv = Server(fourd, tmp)
    half = half_phase()
    s, r = srv.call("register", {"fixed": {"dataset": srv.dataset, "series": srv.numbers["0%"]},
                                 "moving": {"dataset": srv.dataset, "series": srv.numbers[half]},
                                 "method": "elastix_bspline"})
    srv.close()
    return s, r


# ---- the real-size set, with --real ------------------------------------------------------------

def real_4d(fourd, tmp):
    """Writes the real thorax's phases into `fourd` (see the module's text)."""
    import math
    import pydicom
    real = os.path.join(ARGS.real, "mirp-lung1")
    src = os.path.join(tmp, "real-src")
    os.makedirs(src)
    for name in os.listdir(os.path.join(real, "image")):
        shutil.copy(os.path.join(real, "image", name), src)
    rs = os.path.join(real, "mask_rtstruct", "1-1.dcm")
    shutil.copy(rs, src)
    ds = pydicom.dcmread(rs)
    points = []
    for roi, contours in zip(ds.StructureSetROISequence, ds.ROIContourSequence):
        if roi.ROIName == STRUCT:
            for c in contours.ContourSequence:
                xyz = [float(v) for v in c.ContourData]
                points += [xyz[i:i + 3] for i in range(0, len(xyz), 3)]
    if not points:
        sys.exit(f"{rs} holds no {STRUCT}")
    centre = ",".join(f"{sum(p[a] for p in points) / len(points):.1f}" for a in range(3))
    first = None
    for k in range(ARGS.phases):
        out = os.path.join(fourd, f"P{k:02d}")
        si = 10.0 * math.sin(2.0 * math.pi * k / ARGS.phases)
        r = subprocess.run([exe("qrv-dev"), "simulate", src, out, "--shift", "0,0,0", "--rotate", "0,0,0", "--bump",
                            f"0,0,{si:.3f}", "--bump-at", centre, "--sigma", "30"], capture_output=True,
                           env=env_with(tmp))
        if r.returncode != 0:
            sys.exit(f"qrv-dev simulate failed: {r.stderr.decode(errors='replace')[-500:]}")
        j = json.loads(r.stdout)
        if first is None:
            first = j
        else:
            for name in os.listdir(out):
                if name.startswith("RS"):
                    os.remove(os.path.join(out, name))
        cts = sorted(os.path.join(out, n) for n in os.listdir(out) if n.startswith("CT"))
        subprocess.run(["dcmodify", "-nb", "-m", f"StudyInstanceUID={first['study_uid']}", "-m",
                        f"FrameOfReferenceUID={first['frame_of_reference_uid']}", "-m",
                        f"SeriesDescription=CT {k * 100 // ARGS.phases}%", *cts], check=True,
                       stdout=subprocess.DEVNULL)
    return f"real thorax CT (mirp-lung1, {len(cts)} slices of 512 x 512), {STRUCT} on a bump of 10 mm SI"


# ---- agreement -----------------------------------------------------------------------------------

def csv_body(csv):
    """The CSV below its title line, without the registrations' time rows and the lines that name
    the workspace and the patient (the server names its dataset instead)."""
    return [line for line in csv.splitlines()[1:] if not line.startswith(("Time,s,", "Workspace,", "Patient,"))]


def untimed(note):
    """A registration's metric line without its seconds: "MSD 12.3 ▶ 4.5  (900 iters"."""
    return re.sub(r",\s*[\d.]+ s\)$", ")", note)


def phases_key(notes):
    return {re.sub(r"^CT ", "", k): untimed(v) for k, v in notes.items()}


def main():
    global ARGS, STRUCT, TICK
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--phases", type=int, default=10)
    p.add_argument("--tasks", default="motion,group,register")
    p.add_argument("--profile", action="store_true")
    p.add_argument("--window", action="store_true", help="also the viewer's real window under Xvfb")
    p.add_argument("--back-to-back", action="store_true",
                   help="with --window, also the window drawing frame after frame while the job runs")
    p.add_argument("--real", nargs="?", const=os.path.join(HERE, "..", "..", "..", "shared", "data", "real"),
                   help="the group task on ten phases of a real CT from this folder of real data")
    ARGS = p.parse_args()
    if ARGS.real:
        STRUCT, TICK = "GTV-1", 0
        if ARGS.tasks == "motion,group,register":
            ARGS.tasks = "group"
    tasks = ARGS.tasks.split(",")
    tmp = tempfile.mkdtemp(prefix="qrv_fronts_")
    try:
        fourd = os.path.join(tmp, "data", "4d")
        what = "4D phantom"
        if ARGS.real:
            what = real_4d(fourd, tmp)
        else:
            subprocess.run([exe("qrv-dev"), "gen-test-data", "--4d", str(ARGS.phases), fourd], check=True,
                           stdout=subprocess.DEVNULL, env=env_with(tmp))
        series = viewer_series(fourd, tmp)
        if ARGS.profile:
            profile(fourd, series, tmp)
            return
        notes = []
        dev_of = {}
        print(f"{what}, {ARGS.phases} phases; {os.cpu_count()} cores; {ARGS.repeats} runs each, "
              "interleaved (viewer, qrv-dev, qrv-mcp, window); load before: "
              + " ".join(open("/proc/loadavg").read().split()[:3]))
        print(f"{'front end':<10} {'task':<36} {'wall time, s (each run)':<28} {'median':>8} {'x qrv-dev':>10} "
              f"{'best':>7} {'x qrv-dev':>10}")
        pending = []

        def add(front, task, runs):
            """Keeps a row; a task's rows are printed once its qrv-dev row is in."""
            secs = [r[0] for r in runs]
            pending.append((front, task, secs))
            if front == "qrv-dev":
                dev_of[task] = (sorted(secs)[len(secs) // 2], min(secs))
            for row in [r for r in pending if r[1] in dev_of]:
                f, t, xs = row
                med, best = sorted(xs)[len(xs) // 2], min(xs)
                each = " ".join(f"{x:.1f}" for x in xs)
                print(f"{f:<10} {t:<36} {each:<28} {med:8.1f} {med / dev_of[t][0]:10.2f} {best:7.1f} "
                      f"{best / dev_of[t][1]:10.2f}", flush=True)
                pending.remove(row)
            return [r[1] for r in runs]

        for task in tasks:
            if task == "motion":
                v, d, m, w, b = [], [], [], [], []
                for _ in range(ARGS.repeats):
                    v.append(viewer_motion(fourd, series, tmp))
                    d.append(dev_motion(fourd, tmp))
                    m.append(server_motion(fourd, tmp))
                    if ARGS.window:
                        w.append(window_motion(fourd, tmp))
                        if ARGS.back_to_back:
                            b.append(window_motion(fourd, tmp, paced=False))
                if w:
                    add("window", "motion run", w)
                if b:
                    add("window b2b", "motion run", b)
                cv = add("viewer", "motion run", v)
                cd = add("qrv-dev", "motion run", d)
                cm = add("qrv-mcp", "motion run", m)
                same = csv_body(cv[0]) == csv_body(cd[0]) == csv_body(cm[0])
                notes.append(f"motion CSV (less title, names and times) the same in all three: {same}")
                if not same:
                    for other, c in (("qrv-dev", cd[0]), ("qrv-mcp", cm[0])):
                        diff = difflib.unified_diff(csv_body(cv[0]), csv_body(c), "viewer", other, lineterm="", n=0)
                        notes.extend(f"  {line}" for line in diff)
            elif task == "group":
                for label, vmethod, dmethod, smethod in (("dense B-spline", 2, "dense", "plastimatch_bspline"),
                                                         ("rigid + B-spline", 0, "bspline", "elastix_bspline")):
                    v, d, m, w, b = [], [], [], [], []
                    for _ in range(ARGS.repeats):
                        v.append(viewer_group(fourd, series, vmethod, tmp))
                        d.append(dev_group(fourd, dmethod, tmp))
                        m.append(server_group(fourd, smethod, tmp))
                        if ARGS.window:
                            w.append(window_group(fourd, vmethod, tmp))
                            if ARGS.back_to_back:
                                b.append(window_group(fourd, vmethod, tmp, paced=False))
                    task_name = f"group, {ARGS.phases} phases, {label}"
                    if w:
                        add("window", task_name, w)
                    if b:
                        add("window b2b", task_name, b)
                    nv = add("viewer", task_name, v)
                    nd = add("qrv-dev", task_name, d)
                    nm = add("qrv-mcp", task_name, m)
                    same = phases_key(nv[0]) == phases_key(nd[0]) == phases_key(nm[0])
                    notes.append(f"{task_name}: per-phase metric lines (less seconds) the same in all three: {same}")
                    if not same:
                        notes.append(f"  viewer {phases_key(nv[0])}\n  qrv-dev {phases_key(nd[0])}\n"
                                     f"  qrv-mcp {phases_key(nm[0])}")
            elif task == "register":
                v, d, m = [], [], []
                for _ in range(ARGS.repeats):
                    v.append(viewer_register(fourd, series, tmp))
                    d.append(dev_register(fourd, tmp))
                    m.append(server_register(fourd, tmp))
                rv = add("viewer", "registration, rigid + B-spline", v)
                rd = add("qrv-dev", "registration, rigid + B-spline", d)
                rm = add("qrv-mcp", "registration, rigid + B-spline", m)
                same = untimed(rv[0]) == untimed(rd[0]["metric_line"]) == untimed(rm[0]["analysis"]["summary"])
                notes.append(f"registration: the metric line (less seconds) the same in all three: {same} "
                             f"({untimed(rv[0])})")
                if not same:
                    notes.append(f"  qrv-dev {untimed(rd[0]['metric_line'])}; "
                                 f"qrv-mcp {untimed(rm[0]['analysis']['summary'])}")
            else:
                sys.exit(f"unknown task {task}")

        print(f"load after: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print(f"target: the viewer within {1.5 if ARGS.real else 1.1:.2f}x of qrv-dev (qrv-dev's times include its own loading; the "
              "viewer's and the server's do not); on a loaded machine the best of the runs is the steadier figure")
        for n in notes:
            print(n)
    finally:
        if "proc" in XVFB:
            XVFB["proc"].kill()
            XVFB["proc"].wait()
        shutil.rmtree(tmp, ignore_errors=True)


def profile(fourd, series, tmp):
    """The viewer's motion run and qrv-dev's under perf record (user space, every thread); the
    heaviest symbols of each, by share of the samples and in CPU seconds."""
    if shutil.which("perf") is None:
        sys.exit("perf is not installed (Debian: linux-perf)")
    for front in ("viewer", "qrv-dev"):
        data = os.path.join(tmp, f"perf-{front}.data")
        rec = ("perf", "record", "-q", "-e", "cpu-clock:u", "-F", "499", "-g", "-o", data, "--")
        if front == "viewer":
            s, _ = viewer_motion(fourd, series, tmp, wrap=rec)
        else:
            t0 = time.monotonic()
            subprocess.run([*rec, exe("qrv-dev"), "motion", fourd, "--targets", "TARGET", "--models",
                            "rigid,deformable,as-contoured", "--itv-margin", "0"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_with(tmp))
            s = time.monotonic() - t0
        r = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym", "--stdio",
                            "--percent-limit", "0.7", "-g", "none", "--header"], capture_output=True, text=True)
        samples = re.search(r"sample_freq.*?(\d+)", r.stdout)
        count = re.search(r"# Samples: (\S+)", r.stdout)
        print(f"== {front} motion run under perf: {s:.1f} s wall, {count.group(1) if count else '?'} samples "
              f"at 499 Hz per thread")
        for line in r.stdout.splitlines():
            if line.strip() and not line.startswith("#"):
                print(re.sub(r"\s{2,}", "  ", line.strip())[:160])
        del samples
        # The viewer's own work beside the run: its frames (ImGui, the viewer's modules, the harness).
        full = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "sym", "--stdio", "-g", "none",
                               "--percent-limit", "0"], capture_output=True, text=True).stdout
        frames = sum(float(m.group(1)) for m in re.finditer(r"^\s*([\d.]+)%.*(?:ImGui|qrv::app::|qrv::ui::)", full,
                                                               re.MULTILINE))
        print(f"-- samples in the viewer's own code (frames, ImGui, harness): {frames:.2f} %")


if __name__ == "__main__":
    main()
