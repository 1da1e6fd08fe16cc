// The SDK client against the protocol side over test tools: handshake, lists, schemas, progress,
// jobs, cancellation, prompt and pages, errors.
import { test } from "node:test";
import assert from "node:assert/strict";
import Ajv2020 from "ajv/dist/2020.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { connect, required } from "./harness.mjs";

const fake = required("QRV_MCP_FAKE");

test("handshake, server information and the lists", async () => {
  const s = await connect(fake);
  try {
    const info = s.client.getServerVersion();
    assert.equal(info.name, "qrv-mcp");
    assert.equal(info.title, "Quorvia");
    assert.match(info.version, /^\d+\.\d+\.\d+$/);
    const caps = s.client.getServerCapabilities();
    assert.deepEqual(Object.keys(caps).sort(), ["prompts", "resources", "tools"]);
    assert.match(s.client.getInstructions(), /^Quorvia as tools\./);

    const { tools } = await s.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["slow", "slow_async", "boom", "boom_async", "fail", "echo",
      "list_jobs", "job_result", "cancel_job"]);
    const ajv = new Ajv2020({ strict: false });
    for (const t of tools) {
      assert.equal(t.inputSchema.type, "object", t.name);
      ajv.compile(t.inputSchema);
    }
    assert.deepEqual(await s.client.ping(), {});
    await assert.rejects(s.client.setLoggingLevel("info"), (e) => e instanceof McpError && e.code === -32601);
    assert.equal(s.stderr(), "");
  } finally {
    await s.close();
  }
});

test("prompt and pages", async () => {
  const s = await connect(fake);
  try {
    const p = await s.client.getPrompt({ name: "heart_target_propagation" });
    const text = p.messages[0].content.text;
    assert.equal((text.match(/\(ask the user for /g) ?? []).length, 4);
    await assert.rejects(s.client.getPrompt({ name: "other" }), (e) => e.code === -32602 && /no prompt 'other'/.test(e.message));
    const { resources } = await s.client.listResources();
    assert.equal(resources.length, 6);
    const r = await s.client.readResource({ uri: "qrv://docs/dvh" });
    assert.equal(r.contents[0].mimeType, "text/markdown");
    assert.match(r.contents[0].text, /^# Dose-volume histograms/);
    await assert.rejects(s.client.readResource({ uri: "qrv://docs/dvh/" }), (e) => e.code === -32002);
  } finally {
    await s.close();
  }
});

test("progress before the answer, each above the one before; jobs; cancellation", async () => {
  const s = await connect(fake);
  try {
    const seen = [];
    const r = await s.client.callTool({ name: "slow", arguments: { ms: 1500, steps: 30, drop: true } }, undefined, {
      onprogress: (p) => seen.push(p),
    });
    assert.equal(r.isError, false);
    assert.deepEqual(r.structuredContent, { slept_ms: 1500 });
    assert.ok(seen.length >= 3, JSON.stringify(seen));
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].progress > seen[i - 1].progress, JSON.stringify(seen));
    assert.ok(seen.every((p) => p.total === 1));

    // The plain call was a job too.
    const plain = (await s.client.callTool({ name: "list_jobs" })).structuredContent.jobs;
    assert.deepEqual(plain.map((j) => [j.job, j.tool, j.state]), [["job1", "slow", "done"]]);
    const started = await s.client.callTool({ name: "slow_async", arguments: { ms: 5000 } });
    assert.deepEqual(started.structuredContent, { job: "job2", note: "poll with list_jobs, fetch with job_result, stop with cancel_job", tool: "slow" });
    // Once the job's worker holds the lock (it has reported a step), other calls are refused.
    for (let i = 0; i < 200; i++) {
      const jobs = (await s.client.callTool({ name: "list_jobs" })).structuredContent.jobs;
      if (jobs[1].message.startsWith("step")) break;
      await new Promise((ok) => setTimeout(ok, 10));
    }
    const busy = await s.client.callTool({ name: "echo", arguments: {} });
    assert.equal(busy.isError, true);
    assert.equal(busy.content[0].text, "the server is busy with another computing call; wait for it or cancel it");
    assert.deepEqual(busy._meta, { kind: "busy" });
    const still = await s.client.callTool({ name: "job_result", arguments: { job: "job2" } });
    assert.match(still.content[0].text, /^job2 is still running \(slow: /);
    await assert.rejects(s.client.callTool({ name: "cancel_job", arguments: { job: 1 } }), (e) => e.code === -32602 && /a job handle is required/.test(e.message));
    const cancel = await s.client.callTool({ name: "cancel_job", arguments: { job: "job2" } });
    assert.deepEqual(cancel.structuredContent, { cancel_requested: true, job: "job2" });
    let jobs;
    for (let i = 0; i < 200; i++) {
      jobs = (await s.client.callTool({ name: "list_jobs" })).structuredContent.jobs;
      if (jobs[1].state !== "running") break;
      await new Promise((ok) => setTimeout(ok, 20));
    }
    assert.equal(jobs[1].state, "cancelled");
    // An unknown tool is a protocol error: invalid params.
    await assert.rejects(s.client.callTool({ name: "_async" }), (e) => {
      assert.equal(e.code, -32602);
      assert.match(e.message, /unknown tool '_async'/);
      return true;
    });

    // An aborted call: the client stops waiting; the server stays usable once the run has stopped.
    const ac = new AbortController();
    const pending = s.client.callTool({ name: "slow", arguments: { ms: 5000 } }, undefined, { signal: ac.signal });
    setTimeout(() => ac.abort(), 300);
    await assert.rejects(pending);
    let echo;
    for (let i = 0; i < 200; i++) {
      echo = await s.client.callTool({ name: "echo", arguments: { a: 1 } });
      if (!echo.isError) break;
      await new Promise((ok) => setTimeout(ok, 20));
    }
    assert.deepEqual(echo.structuredContent, { args: { a: 1 } });
    assert.equal(s.stderr(), "");
  } finally {
    await s.close();
  }
});

test("progress that stands while the messages change moves in steps a client shows, never far ahead", async () => {
  const s = await connect(fake);
  try {
    const seen = [];
    const r = await s.client.callTool({ name: "slow", arguments: { ms: 6000, steps: 120, hold: 0.05 } }, undefined, {
      onprogress: (p) => seen.push(p),
    });
    assert.equal(r.isError, false);
    const shown = JSON.stringify(seen);
    assert.ok(seen.length >= 10, shown);
    for (let i = 1; i < seen.length; i++) {
      assert.ok(seen[i].progress > seen[i - 1].progress, shown);
      assert.notEqual(seen[i].message, seen[i - 1].message, shown);
      assert.ok(seen[i].progress <= 0.1 + 1e-9, shown);
      // A visible step (one per mille) while within the lead over the fraction.
      if (seen[i - 1].progress < 0.0995) assert.ok(seen[i].progress - seen[i - 1].progress >= 0.001 - 1e-9, shown);
    }
    assert.ok(seen.at(-1).progress - seen[1].progress >= 0.005, shown);
  } finally {
    await s.close();
  }
});
