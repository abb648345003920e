// One persistent session of the official MCP TypeScript SDK client with
// kelvra-mcp: initialize, list the tools, several calls on the same
// connection to the server, a write the client tries to approve itself, a
// slow query the client gives up on (the SDK sends notifications/cancelled),
// a ping, an unknown tool, and the close (standard input ends).
// Usage: node sdk_session.mjs SERVER HOME PG_CONNECTION_ID
// Prints one JSON object with every answer, for the test to check.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [server, home, pg] = process.argv.slice(2);
const out = { steps: {} };

const transport = new StdioClientTransport({ command: server, args: [], env: { HOME: home }, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (d) => (stderr += d));
const client = new Client({ name: "kelvra-sdk-test", version: "1.0.0" });

async function step(name, fn) {
  try {
    out.steps[name] = { result: await fn() };
  } catch (e) {
    out.steps[name] = { error: { code: e.code ?? null, message: String(e.message ?? e) } };
  }
}

function query(sql, extra = {}, options = undefined) {
  return client.callTool({ name: "kelvra_execute_query", arguments: { connection_id: pg, sql, ...extra } }, undefined, options);
}

function rowsOf(result) {
  return JSON.parse(result.content[0].text);
}

try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions() ?? "";
  const proc = transport._process;
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));

  await step("tools", async () => (await client.listTools()).tools.map((t) => t.name));
  await step("connections", () => client.callTool({ name: "kelvra_list_connections", arguments: {} }));
  await step("read", () => query("SELECT id, name FROM items ORDER BY id"));
  await step("held_write", () => query("UPDATE items SET name = 'sdk' WHERE id = 1", { confirm_danger: true }));
  await step("slow_cancelled", () => query("SELECT pg_sleep(60)", {}, { timeout: 1500 }));
  // The cancelled query must be gone from the server; asked through the same
  // session, which must still serve.
  await step("sleepers_after_cancel", async () => {
    let n = -1;
    for (let i = 0; i < 40 && n !== 0; i++) {
      if (i > 0) await new Promise((r) => setTimeout(r, 250));
      const r = await query(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid()",
      );
      n = Number(rowsOf(r).rows[0].n);
    }
    return n;
  });
  await step("ping", () => client.ping());
  await step("unknown_tool", () => client.callTool({ name: "kelvra_confirm_write", arguments: { confirmBind: "x" } }));
  await step("read_again", () => query("SELECT name FROM items WHERE id = 1"));

  await client.close();
  out.exit = await exited;
} catch (e) {
  out.fatal = String(e.stack ?? e);
}
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(0);
