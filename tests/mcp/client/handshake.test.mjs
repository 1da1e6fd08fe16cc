// The SDK client against both servers after requests sent before the handshake: each is refused
// with its own id and an error, a notification gets nothing, and the client's own handshake and
// calls then go through on the same pipe.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { required } from "./harness.mjs";

const servers = [["the test server", required("QRV_MCP_FAKE"), "echo", {}], ["qrv-mcp", required("QRV_MCP_EXE"), "describe_session", {}]];

// The transport once started, seen by the client as not started yet (it starts what it connects).
function started(transport) {
  return {
    start: async () => {},
    send: (m, o) => transport.send(m, o),
    close: () => transport.close(),
    set onmessage(f) { transport.onmessage = f; },
    set onclose(f) { transport.onclose = f; },
    set onerror(f) { transport.onerror = f; },
  };
}

for (const [label, exe, tool, args] of servers) {
  test(`${label}: requests before initialize are refused and the session goes on`, async () => {
    const home = mkdtempSync(join(tmpdir(), "qrv_mcp_early_"));
    const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: join(home, "config"), XDG_DATA_HOME: join(home, "data") };
    const transport = new StdioClientTransport({ command: exe, args: [], env, stderr: "pipe" });
    const early = [];
    transport.onmessage = (m) => early.push(m);
    await transport.start();
    const client = new Client({ name: "qrv-tests", version: "1.0.0" });
    try {
      const sent = [
        { jsonrpc: "2.0", id: 1, method: "tools/list" },
        { jsonrpc: "2.0", method: "notifications/initialized" },
        { jsonrpc: "2.0", id: "two", method: "tools/call", params: { name: tool, arguments: args } },
        { jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: "two" } },
        { jsonrpc: "2.0", id: 3, method: "ping" },
        { jsonrpc: "2.0", id: 4, method: "resources/read", params: { uri: "qrv://docs/dvh" } },
      ];
      for (const m of sent) await transport.send(m);
      for (const stop = Date.now() + 10_000; early.length < 4 && Date.now() < stop; ) await new Promise((ok) => setTimeout(ok, 5));
      const refused = { code: -32600, message: "the session is not initialized yet: send initialize first" };
      assert.deepEqual(early, [
        { jsonrpc: "2.0", id: 1, error: refused },
        { jsonrpc: "2.0", id: "two", error: refused },
        { jsonrpc: "2.0", id: 3, result: {} },
        { jsonrpc: "2.0", id: 4, error: refused },
      ]);
      await client.connect(started(transport));
      assert.equal(client.getServerVersion().name, "qrv-mcp");
      const r = await client.callTool({ name: tool, arguments: args });
      assert.equal(r.isError, false, JSON.stringify(r));
      assert.ok((await client.listTools()).tools.some((t) => t.name === tool));
      assert.equal(early.length, 4, "the client's own messages went to the client");
    } finally {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
}
