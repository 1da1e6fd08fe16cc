// A long session of background calls through the official client: the server keeps the last
// finished jobs only, so its resident memory stays flat however many jobs a client starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { required, withServer } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

function residentMb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]);
  return kb / 1024;
}

// Starts one background DVH with its curves (a result of some hundred kilobytes) and waits for it.
async function oneJob(s, n) {
  const started = await s.client.callTool({
    name: "compute_dvh_async",
    arguments: { dataset: "ds1", include_curves: true },
  });
  assert.equal(started.isError, false, JSON.stringify(started));
  const job = started.structuredContent.job;
  assert.equal(job, `job${n + 1}`);  // job1 was the plain open_dataset
  for (;;) {
    const r = await s.client.callTool({ name: "job_result", arguments: { job } });
    if (!r.isError) return r;
    assert.match(r.content[0].text, /is still running/);
  }
}

test("2,000 background calls keep the server's resident memory within 20 MB", async () => {
  const layout = (home) => {
    const root = join(home, "root");
    execFileSync(dev, ["gen-test-data", join(root, "phantom")], { stdio: "ignore" });
    return `roots = [${JSON.stringify(root)}]\nphi_policy = "redact"\naudit_log = false\n`;
  };
  await withServer(exe, layout, async (s) => {
    const opened = await s.client.callTool({ name: "open_dataset", arguments: { path: "root1/phantom" } });
    assert.equal(opened.isError, false, JSON.stringify(opened));
    const total = 2000;
    const warmup = 150;  // the table full, the allocator warm: where the measurement starts
    let first = null;
    for (let n = 1; n <= warmup; ++n) first = await oneJob(s, n);
    const resultBytes = JSON.stringify(first.structuredContent).length;
    assert.ok(resultBytes > 20000, `a job's result is ${resultBytes} bytes`);
    const start = residentMb(s.pid());
    for (let n = warmup + 1; n <= total; ++n) await oneJob(s, n);
    const end = residentMb(s.pid());
    const listed = await s.client.callTool({ name: "list_jobs", arguments: {} });
    assert.equal(listed.structuredContent.jobs.length, 101);
    assert.equal(listed.structuredContent.dropped, total + 1 - 101);
    const grown = end - start;
    console.log(`resident ${start.toFixed(1)} MB -> ${end.toFixed(1)} MB after ${total - warmup} more jobs ` +
      `of ${resultBytes} bytes each (unbounded they would hold ${((total - warmup) * resultBytes / 1048576).toFixed(0)} MB)`);
    assert.ok(grown < 20, `the server grew by ${grown.toFixed(1)} MB`);
  });
});
