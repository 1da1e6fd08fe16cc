// Structure names that carry the patient's name, under the redacting policy: ROI names drawn with
// the name (with spaces, glued, two-letter parts) and a structure a tool made under such a name
// reach neither the client nor the files and folders an export writes, as RTSTRUCT or as SEG.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { filesBelow, required, withServer } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

const text = (r) => JSON.stringify(r);

// The parts of "Li Xiaoqing" and its ID; "Li" only as a word of its own ("LIVER" is no name).
const banned = /xiaoqing|lx0001|(^|[^a-z])li([^a-z]|$)/im;

test("ROI names and segment labels with the patient's name are redacted in results and in written objects", async () => {
  await withServer(exe, (home) => {
    const root = join(home, "root");
    const study = join(root, "case");
    mkdirSync(join(home, "out"), { recursive: true });
    execFileSync(dev, ["gen-test-data", study], { stdio: "ignore" });
    const files = filesBelow(study);
    execFileSync("dcmodify", ["-nb", "-i", "(0010,0010)=Li Xiaoqing", "-i", "(0010,0020)=LX0001", ...files],
      { stdio: "ignore" });
    // The phantom's ROIs are BODY, TARGET and CORD: two take the name, spaced and glued.
    execFileSync("dcmodify", ["-nb", "-m", "(3006,0020)[0].(3006,0026)=Li BODY",
      "-m", "(3006,0020)[2].(3006,0026)=XiaoqingLi_CORD", join(study, "RS_synth.dcm")], { stdio: "ignore" });
    return `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(join(home, "out"))}\nphi_policy = "redact"\n`;
  }, async (s, home) => {
    const seen = [];
    const notes = [];
    const attempt = async (name, args) => {
      const r = await s.client.callTool({ name, arguments: args }, undefined, { onprogress: (p) => notes.push(p) });
      seen.push(r);
      return r;
    };
    const call = async (name, args) => {
      const r = await attempt(name, args);
      assert.equal(r.isError, false, text(r));
      return r.structuredContent;
    };
    await call("open_dataset", { path: "root1/case" });
    const listed = await call("list_structures", { dataset: "ds1" });
    assert.match(text(listed), /TARGET/);
    // A structure a caller names after the patient, kept in memory as named.
    const made = await call("combine_structures", {
      dataset: "ds1", op: "union", name: "LIVER Li", operands: [{ structure: "TARGET" }, { structure: "TARGET" }],
    });
    assert.equal(made.pieces, 1);
    await call("list_structures", { dataset: "ds1" });
    // An error that quotes the caller's names.
    const missing = await attempt("combine_structures", {
      dataset: "ds1", op: "union", name: "Li 2", operands: [{ structure: "Xiaoqing_GTV" }, { structure: "TARGET" }],
    });
    assert.equal(missing.isError, true, text(missing));
    assert.match(missing.content[0].text, /\[redacted\]_GTV/);  // the name was quoted, and redacted
    await call("export", { dataset: "ds1", format: "rtstruct", folder: "as_rtstruct" });
    await call("export", { dataset: "ds1", format: "seg", folder: "as_seg" });
    for (const r of seen) assert.ok(!banned.test(text(r)), text(r));
    assert.ok(!banned.test(text(notes)), text(notes));

    const written = filesBelow(join(home, "out"));
    assert.ok(written.length > 0);
    const structures = { as_rtstruct: [], as_seg: [] };
    for (const f of written) {
      const shown = f.slice(join(home, "out").length);
      assert.ok(!banned.test(shown), shown);
      const dump = execFileSync("dcmdump", ["+U8", f], { encoding: "utf8" });
      assert.ok(!banned.test(dump), `${shown}: ${dump.split("\n").filter((l) => banned.test(l)).join("\n")}`);
      const names = [...dump.matchAll(/\((?:3006,0026|0062,0005)\) LO \[(.*)\]\s+#/g)].map((m) => m[1]);
      for (const kind of Object.keys(structures)) if (shown.includes(`/${kind}/`)) structures[kind].push(...names);
    }
    // What is not a name stays: the other words of each name, and the untouched ROI.
    for (const [kind, names] of Object.entries(structures)) {
      for (const word of ["BODY", "TARGET", "CORD", "LIVER"])
        assert.ok(names.some((n) => n.includes(word)), `${kind}: ${word} among ${names.join(", ")}`);
    }
    const log = filesBelow(join(home, "data")).filter((f) => /audit-\d{8}\.log$/.test(f)).map((f) => readFileSync(f, "utf8"));
    assert.equal(log.length, 1);
    assert.ok(!banned.test(log[0]), log[0]);
  });
});
