// What the server promises a client, checked through the official client over pipes: nothing
// outside the roots is read, copied or listed through a link; no identifying value reaches the
// client before the check of the files it came from, in progress or in the job table; short
// values are redacted at camel-case and digit boundaries; the job table stays flat over a long
// session; an argument error names its field.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, symlinkSync, unlinkSync } from "node:fs";
import { join } from "node:path";
import { filesBelow, required, withServer } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

// The phantom written into `dir`, every file given the patient's name and ID and the series
// description.
function phantom(dir, name, id, description) {
  execFileSync(dev, ["gen-test-data", dir], { stdio: "ignore" });
  const args = ["-nb", "-i", `(0010,0010)=${name}`, "-i", `(0010,0020)=${id}`];
  if (description) args.push("-i", `(0008,103E)=${description}`);
  execFileSync("dcmodify", [...args, ...filesBelow(dir)], { stdio: "ignore" });
}

const serve = (layout, body) => withServer(exe, layout, body);

const text = (r) => JSON.stringify(r);

test("a link out of a root: the four walking tools read, copy and file nothing from outside", async () => {
  const OUTSIDE_ID = "OUT0047";
  await serve((home) => {
    const root = join(home, "root");
    const outside = join(home, "outside");
    mkdirSync(join(root, "trap"), { recursive: true });
    mkdirSync(join(home, "out"), { recursive: true });
    phantom(join(outside, "study"), "OUTSIDE^PATIENT", OUTSIDE_ID);
    phantom(join(root, "case"), "INSIDE^PATIENT", "IN0001");
    // A folder link and a file link, both leading out of the root.
    symlinkSync(join(outside, "study"), join(root, "trap", "linked"));
    const oneFile = filesBelow(join(outside, "study")).find((f) => f.endsWith(".dcm"));
    symlinkSync(oneFile, join(root, "trap", "one.dcm"));
    return `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(join(home, "out"))}\n` +
      `phi_policy = "allow"\n`;
  }, async (s, home) => {
    const call = (name, args) => s.client.callTool({ name, arguments: args });
    const seen = [];
    for (const name of ["open_dataset", "anonymize", "import_to_archive"]) {
      const r = await call(name, { path: "root1/trap" });
      seen.push(r);
      if (name === "import_to_archive") {
        // A folder that holds no DICOM file inside the roots gives the import's summary: nothing filed.
        assert.equal(r.isError, false, `${name}: ${text(r)}`);
        assert.match(r.structuredContent.summary, /^0 file\(s\) filed under 0 patient\(s\)/);
      } else {
        assert.equal(r.isError, true, `${name}: ${text(r)}`);
      }
      // The link given itself is outside.
      const direct = await call(name, { path: "root1/trap/linked" });
      seen.push(direct);
      assert.equal(direct.isError, true, `${name}: ${text(direct)}`);
      assert.match(direct.content[0].text, /is outside the configured roots/);
    }
    // Beside files inside, the skipped links are counted, never named.
    symlinkSync(join(home, "root", "case"), join(home, "root", "trap", "inside"));
    const mixed = await call("import_to_archive", { path: "root1/trap" });
    seen.push(mixed);
    assert.equal(mixed.isError, false, text(mixed));
    assert.match(mixed.structuredContent.warnings[0], /^\d+ file\(s\) were skipped: they lead outside the readable folders$/);
    assert.ok(!text(mixed).includes("one.dcm") && !text(mixed).includes("linked"), text(mixed));

    // Export re-reads the source files of an opened dataset: one replaced by a link out is refused.
    const opened = await call("open_dataset", { path: "root1/case" });
    assert.equal(opened.isError, false, text(opened));
    const ct = filesBelow(join(home, "root", "case")).filter((f) => f.includes("CT")).sort()[0];
    assert.ok(ct, "the phantom has CT files");
    unlinkSync(ct);
    symlinkSync(filesBelow(join(home, "outside", "study")).filter((f) => f.includes("CT")).sort()[0], ct);
    const exported = await call("export", { dataset: "ds1", include_images: true });
    seen.push(exported);
    assert.equal(exported.isError, true, text(exported));
    assert.match(exported.content[0].text, /lead outside the readable folders; nothing was exported/);

    // Nothing of the outside patient was written anywhere in the home, nor shown.
    for (const f of filesBelow(home)) {
      if (f.startsWith(join(home, "outside"))) continue;
      assert.ok(!readFileSync(f).includes(OUTSIDE_ID), `${f} holds the outside patient`);
    }
    assert.ok(!text(seen).includes(OUTSIDE_ID) && !text(seen).includes("OUTSIDE"), text(seen));
  });
});

