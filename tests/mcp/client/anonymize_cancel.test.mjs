// The SDK client against the real qrv-mcp: an anonymisation in the background of a structure set
// of 40,000 contours and a slice with a private sequence of 100,000 items stops within a second of
// cancel_job and leaves nothing behind (no folder or file in the output folder, no temporary, no
// staged copy of the source); the same folder name then takes a complete run. A plain call on
// 20,000 small slices that all share their series and instance number is answered as cancelled
// within a second, and its job ends having left nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { linkSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");
// The sanitizer builds run the same work several times slower.
const slowdown = { address: 4, thread: 10 }[process.env.QRV_SANITIZE ?? ""] ?? 1;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// The phantom's structure set with its first ROI drawn in `contours` contours (copies of its first
// contour, inserted as bytes), and its first slice with a private sequence of `items` empty items
// before the patient module; written by pydicom's reader and plain byte splicing, not by our own code.
const fixture = String.raw`
import struct, sys
import pydicom
from pydicom.filebase import DicomBytesIO
from pydicom.filewriter import write_dataset
phantom, out, contours, items = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rs = pydicom.dcmread(phantom + "/RS_synth.dcm")
seq = rs.ROIContourSequence[0].ContourSequence
buf = DicomBytesIO()
buf.is_little_endian, buf.is_implicit_VR = True, False
write_dataset(buf, seq[0])
item = b"\xfe\xff\x00\xe0" + struct.pack("<I", len(buf.getvalue())) + buf.getvalue()
raw = open(phantom + "/RS_synth.dcm", "rb").read()
head = b"\x06\x30\x40\x00SQ\x00\x00\xff\xff\xff\xff"
at = raw.index(head) + len(head)
open(out + "/RS_long.dcm", "wb").write(raw[:at] + item * (contours - len(seq)) + raw[at:])
raw = open(phantom + "/CT_000.dcm", "rb").read()
at = raw.index(b"\x10\x00\x10\x00PN", 132)
private = (b"\x09\x00\x10\x00LO\x08\x00QRV TEST" + b"\x09\x00\x10\x10SQ\x00\x00\xff\xff\xff\xff"
           + b"\xfe\xff\x00\xe0\x00\x00\x00\x00" * items + b"\xfe\xff\xdd\xe0\x00\x00\x00\x00")
open(out + "/CT_private.dcm", "wb").write(raw[:at] + private + raw[at:])
check = pydicom.dcmread(out + "/CT_private.dcm")
assert len(check[0x00091010].value) == items
assert len(pydicom.dcmread(out + "/RS_long.dcm").ROIContourSequence[0].ContourSequence) == contours
`;

// A server over the folder root of a fresh home, writing to its folder out, with its staged copies
// of the source in a private temporary folder tmp (to see them go), and the calls the tests make.
async function serve() {
  const probe = await connect(exe, []);
  const home = probe.home;
  await probe.client.close();
  const root = join(home, "root");
  const out = join(home, "out");
  const tmp = join(home, "tmp");
  for (const d of [root, out, tmp]) mkdirSync(d, { recursive: true });
  const config = join(home, "mcp.toml");
  writeFileSync(config, `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`);
  const s = await connect(exe, ["--config", config], { XDG_DATA_HOME: join(home, "data"), TMPDIR: tmp });
  const call = async (name, args) => {
    const r = await s.client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
    return r.structuredContent;
  };
  const jobOf = async (handle) => (await call("list_jobs", {})).jobs.find((j) => j.job === handle);
  const close = async () => {
    await s.close();
    await probe.close();
  };
  return { s, home, root, out, tmp, call, jobOf, close };
}

// Every entry below a folder, as paths relative to it.
function listing(dir, prefix = "") {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = join(prefix, e.name);
    out.push(rel);
    if (e.isDirectory()) out.push(...listing(join(dir, e.name), rel));
  }
  return out;
}

