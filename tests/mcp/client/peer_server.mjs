// The peer of the ping benchmark: a minimal stdio MCP server on the same SDK, with one tool that
// runs for a few seconds without blocking its event loop.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "peer", version: "1.0.0" });
server.registerTool("slow", { description: "Waits three seconds." }, async () => {
  await new Promise((ok) => setTimeout(ok, 3000));
  return { content: [{ type: "text", text: "done" }] };
});
await server.connect(new StdioServerTransport());
