// Ping round trips while a tool runs: qrv-mcp's protocol side (the test server, whose "slow" tool
// sleeps on its worker thread) against a minimal stdio server on the same SDK, in the same run,
// the two alternating.
// usage: node bench_ping.mjs  (QRV_MCP_FAKE names the test server)
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { connect, required } from "./harness.mjs";

const fake = required("QRV_MCP_FAKE");
const here = dirname(fileURLToPath(import.meta.url));
const pings = 1000;
const rounds = 3;

// Appends the round trips of `pings` pings, sent while the server's slow tool runs, to `times`.
async function measure(command, args, toolArgs, times) {
  const s = await connect(command, args);
  try {
    for (let i = 0; i < 50; i++) await s.client.ping();  // warm up
    const run = s.client.callTool({ name: "slow", arguments: toolArgs });
    await new Promise((ok) => setTimeout(ok, 200));
    for (let i = 0; i < pings; i++) {
      const t0 = process.hrtime.bigint();
      await s.client.ping();
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const r = await run;
    if (r.isError) throw new Error(`the tool failed: ${JSON.stringify(r)}`);
  } finally {
    await s.close();
  }
}

function report(label, t) {
  t.sort((a, b) => a - b);
  const q = (p) => t[Math.min(t.length - 1, Math.floor(t.length * p))];
  console.log(`${label.padEnd(32)} median ${q(0.5).toFixed(3)} ms  p90 ${q(0.9).toFixed(3)} ms  p99 ${q(0.99).toFixed(3)} ms`);
  return q(0.5);
}

console.log(`${rounds} x ${pings} ping round trips during a 3 s tool run, SDK client over stdio pipes`);
const ourTimes = [];
const peerTimes = [];
for (let r = 0; r < rounds; r++) {
  await measure(fake, [], { ms: 3000, steps: 30 }, ourTimes);
  await measure(process.execPath, [join(here, "peer_server.mjs")], {}, peerTimes);
}
const ours = report("qrv-mcp (protocol side)", ourTimes);
const peer = report("SDK McpServer (node, same SDK)", peerTimes);
console.log(`median ratio qrv-mcp / peer: ${(ours / peer).toFixed(2)}`);