test("a background anonymisation of long sequences stops on cancel and leaves no output", async () => {
  const { s, home, root, out, tmp, call, jobOf, close } = await serve();
  try {
    execFileSync(dev, ["gen-test-data", "--no-extras", join(home, "phantom")], { stdio: "ignore" });
    const made = join(home, "long");
    mkdirSync(made);
    execFileSync("/usr/bin/python3", ["-c", fixture, join(home, "phantom"), made, "40000", "100000"], { stdio: "inherit" });
    // The two files, then as many links to them as make the run last past the moment the cancel
    // is sent (the copies are written only once every file is done, so the cancel must land
    // while the files are anonymised). A run that ended first is tried again with twice the files.
    // A loaded machine can hold the server's threads back for a while: a cancel that took longer
    // is tried again (up to three cancelled runs) and the quickest is judged; a run that goes on
    // to its end after the cancel is too slow every time.
    let copies = 1;
    let cancelled = 0;
    let best = Infinity;
    for (let round = 0; round < 8 && cancelled < 3 && best >= 1000 * slowdown; ++round) {
      const folder = join(root, `long_${round}`);
      mkdirSync(folder);
      for (let k = 0; k < copies; ++k)
        for (const f of ["RS_long.dcm", "CT_private.dcm"]) linkSync(join(made, f), join(folder, `${k}_${f}`));
      const name = `cancelled_${round}`;
      const started = await call("anonymize_async", { path: `root1/long_${round}`, folder: name, remove_private: false });
      let job = await jobOf(started.job);
      for (const stop = Date.now() + 300_000 * slowdown; Date.now() < stop; ) {
        job = await jobOf(started.job);
        if (job.state !== "running" || job.message.startsWith("Anonymizing")) break;
        await sleep(2);
      }
      if (job.state !== "running") {
        assert.equal(job.state, "done", JSON.stringify(job));
        copies *= 2;
        continue;
      }
      const at = job.message;
      const t0 = Date.now();
      assert.equal((await call("cancel_job", { job: started.job })).cancel_requested, true);
      for (const stop = Date.now() + 300_000 * slowdown; Date.now() < stop; ) {
        job = await jobOf(started.job);
        if (job.state !== "running") break;
        await sleep(5);
      }
      const latency = Date.now() - t0;
      if (job.state === "done") {  // the last file was already being written
        copies *= 2;
        continue;
      }
      cancelled += 1;
      assert.equal(job.state, "cancelled", JSON.stringify(job));
      console.log(`${2 * copies} files: cancel at "${at}" took ${latency} ms`);
      best = Math.min(best, latency);
      const result = await s.client.callTool({ name: "job_result", arguments: { job: started.job } });
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, /cancelled/);
      // Nothing of this run is left: no copy, no temporary, no incomplete folder, no staged source.
      const ofRun = (p) => p.split("/").some((c) => c.startsWith(name));
      const left = listing(out).filter(ofRun);
      assert.deepEqual(left, [], `left in the output folder: ${left.join(", ")}`);
      assert.deepEqual(listing(tmp), [], "left in the temporary folder");

      // The same name then takes a whole run.
      const whole = await call("anonymize", { path: `root1/long_${round}`, folder: name, remove_private: false });
      assert.equal(whole.files, 2 * copies);
      assert.ok(whole.folder.endsWith(`/${name}`), whole.folder);
      const written = listing(out).filter(ofRun);
      assert.equal(written.filter((p) => p.endsWith(".dcm")).length, 2 * copies, written.join(", "));
      assert.ok(written.every((p) => !/incomplete|tmp_anon/.test(p)), written.join(", "));
      assert.deepEqual(listing(tmp), [], "left in the temporary folder");
    }
    assert.ok(cancelled > 0, `every run ended before its cancel, the last with ${copies / 2} pairs of files`);
    assert.ok(best < 1000 * slowdown, `the quickest of ${cancelled} cancels took ${best} ms`);
  } finally {
    await close();
  }
});

