// The SDK client against the real qrv-mcp over pipes: combining, comparing and DVHs of the
// synthetic phantom's structures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

test("the real server: combine, compare and DVH on the phantom", async () => {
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
    const call = async (name, args) => {
      const r = await s.client.callTool({ name, arguments: args });
      assert.equal(r.isError, false, JSON.stringify(r));
      return r.structuredContent;
    };
    await call("open_dataset", { path: "root1/phantom" });
    const u = await call("combine_structures", {
      dataset: "ds1", op: "union", name: "T+C", operands: [{ structure: "TARGET" }, { structure: "CORD" }],
    });
    assert.equal(u.set, "Segmentations 1");
    assert.equal(u.op, "Union (A ∪ B)");
    assert.equal(u.pieces, 2);
    const bad = await s.client.callTool({
      name: "combine_structures",
      arguments: { dataset: "ds1", op: "xor", name: "x", operands: [{ structure: "TARGET" }] },
    });
    assert.equal(bad.isError, true);
    assert.match(JSON.stringify(bad.content), /op must be union, intersect or subtract \(got 'xor'\)/);
    assert.equal(bad._meta?.kind, "invalid_argument", JSON.stringify(bad));

    const c = await call("compare_structures", {
      a: { dataset: "ds1", structure: "TARGET" }, b: { dataset: "ds1", structure: "TARGET" },
    });
    assert.equal(c.dice, 1);
    assert.deepEqual(c.centroid_shift_mm, [0, 0, 0]);
    assert.equal(c.warning, undefined);

    const d = await call("compute_dvh", {
      dataset: "ds1", structures: [{ structure: "TARGET" }, { structure: "CORD" }],
      protocol: "TARGET D95% >= 25\nCORD Dmax < 5\nLung* V20 < 30",
    });
    assert.equal(d.unit, "GY");
    assert.equal(d.structures.length, 2);
    assert.equal(d.protocol.passed, 2);
    assert.equal(d.protocol.verdicts[2].value, null);
    assert.ok(Math.abs(d.structures[0].volume_cm3 - 65) < 0.65);

    // A bin width asking for 6·10¹⁰ bins is refused at once, before anything is allocated: the
    // server's peak resident memory stays small.
    const pid = s.pid();
    assert.ok(pid > 0, "the server's process id is unknown");
    const started = performance.now();
    const huge = await s.client.callTool({ name: "compute_dvh", arguments: { dataset: "ds1", bin_width: 1e-9 } });
    const elapsed = performance.now() - started;
    assert.equal(huge.isError, true);
    assert.equal(huge._meta?.kind, "invalid_argument", JSON.stringify(huge));
    assert.match(JSON.stringify(huge.content), /bin width 0\.000000001 asks for 60000000001 bins; the most is 1000000/);
    assert.ok(elapsed < 1000, `refused after ${elapsed} ms`);
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const peak = status.match(/^VmHWM:\s+(\d+) kB$/m);
    assert.ok(peak, status);
    assert.ok(Number(peak[1]) < 300 * 1024, `peak resident memory ${peak[1]} kB`);
  } finally {
    await s.close();
    await probe.close();
  }
});
