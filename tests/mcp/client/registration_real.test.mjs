// The SDK client against the real qrv-mcp on a real patient: CT onto PET and onto MR of one frame
// of reference, with the server's defaults. Images the scanner aligned end near the identity or
// the result says why not; a structure carried across either lands with a volume, or the landing
// says it did not (an error, or a warning beside it), never a quiet 0 cm³.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { required, withServer } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const data = join(required("QRV_REAL_DATA"), "mirp-sts003");

// A server whose one root is the soft-tissue set (read-only), with an output folder of its own.
async function withSet(body) {
  assert.ok(existsSync(join(data, "CT")), `the real soft-tissue set is missing: ${data}`);
  const layout = (home) => {
    const out = join(home, "out");
    mkdirSync(out, { recursive: true });
    return `roots = [${JSON.stringify(data)}]\noutput_dir = ${JSON.stringify(out)}\nphi_policy = "redact"\n`;
  };
  await withServer(exe, layout, async (s) => {
    const raw = (name, args) => s.client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
    const call = async (name, args) => {
      const r = await raw(name, args);
      assert.equal(r.isError, false, `${name}: ${JSON.stringify(r)}`);
      return r.structuredContent;
    };
    await body(call, raw);
  });
}

// Images of two kinds on one frame: the truth is the identity, and a result 2 mm or 1° from it is
// off by more than a good registration ends.
const far = (a) => Math.hypot(...a.translation_mm) > 2 || Math.max(...a.rotation_deg.map(Math.abs)) > 1;

// A result near the identity is a success; one far from it is marked failed, at the top of the
// answer and in its analysis, with the frame's warning.
function nearOrFailed(reg, account) {
  const a = reg.analysis;
  assert.equal(reg.failed, a.failed, account);
  if (!far(a)) return;
  assert.equal(reg.failed, true, account);
  assert.ok(a.warnings.some((w) => w.includes("share a frame of reference")), account);
}

// A propagation's answer: an error that says nothing landed, or a success whose every structure
// either holds a volume or carries a warning, listed afterwards under its landed name. Through a
// held registration it is refused by name first, and runs once the result is accepted.
async function landsOrSays(call, raw, reg, structure, to, onto, held = false) {
  if (held) {
    const refused = await raw("propagate", { reg, structures: [{ structure }], to });
    assert.ok(refused.isError && JSON.stringify(refused).includes(`${reg} failed its checks and is held`),
      JSON.stringify(refused));
  }
  const r = await raw("propagate", { reg, structures: [{ structure }], to, accept_held: held });
  const text = JSON.stringify(r);
  if (r.isError) {
    assert.match(text, /nothing landed|empty/, text);
    return { refused: true, text };
  }
  const [item] = r.structuredContent.structures;
  assert.ok(item.result_cm3 > 0 || (item.warning ?? "") !== "", text);
  if (item.result_cm3 === 0) assert.ok(r.structuredContent.warnings.length > 0, text);
  if (item.voxels > 0) {
    const listed = JSON.stringify(await call("list_structures", { dataset: onto }));
    assert.ok(listed.includes(item.landed_as), `${item.landed_as} is not listed: ${listed}`);
  }
  return { refused: false, item, registration: r.structuredContent.registration, text };
}

for (const [other, gtv] of [
  ["PET", "GTV_Mass_PET"],
  ["MR_T1", "GTV_Mass_MR_T1"],
]) {
  test(`CT onto ${other} of one frame of reference with the defaults`, async () => {
    await withSet(async (call, raw) => {
      assert.equal((await call("open_dataset", { path: "root1/CT" })).dataset, "ds1");
      assert.equal((await call("open_dataset", { path: `root1/${other}` })).dataset, "ds2");

      // The defaults: rigid, mean squares asked for between CT numbers and another kind of image,
      // which the run replaces by mutual information and says so.
      const reg = await call("register", { fixed: { dataset: "ds1" }, moving: { dataset: "ds2" } });
      const a = reg.analysis;
      const account = JSON.stringify({ t: a.translation_mm, r: a.rotation_deg, failed: reg.failed, warnings: a.warnings });
      console.log(`CT onto ${other} (${a.metric}): ${account}`);
      assert.equal(a.metric, "\u2212MI", account);
      assert.ok(a.notes.some((w) => w.startsWith("mean squares compares intensities")), account);
      nearOrFailed(reg, account);

      // The CT's target onto the other image, and the other image's target onto the CT: each
      // landing names the registration's warnings and whether it failed.
      const there = await landsOrSays(call, raw, reg.reg, "GTV_Mass_CT", "moving", "ds2", reg.held);
      const back = await landsOrSays(call, raw, reg.reg, gtv, "fixed", "ds1", reg.held);
      console.log(`  landings: ${there.text}\n  ${back.text}`);
      for (const landing of [there, back]) {
        if (landing.refused) continue;
        assert.equal(landing.registration.failed, reg.failed, landing.text);
        assert.deepEqual(landing.registration.warnings, a.warnings, landing.text);
      }

      // Mutual information asked for: near the identity, or failed by name; the target carried
      // across with about its volume.
      const mi = await call("register", {
        fixed: { dataset: "ds1" }, moving: { dataset: "ds2" }, metric: "mutual_information",
      });
      const m = mi.analysis;
      const miAccount = JSON.stringify({ t: m.translation_mm, r: m.rotation_deg, failed: mi.failed, warnings: m.warnings });
      console.log(`CT onto ${other} (${m.metric}): ${miAccount}`);
      // The one note says where the result was checked from; its cost is apart.
      assert.ok(m.notes.length === 1 && m.notes[0].startsWith("the result was checked from "), JSON.stringify(m.notes));
      assert.ok(m.checks_s >= 0, miAccount);
      nearOrFailed(mi, miAccount);
      const carried = await landsOrSays(call, raw, mi.reg, "GTV_Mass_CT", "moving", "ds2", mi.held);
      assert.equal(carried.refused, false, carried.text);
      const ratio = carried.item.result_cm3 / carried.item.source_cm3;
      assert.ok(ratio > 0.5 && ratio < 2, carried.text);
    });
  });
}
