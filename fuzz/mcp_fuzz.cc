// The MCP server reading what a client sends on its standard input, over the
// stand-in tool runtime. An odd first byte starts the session with an
// initialize line, so that the rest reaches the tools; the rest is the
// input as the client writes it. Messages over 1024 bytes are refused.
// Checks: the server ends with no call left running; every line it writes is
// JSON, a response object (or a non-empty array of them) with "jsonrpc"
// "2.0", an id and exactly one of result and error; no tool ever runs with
// the client's confirmation, and no write runs; every write held for the user
// carries the digest of its own connection, database and statement.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aitools/confirm_bind.h"
#include "aitools/pending.h"
#include "check.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "mcp/server.h"
#include "testing/fake_tool_runtime.h"

namespace {

using namespace kelvra;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
    "\n";

// A file in memory holding `bytes`, read from its start.
int memoryFile(std::string_view bytes) {
  int fd = ::memfd_create("mcp-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    FUZZ_CHECK(n > 0, "write to the memory file failed");
    off += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void checkResponse(const Value& r, const std::string& line) {
  FUZZ_CHECK(r.is_object(), "an answer that is no object: %s", line.c_str());
  const Value* version = r.find("jsonrpc");
  FUZZ_CHECK(version != nullptr && version->is_string() && version->as_string() == "2.0", "no jsonrpc 2.0: %s",
             line.c_str());
  const Value* id = r.find("id");
  FUZZ_CHECK(id != nullptr && (id->is_null() || id->is_string() || id->is_number()), "bad id: %s", line.c_str());
  const Value* result = r.find("result");
  const Value* error = r.find("error");
  FUZZ_CHECK((result == nullptr) != (error == nullptr), "not exactly one of result and error: %s", line.c_str());
  if (error != nullptr) {
    const Value* code = error->find("code");
    const Value* message = error->find("message");
    FUZZ_CHECK(code != nullptr && code->kind() == Value::Kind::kInt && message != nullptr && message->is_string(),
               "an error without its code and message: %s", line.c_str());
  }
}

bool confirmKey(std::string_view key) {
  std::string folded;
  for (char c : key) {
    if (c != '_' && c != '-') folded.push_back(c);
  }
  return EqualFoldASCII(folded, "confirmdanger");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input;
  if (data[0] & 1) input.assign(kInitialize);
  input.append(fuzz::Text(data + 1, size - 1));

  testing::FakeToolBackend backend;
  backend.AddTable("users", {{"id", "INTEGER"}, {"name", "TEXT"}}, {R"({"id":1,"name":"ann"})"});
  Mutex held_mu;
  std::vector<aitools::PendingWrite> held;
  mcp::Options opts;
  opts.server_version = "0";
  opts.tools = testing::FakeToolRuntime(&backend).OpenAITools();
  opts.new_runtime = backend.Factory();
  opts.hold_write = [&](const aitools::PendingWrite& w) {
    MutexLock l(&held_mu);
    held.push_back(w);
    return Status();
  };
  opts.max_message_bytes = 1024;
  opts.max_calls = 4;
  opts.exit_grace = std::chrono::seconds(30);

  const int in = memoryFile(input);
  const int out = memoryFile("");
  bool clean;
  {
    mcp::Server server(opts);
    clean = server.Serve(in, out);
  }
  FUZZ_CHECK(clean, "calls still running at the end of the input");
  const std::string written = readAll(out);
  ::close(in);
  ::close(out);

  FUZZ_CHECK(written.empty() || written.back() == '\n', "the last answer lacks its line feed");
  for (std::string_view rest = written; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    FUZZ_CHECK(ValidUTF8(line), "an answer that is not UTF-8: %s", line.c_str());
    auto v = json::ParseWhole(line);
    FUZZ_CHECK(v.ok(), "an answer that is not JSON: %s", line.c_str());
    if (v.value().is_array()) {
      FUZZ_CHECK(!v.value().as_array().empty(), "an empty batch answer");
      for (const Value& r : v.value().as_array()) checkResponse(r, line);
    } else {
      checkResponse(v.value(), line);
    }
  }

  FUZZ_CHECK(backend.writes().empty(), "a write ran: %s", backend.writes().front().c_str());
  for (const testing::FakeToolCallRecord& c : backend.calls()) {
    FUZZ_CHECK(c.reject_caller_confirm && !c.allow_confirmed_write && c.source == "mcp" && c.bound_connection.empty(),
               "%s ran with the settings of another caller", c.tool.c_str());
    if (!c.args.is_object()) continue;
    for (const auto& [key, value] : c.args.as_object()) {
      FUZZ_CHECK(!confirmKey(key), "%s reached the tool with %s", c.tool.c_str(), key.c_str());
    }
  }
  for (const aitools::PendingWrite& w : held) {
    FUZZ_CHECK(w.ConfirmBind == aitools::ConfirmAgentBindHash(w.ConnectionID, w.Database, w.Statement),
               "a held write under another digest: %s", w.Statement.c_str());
  }
  return 0;
}