test("no name reaches the client while a dataset opens, by progress token or by polling the job", async () => {
  await serve((home) => {
    const root = join(home, "root");
    phantom(join(root, "smith"), "SMITH^ANNA", "SA0047", "SMITH^ANNA thorax");
    return `roots = [${JSON.stringify(root)}]\nphi_policy = "redact"\n`;
  }, async (s) => {
    // The loader's own texts ("… of series SMITH^ANNA thorax") never reach the client; a result
    // shows the description after the check, redacted ("anon_… thorax").
    const banned = /smith|anna|sa0047|thorax/i;
    const identifying = /smith|anna|sa0047/i;
    const notes = [];
    const opened = await s.client.callTool({ name: "open_dataset", arguments: { path: "root1/smith" } }, undefined,
      { onprogress: (p) => notes.push(p) });
    assert.equal(opened.isError, false, text(opened));
    assert.ok(!banned.test(text(notes)), text(notes));
    assert.ok(!identifying.test(text(opened)), text(opened));

    // A small dataset can open before the first poll: the job is started again (up to twenty
    // times) until a poll finds it running.
    const listings = [];
    let running = 0;
    let job;
    for (let attempt = 0; attempt < 20 && running === 0; ++attempt) {
      const started = await s.client.callTool({ name: "open_dataset_async", arguments: { path: "root1/smith" } });
      assert.equal(started.isError, false, text(started));
      job = started.structuredContent.job;
      for (;;) {
        const l = await s.client.callTool({ name: "list_jobs", arguments: {} });
        listings.push(l.structuredContent);
        const mine = l.structuredContent.jobs.find((j) => j.job === job);
        if (mine.state !== "running") break;
        ++running;
      }
      if (running === 0) {
        // Opened before the poll: its dataset is closed again, so that the attempts stay within
        // the server's maximum of open datasets.
        const done = await s.client.callTool({ name: "job_result", arguments: { job } });
        assert.equal(done.isError, false, text(done));
        const id = done.structuredContent?.dataset;
        assert.ok(id, text(done));
        const closed = await s.client.callTool({ name: "close_dataset", arguments: { dataset: id } });
        assert.equal(closed.isError, false, text(closed));
      }
    }
    assert.ok(running > 0, "the job was polled while it ran");
    assert.ok(!banned.test(text(listings)), text(listings.filter((l) => banned.test(text(l)))));
    const result = await s.client.callTool({ name: "job_result", arguments: { job } });
    assert.equal(result.isError, false, text(result));
    assert.ok(!identifying.test(text(result)), text(result));
  });
});

test("short values are redacted at camel-case and digit boundaries, in results and in the audit log", async () => {
  await serve((home) => {
    mkdirSync(join(home, "other"), { recursive: true });
    const root = join(home, "root");
    phantom(join(root, "JohnDoe2"), "DOE^JOHN", "JD0001");
    return `roots = [${JSON.stringify(join(home, "other"))}, ${JSON.stringify(root)}]\nphi_policy = "redact"\n`;
  }, async (s, home) => {
    const opened = await s.client.callTool({ name: "open_dataset", arguments: { path: "root2/JohnDoe2" } });
    assert.equal(opened.isError, false, text(opened));
    assert.equal(opened.structuredContent.origin, "root2/[redacted]2");  // JohnDoe is learned glued
    const described = await s.client.callTool({ name: "describe_dataset", arguments: { dataset: "ds1" } });
    assert.ok(!/john|doe/i.test(text(described)), text(described));
    const logs = filesBelow(join(home, "data")).filter((f) => /audit-\d{8}\.log$/.test(f));
    assert.equal(logs.length, 1, logs.join(", "));
    const log = readFileSync(logs[0], "utf8");
    assert.match(log, /open_dataset/);
    assert.ok(!/john|doe/i.test(log), log);
  });
});

