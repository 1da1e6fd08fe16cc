// The SDK client against the real qrv-mcp over pipes: the real unsigned 32-bit dose with six
// voxels at 2³¹ − 1 (a signed writer's saturation) opens with those voxels named and its maximum
// the real dose's own, in what open_dataset and describe_dataset answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { withServer, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const real = join(required("QRV_REAL_DATA"), "pydicom-rt", "rtdose.dcm");

// The real dose (implicit little endian, unsigned 32-bit) with the voxels at `at` set to
// 0x7FFFFFFF, and the largest of its other stored values × its DoseGridScaling.
function saturated(at) {
  const bytes = readFileSync(real);
  const tag = bytes.lastIndexOf(Buffer.from([0xe0, 0x7f, 0x10, 0x00]));
  assert.ok(tag > 0, "no pixel data in the real dose");
  const length = bytes.readUInt32LE(tag + 4);
  const start = tag + 8;
  assert.equal(start + length, bytes.length, "the real dose's pixel data is not its last element");
  let top = 0;
  for (let i = 0; i < length / 4; ++i) top = Math.max(top, bytes.readUInt32LE(start + 4 * i));
  for (const i of at) bytes.writeUInt32LE(0x7fffffff, start + 4 * i);
  const at3004 = bytes.indexOf(Buffer.from([0x04, 0x30, 0x0e, 0x00]));
  assert.ok(at3004 > 0, "no DoseGridScaling in the real dose");
  const scaling = Number(bytes.toString("latin1", at3004 + 8, at3004 + 8 + bytes.readUInt32LE(at3004 + 4)).trim());
  assert.ok(scaling > 0, "the real dose's scaling does not read");
  return { bytes, max: top * scaling };
}

test("the real server names a dose's saturated voxels and shows the real maximum", async () => {
  const { bytes, max } = saturated([3, 77, 310, 640, 901, 1402]);
  await withServer(
    exe,
    (home) => {
      mkdirSync(join(home, "root", "study"), { recursive: true });
      writeFileSync(join(home, "root", "study", "RD_saturated.dcm"), bytes);
      return `roots = [${JSON.stringify(join(home, "root"))}]\nphi_policy = "redact"\n`;
    },
    async (s) => {
      const call = async (name, args) => {
        const r = await s.client.callTool({ name, arguments: args });
        assert.equal(r.isError, false, JSON.stringify(r));
        return r.structuredContent;
      };
      const opened = await call("open_dataset", { path: "root1/study" });
      const described = await call("describe_dataset", { dataset: "ds1" });
      for (const answer of [opened, described]) {
        const text = JSON.stringify(answer);
        assert.ok(answer.doses?.length === 1, text);
        const dose = answer.doses[0];
        assert.equal(dose.impossible_voxels, 6, text);
        assert.ok(Math.abs(dose.max - max) <= 1e-6 * max, `max ${dose.max}, the real dose's ${max}: ${text}`);
        assert.match(dose.label, new RegExp(`max ${max.toFixed(2)} `), text);
        assert.ok(!JSON.stringify(dose).includes("2147"), `the saturated value is shown: ${text}`);
      }
      // Named, with the value, in the load's warnings.
      assert.ok(
        described.warnings.some((w) =>
          w.includes("6 voxel(s) hold 2147483647, the largest value 32-bit signed pixels can store")),
        JSON.stringify(described.warnings));
    });
});
