// Starts a server binary over pipes with the official SDK client, in a folder of its own.
import { lstatSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: the server to test is missing`);
  return v;
}

// The SDK passes only a few variables to the child: the per-user folders go in explicitly.
export async function connect(command, args = [], extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), "qrv_mcp_client_"));
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_DATA_HOME: join(home, "data"),
    ...extraEnv,
  };
  const transport = new StdioClientTransport({ command, args, env, stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d.toString()));
  const client = new Client({ name: "qrv-tests", version: "1.0.0" });
  await client.connect(transport);
  return {
    client,
    home,
    stderr: () => stderr,
    pid: () => transport.pid,
    async close() {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A configured server in a private home: `layout(home)` makes the folders and returns the text
// of mcp.toml; `body(session, home)` runs against the server, which is closed afterwards.
export async function withServer(command, layout, body) {
  const probe = await connect(command, []);
  const home = probe.home;
  await probe.client.close();
  const config = join(home, "mcp.toml");
  writeFileSync(config, layout(home));
  const s = await connect(command, ["--config", config], { XDG_DATA_HOME: join(home, "data") });
  try {
    await body(s, home);
  } finally {
    await s.close();
    await probe.close();
  }
}

// Every regular file below a folder (links neither followed nor listed).
export function filesBelow(dir) {
  const out = [];
  let names = [];
  try {
    names = readdirSync(dir);
  } catch {
    return out;
  }
  for (const name of names) {
    const p = join(dir, name);
    const st = lstatSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) out.push(...filesBelow(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}