test("a wrong-typed argument names its field", async () => {
  await serve((home) => {
    const root = join(home, "root");
    mkdirSync(root, { recursive: true });
    return `roots = [${JSON.stringify(root)}]\n`;
  }, async (s) => {
    const cases = [
      [{ dataset: "ds1", series: 2.5 }, "arguments of compute_dvh: series: invalid type: floating point `2.5`, expected a whole number ≥ 0 and ≤ 4294967295"],
      [{ dataset: "ds1", structures: [{ structure: 3 }] },
        "arguments of compute_dvh: structures: [0]: structure: invalid type: integer `3`, expected a string"],
      [{ dataset: 7 }, "arguments of compute_dvh: dataset: invalid type: integer `7`, expected a string"],
    ];
    for (const [args, want] of cases) {
      const r = await s.client.callTool({ name: "compute_dvh", arguments: args });
      assert.equal(r.isError, true, text(r));
      assert.equal(r.content[0].text, want);
    }
  });
});

test("a name written with spaces and glued in either order reaches no result, error, progress, audit line or folder", async () => {
  const cases = [
    { name: "Johnny Anonymous", id: "JA0001", description: "Johnny thorax", banned: /johnny|anonymous|ja0001/i },
    { name: "DOE^JANE", id: "DJ0002", description: "CT janedoe", banned: /doe(?!s)|jane|dj0002/i /* "does" is no name */ },
  ];
  for (const c of cases) {
    await serve((home) => {
      const root = join(home, "root");
      const out = join(home, "out");
      mkdirSync(out, { recursive: true });
      phantom(join(root, "Jane_Doe_Johnny_Anonymous"), c.name, c.id, c.description);
      return `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`;
    }, async (s, home) => {
      const seen = [];
      const notes = [];
      const call = async (name, args) => {
        const r = await s.client.callTool({ name, arguments: args }, undefined, { onprogress: (p) => notes.push(p) });
        seen.push(r);
        return r;
      };
      const opened = await call("open_dataset", { path: "root1/Jane_Doe_Johnny_Anonymous" });
      assert.equal(opened.isError, false, text(opened));
      await call("describe_dataset", { dataset: "ds1" });
      await call("list_structures", { dataset: "ds1" });
      await call("describe_session", {});
      const missing = await call("open_dataset", { path: "root1/Jane_Doe_Johnny_Anonymous/JohnnyAnonymous" });
      assert.equal(missing.isError, true);
      const exported = await call("export", { dataset: "ds1", include_images: true, folder: "JANEDOE_Johnny" });
      assert.equal(exported.isError, false, text(exported));
      for (const r of seen) assert.ok(!c.banned.test(text(r)), `${c.name}: ${text(r)}`);
      assert.ok(!c.banned.test(text(notes)), text(notes));
      const log = filesBelow(join(home, "data")).filter((f) => /audit-\d{8}\.log$/.test(f)).map((f) => readFileSync(f, "utf8"));
      assert.equal(log.length, 1);
      assert.ok(!c.banned.test(log[0]), log[0]);
      // The folders the export wrote (the client's own folder name included) carry no part.
      const written = filesBelow(join(home, "out")).map((f) => f.slice(join(home, "out").length));
      assert.ok(written.length > 0);
      for (const f of written) assert.ok(!c.banned.test(f), f);
    });
  }
});
