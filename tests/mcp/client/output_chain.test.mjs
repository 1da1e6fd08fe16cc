// The output chain through the official client over pipes: a refused folder anonymized, the copy
// opened under the refusing policy, exported, filed in the archive and shown in a stand-in viewer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

async function call(s, name, args) {
  const r = await s.client.callTool({ name, arguments: args });
  return r;
}

test("refuse, anonymize, open the copy, export, import, open in the viewer", async () => {
  const probe = await connect(exe, []);
  const home = probe.home;
  await probe.client.close();
  const root = join(home, "root");
  const out = join(home, "out");
  mkdirSync(root, { recursive: true });
  mkdirSync(out, { recursive: true });
  execFileSync(dev, ["gen-test-data", join(root, "phantom")], { stdio: "ignore" });
  const record = join(home, "viewer-args");
  const viewer = join(home, "viewer.sh");
  writeFileSync(viewer, `#!/bin/sh\nfor a in "$@"; do echo "$a"; done > '${record}.tmp'\nmv '${record}.tmp' '${record}'\n`);
  chmodSync(viewer, 0o755);
  const config = join(home, "mcp.toml");
  writeFileSync(config, `roots = [${JSON.stringify(root)}]\noutput_dir = ${JSON.stringify(out)}\n` +
    `viewer_exe = ${JSON.stringify(viewer)}\n`);
  const s = await connect(exe, ["--config", config], { XDG_DATA_HOME: join(home, "data") });
  try {
    const refused = await call(s, "open_dataset", { path: "root1/phantom" });
    assert.equal(refused.isError, true, JSON.stringify(refused));
    const anon = await call(s, "anonymize", { path: "root1/phantom" });
    assert.equal(anon.isError, false, JSON.stringify(anon));
    assert.equal(anon.structuredContent.folder, "output/session/anonymized");
    const opened = await call(s, "open_dataset", { path: "output/session/anonymized" });
    assert.equal(opened.isError, false, JSON.stringify(opened));
    const exported = await call(s, "export", { dataset: "ds1", include_images: true });
    assert.equal(exported.isError, false, JSON.stringify(exported));
    assert.equal(exported.structuredContent.folder, "output/session/ds1-export");
    const files = exported.structuredContent.files;
    const filed = await call(s, "import_to_archive", { path: "output/session/ds1-export" });
    assert.equal(filed.isError, false, JSON.stringify(filed));
    assert.equal(filed.structuredContent.summary, `${files} file(s) filed under 1 patient(s) / 1 study(ies)`);
    const shown = await call(s, "open_in_viewer", { path: "output/session/ds1-export" });
    assert.equal(shown.isError, false, JSON.stringify(shown));
    assert.equal(shown.structuredContent.launched, true);
    for (let i = 0; i < 200 && !existsSync(record); ++i) await new Promise((r) => setTimeout(r, 25));
    const args = readFileSync(record, "utf8").trim().split("\n");
    assert.equal(args.length, 1);
    assert.ok(args[0].startsWith(out) && args[0].endsWith("/ds1-export"), args[0]);
    const all = JSON.stringify([anon, opened, exported, filed, shown]);
    for (const banned of [root, out, "PHANTOM", "RTTEST001"]) assert.ok(!all.includes(banned), banned);
    // The protocol kept working after the child started: stdout carried nothing of it.
    assert.deepEqual(await s.client.ping(), {});
  } finally {
    await s.close();
    await probe.close();
  }
});
