// The progress of opening a dataset, as the official client sees it over pipes: the fraction rises
// strictly from one notification to the next while the files are read, and no notification
// carries text from the files. The server runs on one core and the study is large enough (the 4D
// phantom linked several times over) that the load spans several quarter-second ticks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { connect, required } from "./harness.mjs";

const exe = required("QRV_MCP_EXE");
const dev = required("QRV_DEV_EXE");

test("open_dataset's fraction rises strictly over its notifications and shows nothing of the files", async () => {
  const probe = await connect(exe, []);
  const home = probe.home;
  await probe.client.close();
  const root = join(home, "root");
  const first = join(root, "study", "copy0");
  mkdirSync(join(root, "study"), { recursive: true });
  execFileSync(dev, ["gen-test-data", "--4d", "10", first], { stdio: "ignore" });
  // A patient whose name and ID, and a series description holding them, must stay unseen.
  execFileSync("find", [first, "-type", "f", "-exec", "dcmodify", "-nb", "-i", "(0010,0010)=WINTERBOTTOM^ILSE",
    "-i", "(0010,0020)=WB7731", "-i", "(0008,103E)=WINTERBOTTOM breathing", "{}", "+"], { stdio: "ignore" });
  // Hard links: more files to read, no more disk.
  for (let k = 1; k < 40; ++k) execFileSync("cp", ["-al", first, join(root, "study", `copy${k}`)]);
  const config = join(home, "mcp.toml");
  writeFileSync(config, `roots = [${JSON.stringify(root)}]\nphi_policy = "redact"\n`);

  const s = await connect("taskset", ["-c", "0", exe, "--config", config], { XDG_DATA_HOME: join(home, "data") });
  try {
    const notes = [];
    const opened = await s.client.callTool({ name: "open_dataset", arguments: { path: "root1/study" } }, undefined,
      { onprogress: (p) => notes.push(p), resetTimeoutOnProgress: true, timeout: 600000 });
    assert.equal(opened.isError, false, JSON.stringify(opened));
    const shown = JSON.stringify(notes);
    assert.ok(notes.length >= 3, `only ${notes.length} notification(s): ${shown}`);
    for (let i = 1; i < notes.length; ++i)
      assert.ok(notes[i].progress > notes[i - 1].progress, `fraction did not rise at ${i}: ${shown}`);
    for (const n of notes) {
      assert.equal(n.total, 1, shown);
      assert.ok(n.progress >= 0 && n.progress <= 1, shown);
    }
    // The reading of the files itself is seen moving, not only the start and the check after it.
    assert.ok(notes.some((n) => n.progress > 0 && n.progress < 0.9), shown);
    assert.ok(!/winterbottom|ilse|wb7731|breathing/i.test(shown), shown);
    // The result, after the check, shows the description with the name redacted: the files do hold it.
    assert.ok(/breathing/.test(JSON.stringify(opened)), JSON.stringify(opened));
    assert.ok(!/winterbottom|ilse|wb7731/i.test(JSON.stringify(opened)), JSON.stringify(opened));
  } finally {
    await s.close();
    await probe.close();
  }
});
