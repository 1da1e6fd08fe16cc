// The SDK client against the real qrv-mcp: a registration run in the background and polled to
// its end, the target carried across it and compared with the fixed side's own, and the
// deformation written out; a run that cannot improve says so, and a run's progress rises.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { required, withServer } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

// A server whose one root holds the registration pair A and B (and what `prepare` adds to it),
// and a `call` that fails the test on a tool error.
async function withPair(prepare, body) {
  const layout = (home) => {
    const root = join(home, "root");
    const out = join(home, "out");
    mkdirSync(root, { recursive: true });
    mkdirSync(out, { recursive: true });
    execFileSync(dev, ["gen-reg-pair", root], { stdio: "ignore" });
    prepare(root);
    return `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`;
  };
  await withServer(exe, layout, async (s, home) => {
    const call = async (name, args, options) => {
      const r = await s.client.callTool({ name, arguments: args }, undefined, options);
      assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
      return r.structuredContent;
    };
    await body(call, home);
  });
}

test("register in the background, propagate, export the registration", async () => {
  await withPair(() => {}, async (call, home) => {
    assert.equal((await call("open_dataset", { path: "root1/A" })).dataset, "ds1");
    assert.equal((await call("open_dataset", { path: "root1/B" })).dataset, "ds2");

    const started = await call("register_async", {
      fixed: { dataset: "ds1" }, moving: { dataset: "ds2" }, levels: 2, iterations: 120, samples: 2000,
    });
    let jobs;
    for (let i = 0; i < 600; i++) {
      jobs = (await call("list_jobs", {})).jobs;
      if (jobs.find((j) => j.job === started.job).state !== "running") break;
      await new Promise((ok) => setTimeout(ok, 50));
    }
    assert.equal(jobs.find((j) => j.job === started.job).state, "done", JSON.stringify(jobs));
    const reg = await call("job_result", { job: started.job });
    assert.equal(reg.reg, "reg1");
    assert.ok(Math.abs(reg.analysis.translation_mm[0] - 6) < 0.5, JSON.stringify(reg.analysis));

    const prop = await call("propagate", { reg: "reg1", structures: [{ structure: "TARGET" }], to: "fixed" });
    assert.equal(prop.structures[0].landed_as, "TARGET (from ds2)");
    assert.ok(prop.structures[0].voxels > 0);
    const listed = JSON.stringify(await call("list_structures", { dataset: "ds1" }));
    assert.ok(listed.includes("TARGET (from ds2)"), listed);

    // The carried target lies over A's own: compared on A's lattice, in one frame of reference.
    const cmp = await call("compare_structures", {
      a: { dataset: "ds1", structure: "TARGET" }, b: { dataset: "ds1", structure: "TARGET (from ds2)" },
    });
    assert.ok(cmp.dice >= 0.95, JSON.stringify(cmp));
    assert.equal(cmp.same_frame_of_reference, true);
    assert.equal(cmp.warning, undefined);

    const written = await call("export_registration", { reg: "reg1" });
    assert.deepEqual(written.grid_dims, [32, 32, 14]);
    assert.deepEqual(written.step_mm, [6, 6, 6]);
    assert.equal(written.file, "output/session/reg1-registration/reg1.dcm");
    assert.ok(!JSON.stringify(written).includes(home), "a real path left the server");
  });
});

test("a registration from an exact match is sound and silent, and its progress rises", async () => {
  await withPair((root) => cpSync(join(root, "A"), join(root, "A copy"), { recursive: true }), async (call) => {
    await call("open_dataset", { path: "root1/A" });
    await call("open_dataset", { path: "root1/B" });
    await call("open_dataset", { path: "root1/A copy" });

    // An image registered onto a copy of itself starts at an exact match: there is nothing to
    // improve, so the result is not failed and says nothing of improving.
    const stuck = await call("register", { fixed: { dataset: "ds1" }, moving: { dataset: "ds3" }, levels: 1, iterations: 0 });
    assert.ok(!(stuck.analysis.warnings ?? []).some((w) => w.startsWith("the similarity did not improve")),
      JSON.stringify(stuck.analysis));
    assert.equal(stuck.analysis.failed, false, JSON.stringify(stuck.analysis));

    // A full run reports a fraction that rises through its levels and iterations.
    const fractions = [];
    const full = await call("register", { fixed: { dataset: "ds1" }, moving: { dataset: "ds2" }, levels: 3, iterations: 600, samples: 8000 },
      { onprogress: (p) => fractions.push(p.progress / (p.total ?? 1)), resetTimeoutOnProgress: true, timeout: 600000 });
    assert.ok(!(full.analysis.warnings ?? []).some((w) => w.startsWith("the similarity did not improve")),
      JSON.stringify(full.analysis));
    assert.ok(fractions.length >= 2, JSON.stringify(fractions));
    for (let i = 1; i < fractions.length; i++) assert.ok(fractions[i] >= fractions[i - 1], JSON.stringify(fractions));
    assert.ok(fractions[fractions.length - 1] > fractions[0], JSON.stringify(fractions));
  });
});

test("the read-only tools answer while a registration runs, from the state before it", async () => {
  await withPair(() => {}, async (call) => {
    await call("open_dataset", { path: "root1/A" });
    await call("open_dataset", { path: "root1/B" });
    const started = await call("register_async", {
      fixed: { dataset: "ds1" }, moving: { dataset: "ds2" }, levels: 3, iterations: 600, samples: 8000,
    });
    const state = async () => (await call("list_jobs", {})).jobs.find((j) => j.job === started.job).state;
    let during = 0;
    while ((await state()) === "running") {
      // `call` fails the test on any tool error, a busy refusal among them.
      const session = await call("describe_session", {});
      const listed = await call("list_structures", { dataset: "ds2" });
      const described = await call("describe_dataset", { dataset: "ds1" });
      assert.ok(listed.structures.some((st) => st.name === "TARGET"), JSON.stringify(listed));
      assert.equal(session.datasets.length, 2, JSON.stringify(session));
      assert.equal(described.dataset, "ds1", JSON.stringify(described));
      // Answered from the state before the run, or (while the server finishes it) after it.
      if (/register is running/.test(session.note ?? "")) {
        ++during;
        assert.equal(session.registrations.length, 0, JSON.stringify(session));
      } else if (session.note !== undefined) {
        assert.match(session.note, /the state register left/);
        assert.equal(session.registrations.length, 1, JSON.stringify(session));
      }
    }
    assert.ok(during > 0, "no read-only call was answered while the registration ran");
    assert.equal(await state(), "done");
    const after = await call("describe_session", {});
    assert.equal(after.note, undefined);
    assert.equal(after.registrations.length, 1);
  });
});