// `n` small slices of one patient and one series, all with instance number 1: one slice written by
// pydicom, then copied with its SOP instance UID and position changed in place (same lengths).
const manySlices = String.raw`
import sys
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, CTImageStorage
out, n = sys.argv[1], int(sys.argv[2])
base = "1.2.826.0.1.3680043.8.498.99"
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = CTImageStorage
meta.MediaStorageSOPInstanceUID = base + ".4.1000000"
meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = Dataset()
ds.file_meta = meta
ds.SOPClassUID, ds.SOPInstanceUID = CTImageStorage, base + ".4.1000000"
ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = base + ".1", base + ".2", base + ".3"
ds.Modality, ds.PatientName, ds.PatientID, ds.StudyDate = "CT", "Many^Slices", "MANY0001", "20240101"
ds.SeriesNumber, ds.InstanceNumber = 1, 1
ds.ImagePositionPatient = ["0", "0", "999999"]
ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
ds.PixelSpacing = [1, 1]
ds.Rows = ds.Columns = 16
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
ds.PixelData = b"\xe8\x03" * 256
ds.save_as(out + "/slice.dcm", write_like_original=False)
raw = open(out + "/slice.dcm", "rb").read()
uid, z = b".4.1000000", b"\\999999"
assert raw.count(uid) == 2 and raw.count(z) == 1
for i in range(n):
    uid_i, z_i = b".4.%d" % (1000000 + i), b"\\%6d" % i
    open(out + "/slice%06d.dcm" % i, "wb").write(raw.replace(uid, uid_i).replace(z, z_i))
import os
os.remove(out + "/slice.dcm")
check = pydicom.dcmread(out + "/slice%06d.dcm" % (n - 1))
assert check.SOPInstanceUID == base + ".4.%d" % (1000000 + n - 1) and check.InstanceNumber == 1
`;

test("a plain anonymisation of 20,000 slices sharing series and instance number is answered within a second of cancel and leaves nothing", async () => {
  const { s, root, out, tmp, call, jobOf, close } = await serve();
  const files = 20000;
  try {
    mkdirSync(join(root, "many"));
    execFileSync("/usr/bin/python3", ["-c", manySlices, join(root, "many"), String(files)], { stdio: "inherit" });
    // The cancel is sent once the files are being anonymised; the waiting call is answered as
    // cancelled at once, and the job ends when the run has removed what it wrote. A run that
    // reached its end first is tried again, up to three times.
    const seen = [];
    let judged = null;
    for (let round = 0; round < 3 && !judged; ++round) {
      const name = `many_${round}`;
      let answered = null;
      const plain = s.client
        .callTool({ name: "anonymize", arguments: { path: "root1/many", folder: name } }, undefined, { timeout: 600_000 })
        .then((r) => (answered = { r, at: Date.now() }));
      let job;
      for (const stop = Date.now() + 300_000 * slowdown; !answered && Date.now() < stop; ) {
        job = (await call("list_jobs", {})).jobs.find((j) => j.tool === "anonymize" && j.state === "running");
        if (job && job.message.startsWith("Anonymizing")) break;
        await sleep(2);
      }
      if (answered || !job) {
        await plain;
        seen.push("ended before its cancel");
        continue;
      }
      const t0 = Date.now();
      assert.equal((await call("cancel_job", { job: job.job })).cancel_requested, true);
      await plain;
      if (answered.r.isError === false) {
        seen.push("done: its last files were already being written");
        continue;
      }
      let end = await jobOf(job.job);
      for (const stop = Date.now() + 600_000 * slowdown; end.state === "running" && Date.now() < stop; await sleep(5))
        end = await jobOf(job.job);
      judged = { answer: answered.at - t0, end: Date.now() - t0, result: answered.r, state: end.state, name };
      seen.push(`answered after ${judged.answer} ms, ${end.state} after ${judged.end} ms`);
    }
    console.log(`${files} files: ${seen.join("; ")}`);
    assert.ok(judged, `no run was cancelled while its files were anonymised: ${seen.join("; ")}`);
    assert.ok(judged.answer < 1000 * slowdown, `answered ${judged.answer} ms after cancel_job`);
    assert.deepEqual(judged.result._meta, { kind: "cancelled" }, JSON.stringify(judged.result));
    // Its end waits for the removal of what it wrote and of the staged copy of the source: seconds
    // on a loaded machine, not the minutes a removal one name at a time took.
    assert.equal(judged.state, "cancelled");
    assert.ok(judged.end < 20_000 * slowdown, `the run ended ${judged.end} ms after cancel_job`);
    const left = listing(out).filter((p) => p.split("/").some((c) => c.startsWith(judged.name)));
    assert.deepEqual(left, [], `left in the output folder: ${left.slice(0, 5).join(", ")}`);
    assert.deepEqual(listing(tmp), [], "left in the temporary folder");
  } finally {
    await close();
  }
});
