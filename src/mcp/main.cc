// kelvra-mcp: the MCP server that an AI client starts as a child process. It
// speaks MCP over its standard input and output, offers the seven database
// tools of the tool runtime, and shares the back end's files under
// ~/.kelvra: the saved connections and the policy (read again for every
// call), the audit log (lines with source "mcp") and the list of writes held
// for the user's approval in the desktop application. It ends as soon as its
// standard input does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "aitools/pending.h"
#include "aitools/runtime.h"
#include "aitools/schema.h"
#include "core/config.h"
#include "core/version.h"
#include "db/service.h"
#include "mcp/server.h"
#include "redis/store.h"

namespace {

using namespace kelvra;  // NOLINT

constexpr std::string_view kUsage =
    "kelvra-mcp: Kelvra's MCP server over standard input and output (JSON-RPC, one message per line).\n"
    "An MCP client starts it, for example with {\"mcpServers\":{\"kelvra\":{\"command\":\"kelvra-mcp\"}}}.\n"
    "\n"
    "It reads, under ~/.kelvra (HOME):\n"
    "  connections.json        the saved connections (written by the Kelvra application)\n"
    "  mcp.json                the tool policy: whitelisted connection ids, mode, row limits\n"
    "and writes:\n"
    "  logs/mcp-audit.jsonl    one line per tool call, source \"mcp\"\n"
    "  mcp-pending.json        writes held for approval in the Kelvra application\n"
    "\n"
    "It never runs a write itself: the user approves a held write in the Kelvra application.\n"
    "Options: --version, --help.\n";

void logLine(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "-v") {
      std::printf("kelvra-mcp %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  // A client that stops reading must not end the process mid-write.
  signal(SIGPIPE, SIG_IGN);
  // The protocol keeps standard output to itself: anything a library prints
  // there would break the client's parsing, so descriptor 1 now leads to
  // standard error and the messages go out on a copy of the original.
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    logLine("kelvra-mcp: cannot set up standard output");
    return 1;
  }

  const Config cfg = LoadConfig();
  const std::string& home = cfg.home;

  // The tools reach the SQL families and Redis.
  db::Service dbsvc;
  db::SetUpService(dbsvc, cfg);
  dbsvc.stores.Add(std::make_unique<redis::RedisStore>(&dbsvc));

  mcp::Options opts;
  opts.server_version = std::string(kVersion);
  opts.tools = aitools::OpenAITools();
  opts.new_runtime = aitools::RuntimeFactory(home, &dbsvc);
  opts.hold_write = [&home](const aitools::PendingWrite& w) { return aitools::AddPendingWrite(home, w); };
  opts.log = logLine;

  auto server = std::make_unique<mcp::Server>(std::move(opts));
  if (!server->Serve(STDIN_FILENO, out)) {
    // A call that did not stop when cancelled is abandoned with the process.
    std::_Exit(0);
  }
  server.reset();
  return 0;
}
