// The SDK client against the real qrv-mcp: the published tools in order with schemas that compile, the
// session tools on the synthetic phantom, the prompt, the pages and the protocol's own answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

const computing = ["open_dataset", "segment_organs", "segment_body", "combine_structures", "register", "propagate",
  "propagate_to_group", "analyse_motion", "compare_structures", "compute_dvh", "export", "export_registration",
  "import_to_archive", "anonymize"];
const table = ["open_dataset", "describe_dataset", "list_structures", "close_dataset", "describe_session",
  "segment_organs", "segment_body", "combine_structures", "register", "describe_registration", "propagate",
  "list_4d_groups", "propagate_to_group", "analyse_motion", "compare_structures", "compute_dvh", "motion_report",
  "export", "export_registration", "import_to_archive", "open_in_viewer", "anonymize"];

async function withPhantom(body) {
  // A first connection only to get a private home; the configured server is the second.
  const probe = await connect(exe, []);
  const home = probe.home;
  await probe.client.close();
  const root = join(home, "root");
  mkdirSync(root, { recursive: true });
  execFileSync(dev, ["gen-test-data", join(root, "phantom")], { stdio: "ignore" });
  const config = join(home, "mcp.toml");
  writeFileSync(config, `roots = [${JSON.stringify(root)}]\nphi_policy = "redact"\n`);
  const s = await connect(exe, ["--config", config], { XDG_DATA_HOME: join(home, "data") });
  try {
    await body(s, root);
  } finally {
    await s.close();
    await probe.close();
  }
}

test("the real server: tools, schemas, session tools, prompt, pages, protocol answers", async () => {
  await withPhantom(async (s, root) => {
    const { tools } = await s.client.listTools();
    const want = [];
    for (const t of table) {
      want.push(t);
      if (computing.includes(t)) want.push(`${t}_async`);
    }
    want.push("list_jobs", "job_result", "cancel_job");
    assert.equal(tools.length, want.length);
    assert.deepEqual(tools.map((t) => t.name), want);
    const ajv = new Ajv2020({ strict: false });
    for (const t of tools) {
      assert.equal(t.inputSchema.type, "object", t.name);
      assert.doesNotThrow(() => ajv.compile(t.inputSchema), t.name);
    }

    const session = await s.client.callTool({ name: "describe_session", arguments: {} });
    assert.equal(session.isError, false, JSON.stringify(session));
    const opened = await s.client.callTool({ name: "open_dataset", arguments: { path: "root1/phantom" } });
    assert.equal(opened.isError, false, JSON.stringify(opened));
    assert.equal(opened.structuredContent.dataset, "ds1");
    const text = JSON.stringify(opened);
    assert.ok(!text.includes(root), "a real root path left the server");
    assert.ok(!text.includes("PHANTOM") && !text.includes("RTTEST001"), "an identifying value left the server");
    const described = await s.client.callTool({ name: "describe_dataset", arguments: { dataset: "ds1" } });
    assert.equal(described.isError, false, JSON.stringify(described));
    assert.equal(described.structuredContent.dataset, "ds1");

    const p = await s.client.getPrompt({ name: "heart_target_propagation" });
    assert.equal((p.messages[0].content.text.match(/\(ask the user for /g) ?? []).length, 4);
    await assert.rejects(s.client.getPrompt({ name: "x" }), (e) => e instanceof McpError && e.code === -32602);
    // The prompt names the tools' arguments as their schemas have them ("tool with key = …, key = …").
    const schemas = (await s.client.listTools()).tools;
    const prompt = p.messages[0].content.text;
    let named = 0;
    for (const t of schemas)
      for (const m of prompt.matchAll(new RegExp(`\\b${t.name} with ([^.:]*)`, "g")))
        for (const k of m[1].matchAll(/(?:^|, )([a-z_]+) = /g)) {
          assert.ok(k[1] in t.inputSchema.properties, `${t.name} has no argument ${k[1]}`);
          named++;
        }
    assert.ok(named >= 3, `${named} argument(s) named`);
    // Every page reads back with the type the list gives it.
    for (const listed of (await s.client.listResources()).resources) {
      const read = await s.client.readResource({ uri: listed.uri });
      assert.equal(read.contents[0].mimeType, listed.mimeType, listed.uri);
    }
    const r = await s.client.readResource({ uri: "qrv://docs/dvh" });
    assert.equal(r.contents[0].mimeType, "text/markdown");
    await assert.rejects(s.client.readResource({ uri: "qrv://docs/dvh/" }), (e) => e.code === -32002);
    await assert.rejects(s.client.setLoggingLevel("info"), (e) => e.code === -32601);
    assert.deepEqual(await s.client.ping(), {});
    assert.match(s.stderr(), /^qrv-mcp \d+\.\d+\.\d+: 1 root\(s\), output not configured, PHI policy 'redact', device auto, downloads off\n$/);
  });
});
