// The SDK client against the real qrv-mcp: a plain (not background) anonymisation is a job that
// list_jobs shows while the client waits for it, and cancel_job from the same client answers the
// waiting call within a second, as cancelled, whether or not the run has stopped yet; the job then
// ends and the server takes the next call.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");
const slowdown = { address: 4, thread: 10 }[process.env.QRV_SANITIZE ?? ""] ?? 1;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

test("cancel_job answers a waiting plain call within a second", async () => {
  const probe = await connect(exe, []);
  const home = probe.home;
  await probe.client.close();
  const root = join(home, "root");
  const out = join(home, "out");
  mkdirSync(root, { recursive: true });
  mkdirSync(out, { recursive: true });
  execFileSync(dev, ["gen-test-data", "--no-extras", join(home, "phantom")], { stdio: "ignore" });
  const config = join(home, "mcp.toml");
  writeFileSync(config, `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`);
  const s = await connect(exe, ["--config", config], { XDG_DATA_HOME: join(home, "data") });
  const call = async (name, args) => {
    const r = await s.client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
    return r.structuredContent;
  };
  try {
    // Hard-linked copies of the phantom (the same names in each), doubled until the run is still
    // going when the cancel is sent.
    let copies = 16;
    let judged = null;
    for (let round = 0; round < 7 && !judged; ++round, copies *= 2) {
      const folder = join(root, `copies_${round}`);
      mkdirSync(folder);
      for (let k = 0; k < copies; ++k) execFileSync("cp", ["-al", join(home, "phantom"), join(folder, `c${k}`)]);
      let answered = null;
      const plain = s.client
        .callTool({ name: "anonymize", arguments: { path: `root1/copies_${round}`, folder: `run_${round}` } }, undefined,
          { timeout: 600_000 })
        .then((r) => (answered = { r, at: Date.now() }));
      let job;
      for (const stop = Date.now() + 60_000 * slowdown; !answered && Date.now() < stop; ) {
        job = (await call("list_jobs", {})).jobs.find((j) => j.tool === "anonymize" && j.state === "running");
        if (job && job.message.startsWith("Anonymizing")) break;
        await sleep(5);
      }
      if (answered || !job) {
        await plain;
        continue;
      }
      const t0 = Date.now();
      assert.deepEqual(await call("cancel_job", { job: job.job }), { cancel_requested: true, job: job.job });
      await plain;
      if (answered.r.isError === false) continue;  // it finished before the cancel reached it
      judged = { latency: answered.at - t0, result: answered.r, job: job.job, files: 43 * copies };
    }
    assert.ok(judged, "every run ended before its cancel");
    console.log(`${judged.files} files: the plain call was answered ${judged.latency} ms after cancel_job`);
    assert.ok(judged.latency < 1000 * slowdown, `answered ${judged.latency} ms after cancel_job`);
    assert.deepEqual(judged.result._meta, { kind: "cancelled" }, JSON.stringify(judged.result));
    assert.match(judged.result.content[0].text, /cancelled/);
    // The job ends (stopped, or done when it ran to its end regardless), and the next call runs.
    let state = "running";
    for (const stop = Date.now() + 600_000 * slowdown; state === "running" && Date.now() < stop; await sleep(20))
      state = (await call("list_jobs", {})).jobs.find((j) => j.job === judged.job).state;
    assert.ok(["cancelled", "done"].includes(state), state);
    assert.equal((await call("describe_session", {})).note, undefined);
  } finally {
    await s.close();
    await probe.close();
  }
});
