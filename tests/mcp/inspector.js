// Runs the official MCP inspector in its CLI mode once per case, a few at a
// time, each starting kelvra-mcp over stdio as a client's configuration
// would. Usage: node inspector.js CASES_FILE
// CASES_FILE holds a JSON array of {"name", "server", "home", "args"}: the
// server executable, the HOME it is started with, and the inspector's
// arguments after the server (--method ..., --tool-name ..., --tool-arg k=v).
// Prints one JSON line per case: {"name", "status", "stdout", "stderr"}.
"use strict";

const fs = require("fs");
const path = require("path");
const { spawn } = require("child_process");

const cli = path.join(__dirname, "node_modules", "@modelcontextprotocol", "inspector", "cli", "build", "cli.js");
const cases = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const parallel = 4;

function run(c) {
  return new Promise((resolve) => {
    const argv = [cli, "--cli", "-e", "HOME=" + c.home, c.server, ...c.args];
    const child = spawn(process.execPath, argv, { env: { ...process.env, HOME: c.home }, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("close", (status) => resolve({ name: c.name, status, stdout, stderr }));
  });
}

(async () => {
  let next = 0;
  async function worker() {
    while (next < cases.length) {
      const c = cases[next++];
      process.stdout.write(JSON.stringify(await run(c)) + "\n");
    }
  }
  await Promise.all(Array.from({ length: parallel }, worker));
})();
