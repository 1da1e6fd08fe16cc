// The SDK client against the real qrv-mcp: while a registration runs, each of the six read-only
// tools answers what it answered before the run (with a note saying a call is running), a missing
// handle is still "not found", and a computing call is refused with the kind "busy".
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { required, withServer } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

const layout = (home) => {
  const root = join(home, "root");
  const out = join(home, "out");
  mkdirSync(root, { recursive: true });
  mkdirSync(out, { recursive: true });
  execFileSync(dev, ["gen-reg-pair", root], { stdio: "ignore" });
  return `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`;
};

test("every read-only tool answers while a computation runs; a computing call is refused as busy", async () => {
  await withServer(exe, layout, async (s) => {
    const raw = (name, args) => s.client.callTool({ name, arguments: args });
    const call = async (name, args) => {
      const r = await raw(name, args);
      assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
      return r.structuredContent;
    };
    await call("open_dataset", { path: "root1/A" });
    await call("open_dataset", { path: "root1/B" });
    assert.equal((await call("register", { fixed: { dataset: "ds1" }, moving: { dataset: "ds2" }, levels: 1, iterations: 20, samples: 1000 })).reg, "reg1");
    const asks = [
      ["describe_session", {}],
      ["describe_dataset", { dataset: "ds2" }],
      ["list_structures", { dataset: "ds1" }],
      ["list_4d_groups", { dataset: "ds1" }],
      ["describe_registration", { reg: "reg1" }],
      ["describe_registration", { reg: "reg7" }],
      ["motion_report", { run: "run1" }],
      ["list_4d_groups", { dataset: "ds5" }],
    ];
    // A run can end (or fail) before a poll sees it holding the session, however long it is meant
    // to take: then another, with more samples, is started, each measured against what the server
    // answered just before it.
    let during = 0;
    const ends = [];
    for (let attempt = 0; attempt < 4 && during === 0; attempt++) {
      // What each answers with the server idle: the truth the answers while busy are held to.
      const before = [];
      for (const [name, args] of asks) before.push(await raw(name, args));
      assert.equal(before.filter((r) => r.isError).length, 3, JSON.stringify(before));

      const started = await call("register_async", {
        fixed: { dataset: "ds1" }, moving: { dataset: "ds2" }, levels: 3, iterations: 2000, samples: 8000 << attempt,
      });
      const job = async () => (await call("list_jobs", {})).jobs.find((j) => j.job === started.job);
      while ((await job()).state === "running") {
        // A computing call is refused while the run holds the session; once it is answered, the
        // run has given the session back and there is nothing more to see while it runs.
        const busy = await raw("compare_structures", { a: { dataset: "ds1", structure: "TARGET" }, b: { dataset: "ds2", structure: "TARGET" } });
        if (!busy.isError) break;
        assert.deepEqual(busy._meta, { kind: "busy" }, JSON.stringify(busy));
        const answers = [];
        for (const [name, args] of asks) answers.push(await raw(name, args));
        // Not yet begun, or finishing: the answers are then the current state, not the one held.
        if (!answers[0].structuredContent.note?.includes("register is running")) continue;
        ++during;
        for (let i = 0; i < asks.length; i++) {
          const [got, was] = [answers[i], before[i]];
          assert.equal(got.isError, was.isError, `${asks[i][0]}: ${JSON.stringify(got)}`);
          if (was.isError) {
            assert.deepEqual(got, was, asks[i][0]);
            continue;
          }
          assert.match(got.structuredContent.note, /register is running and its changes are not shown yet/);
          const { note, ...rest } = got.structuredContent;
          assert.deepEqual(rest, was.structuredContent, asks[i][0]);
        }
        if (during >= 3) break;
      }
      if (during > 0) await call("cancel_job", { job: started.job });
      let end;
      while ((end = await job()).state === "running") await new Promise((ok) => setTimeout(ok, 20));
      ends.push(`${end.state}: ${end.message}`);
      // Asked to stop while it ran, it stops as cancelled, unless it had finished on its own first.
      if (during > 0) assert.ok(["cancelled", "done"].includes(end.state), JSON.stringify(end));
    }
    assert.ok(during > 0, `no read-only call was answered while a registration ran: ${JSON.stringify(ends)}`);
  });
});
