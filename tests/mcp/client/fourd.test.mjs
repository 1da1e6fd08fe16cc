// The SDK client against the real qrv-mcp on the generated 4D CT: a motion run in the background
// shows the phase it works on in list_jobs and stops on cancel_job within a phase, filing nothing; a long
// synchronous group run stays alive under a short request timeout through its progress.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function session() {
  const probe = await connect(exe, []);
  const home = probe.home;
  await probe.client.close();
  const root = join(home, "root");
  const out = join(home, "out");
  mkdirSync(root, { recursive: true });
  mkdirSync(out, { recursive: true });
  execFileSync(dev, ["gen-test-data", "--4d", "10", join(root, "4d")], { stdio: "ignore" });
  const config = join(home, "mcp.toml");
  writeFileSync(config, `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`);
  const s = await connect(exe, ["--config", config], { XDG_DATA_HOME: join(home, "data") });
  const call = async (name, args, options) => {
    const r = await s.client.callTool({ name, arguments: args }, undefined, options);
    assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
    return r.structuredContent;
  };
  return { s, probe, call };
}

test("a background motion run reports its phase and stops on cancel", async () => {
  const { s, probe, call } = await session();
  try {
    assert.equal((await call("open_dataset", { path: "root1/4d" })).dataset, "ds1");
    const args = { dataset: "ds1", group: "1", targets: [{ structure: "TARGET" }], reference_structure: { structure: "CORD" } };
    const started = await call("analyse_motion_async", { ...args, iterations: 1000 });
    const phases = new Set();
    let last = -1;
    let rising = true;
    let job;
    // Bounded by time, not by polls: under the sanitizer builds on a busy machine one phase takes
    // minutes.
    const seen = Date.now() + 480_000;
    // The phases run side by side, and the job shows the first one not yet done: one phase's own
    // text ("Phase 10%: …", not the "Phase 10% to 90%: …" of the start) while it runs.
    const working = () => [...phases].some((p) => !p.includes(" to "));
    while (Date.now() < seen && !(working() && last > 0)) {
      job = (await call("list_jobs", {})).jobs.find((j) => j.job === started.job);
      if (job.state !== "running") break;
      const m = /^Phase ([^:]+):/.exec(job.message);
      if (m) phases.add(m[1]);
      if (job.progress < last) rising = false;
      last = job.progress;
      await sleep(25);
    }
    assert.equal(job.state, "running", JSON.stringify(job));
    assert.ok(working(), `phase messages: ${[...phases]}`);
    assert.ok(rising, "progress went back");
    assert.ok(last > 0, `progress ${last}`);

    const phaseAtCancel = job.message;
    const t0 = Date.now();
    assert.equal((await call("cancel_job", { job: started.job })).cancel_requested, true);
    for (const stop = Date.now() + 300_000; Date.now() < stop; ) {
      job = (await call("list_jobs", {})).jobs.find((j) => j.job === started.job);
      if (job.state !== "running") break;
      await sleep(10);
    }
    const latency = Date.now() - t0;
    assert.equal(job.state, "cancelled", JSON.stringify(job));
    const result = await s.client.callTool({ name: "job_result", arguments: { job: started.job } });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /cancelled/);
    console.log(`cancel took ${latency} ms (at "${phaseAtCancel}")`);
    const described = await call("describe_session", {});
    assert.equal(JSON.stringify(described).includes("run1"), false, JSON.stringify(described));

    // Nothing was filed: the next success is still run1.
    const quick = await call("analyse_motion", { ...args, phases: ["10%"], levels: 2, iterations: 60, samples: 2000 });
    assert.equal(quick.run, "run1");
  } finally {
    await s.close();
    await probe.close();
  }
});

test("a synchronous group run outlives a short request timeout through its progress", async () => {
  const timeoutMs = 3000;
  const { s, probe, call } = await session();
  try {
    assert.equal((await call("open_dataset", { path: "root1/4d" })).dataset, "ds1");
    const t0 = Date.now();
    const times = [t0];
    const r = await call(
      "propagate_to_group",
      { dataset: "ds1", group: "1", structures: [{ structure: "TARGET" }], iterations: 1200 },
      // The phases run side by side; the run still takes several seconds on an idle machine
      // (minutes under the sanitizers): a 3 s timeout is at stake every time, and the server's
      // quarter-second progress keeps resetting it.
      { timeout: timeoutMs, resetTimeoutOnProgress: true, onprogress: () => times.push(Date.now()) },
    );
    times.push(Date.now());
    const seconds = (Date.now() - t0) / 1000;
    assert.ok(seconds > timeoutMs / 1000, `the run took only ${seconds} s: the timeout was never at stake`);
    assert.equal(r.greg, "greg1");
    assert.equal(r.phases.length, 10);
    // What kept the call alive: notifications all through the run, no stretch without one as
    // long as the timeout (how many there are, and the longest stretch, depend on how fast the
    // machine runs the phases: a machine loaded far past its cores has shown stretches of 1.5 s).
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    console.log(`${times.length - 2} progress notifications over ${seconds} s, the longest stretch ${Math.max(...gaps)} ms`);
    assert.ok(times.length > 3, `${times.length - 2} progress notifications`);
    assert.ok(times.length - 2 >= seconds, `${times.length - 2} progress notifications over ${seconds} s`);
    assert.ok(Math.max(...gaps) < timeoutMs, `a stretch of ${Math.max(...gaps)} ms without progress`);
  } finally {
    await s.close();
    await probe.close();
  }
});
