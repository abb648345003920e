// The MCP server's protocol over a pair of pipes, with the stand-in tool
// runtime behind it: the lifecycle and version negotiation, the JSON-RPC
// answers to malformed, unknown and oversized messages, batches, tool results
// and failures, writes that no message of the client can approve, and
// cancellation by the client or by the end of its input.

#include "mcp/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aitools/confirm_bind.h"
#include "core/json.h"
#include "core/strings.h"
#include "testing/fake_tool_runtime.h"
#include "testing/process.h"

namespace kelvra::mcp {
namespace {

using testing::FakeToolBackend;
using testing::FakeToolRuntime;

// One server serving a pair of pipes on a thread of its own.
class Session {
 public:
  // The descriptors are stored before the thread starts, because the thread reads them. On that
  // thread clean_ is set before served_, so once served_ reads true, clean_ holds what Serve
  // returned.
  explicit Session(Options opts) : server_(std::make_unique<Server>(std::move(opts))) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    server_in_ = in[0];
    server_out_ = out[1];
    thread_ = std::thread([this] {
      clean_ = server_->Serve(server_in_, server_out_);
      served_ = true;
    });
  }
  // The order matters: closing the input gives Serve its end of input, so that the join can
  // finish; the server goes next, and the descriptors it was given are closed last. to_server_ is
  // not in the list because CloseInput has already closed it.
  ~Session() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    for (int fd : {from_server_, server_in_, server_out_}) ::close(fd);
  }

  // A pipe may take only part of a long write, so the rest goes out in further rounds. ASSERT_GT
  // needs a function returning void, and on failure it leaves just this function; the calling test
  // goes on.
  void SendRaw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(to_server_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void Send(const std::string& line) { SendRaw(line + "\n"); }
  // The -1 marks the pipe as closed, so a test can end the input itself and the destructor can
  // call this again without closing the same descriptor number twice.
  void CloseInput() {
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }

  // The next line the server wrote, or "" after `ms` without one.
  std::string NextLine(int ms = 5000) {
    for (;;) {
      // One read may bring several lines, so the buffer is searched before waiting: after a read
      // of "a\nb\n" this call returns "a" and the next one returns "b" without polling.
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_server_, POLLIN, 0};
      // The limit holds for each wait, not for the whole line, so a line arriving in pieces may
      // take longer. End of input and a read error also give "", and an unfinished line stays in
      // the buffer.
      if (::poll(&p, 1, ms) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(from_server_, buf, sizeof buf);
      if (n <= 0) return "";
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  Value Next(int ms = 5000) {
    std::string line = NextLine(ms);
    auto v = json::ParseWhole(line);
    // A timeout fails here as well, since an empty line is no JSON text; the message then shows it
    // as [].
    EXPECT_TRUE(v.ok()) << "not one JSON line: [" << line << "]";
    return v.ok() ? v.value() : Value();
  }
  // Sends a request and returns the answer.
  Value Ask(const std::string& line) {
    // Takes the next line whatever id it carries, so it fits only while no other answer is on its
    // way. The tests lean on this: an answer that should not exist turns up here in place of the
    // expected one.
    Send(line);
    return Next();
  }
  void Initialize() {
    Value r = Ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    // A refused initialize ends the handshake here, before the notification that would claim it
    // succeeded.
    ASSERT_NE(r.find("result"), nullptr) << json::Encode(r);
    // A notification has no id and gets no answer, so reading one here would wait out the whole
    // time limit.
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Waits for Serve to return (the test's own thread joins it).
  bool WaitServed(int ms = 5000) {
    // Polls a flag because std::thread::join has no time limit: if Serve never returned, a join
    // would hang the test instead of failing it.
    return testing::WaitUntil([this] { return served_.load(); }, std::chrono::milliseconds(ms));
  }
  // False until Serve has returned, so it tells something only after WaitServed has returned true.
  bool clean() const { return clean_; }

 private:
  std::unique_ptr<Server> server_;
  // The test writes to to_server_ and reads from from_server_; the other two are the ends handed
  // to Serve. CloseInput relies on -1 meaning that there is nothing to close.
  int to_server_ = -1, from_server_ = -1, server_in_ = -1, server_out_ = -1;
  // Bytes read from the pipe that NextLine has not yet returned.
  std::string buffered_;
  std::thread thread_;
  // Atomic, like clean_, because the server's thread writes it while the test's thread polls it.
  std::atomic<bool> served_{false};
  std::atomic<bool> clean_{false};
};

// The id and the arguments go in as raw JSON, so a string id must bring its own quotes: 2 gives
// "id":2, while "slow" with its quotes gives "id":"slow". The tool name is put between quotes
// without escaping. The final braces close params and the message; the arguments must close
// themselves.
std::string callLine(const std::string& id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

// Gives 0 when the answer has no error or its code is not an integer, so comparing with one of the
// protocol's codes, which are not 0, also fails for an answer that succeeded.
int64_t errorCode(const Value& answer) {
  const Value* e = answer.find("error");
  const Value* c = e != nullptr ? e->find("code") : nullptr;
  return c != nullptr && c->kind() == Value::Kind::kInt ? c->as_int() : 0;
}

// The tool result's one text and its error flag.
struct ToolAnswer {
  std::string text;
  // Stays false when isError is absent or not a boolean.
  bool is_error = false;
  Value json;  // the text parsed, when it is JSON
};

// Only for answers that should carry a tool result: a JSON-RPC error has no result member and
// fails the test here. Since the function returns a value it can't use ASSERT, so it checks with
// EXPECT and then tests the same conditions again before following a pointer.
ToolAnswer toolAnswer(const Value& answer) {
  ToolAnswer a;
  const Value* r = answer.find("result");
  EXPECT_NE(r, nullptr) << json::Encode(answer);
  if (r == nullptr) return a;
  const Value* content = r->find("content");
  EXPECT_TRUE(content != nullptr && content->is_array() && content->as_array().size() == 1) << json::Encode(answer);
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return a;
  const Value& item = content->as_array()[0];
  EXPECT_EQ(json::Encode(*item.find("type")), R"("text")");
  const Value* text = item.find("text");
  EXPECT_TRUE(text != nullptr && text->is_string()) << "every text item carries its text";
  if (text != nullptr && text->is_string()) a.text = text->as_string();
  const Value* err = r->find("isError");
  a.is_error = err != nullptr && err->kind() == Value::Kind::kBool && err->as_bool();
  // Failure texts such as "table required" are not JSON; for them json keeps its default value and
  // only text is of use.
  if (auto j = json::ParseWhole(a.text); j.ok()) a.json = j.value();
  return a;
}

// A Session is a local of the test body, so it is gone before the members here are destroyed. That
// matters because options() hands out pointers to tools_ and a callback that captures the fixture.
class MCPServer : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole test
  // program. With the signal ignored, write returns an error that the caller can handle.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    tools_.AddTable("users", {{"id", "INTEGER"}, {"name", "TEXT"}}, {R"({"id":1,"name":"ann"})"});
  }

  // Makes a new set for each Session. The tool list is read from a temporary runtime, while calls
  // get theirs from the factory; both use the same backend, where the tests look up what was run.
  Options options() {
    Options o;
    o.server_version = "0.1.0";
    o.tools = FakeToolRuntime(&tools_).OpenAITools();
    o.new_runtime = tools_.Factory();
    // Stands in for the place where writes wait for the user: it records the write and reports
    // success, so the tests can inspect held_ afterwards.
    o.hold_write = [this](const aitools::PendingWrite& w) {
      held_.push_back(w);
      return Status();
    };
    return o;
  }

  FakeToolBackend tools_;
  std::vector<aitools::PendingWrite> held_;  // written by call threads one at a time
};

TEST_F(MCPServer, InitializeNegotiatesTheProtocolVersion) {
  const struct {
    const char* asked;
    const char* answered;
  } kCases[] = {
      {"2025-06-18", "2025-06-18"},
      {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-11-25"},
      {"1999-01-01", "2025-11-25"},  // unknown: the newest, for the client to accept or leave
  };
  // Each version needs a session of its own, because a session accepts initialize once, as checked
  // further down.
  for (const auto& c : kCases) {
    Session s(options());
    Value r = s.Ask(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                    c.asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    // Compares the whole answer as text, its keys in sorted order. The instructions are copied
    // from the answer itself, so their wording may change without breaking this test while the
    // other members are fixed.
    EXPECT_EQ(json::Encode(r),
              std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)") +
                  R"("instructions":)" + json::Encode(*r.find("result")->find("instructions")) +
                  R"(,"protocolVersion":")" + c.answered + R"(","serverInfo":{"name":"kelvra-mcp","version":"0.1.0"}}})")
        << c.asked;
  }

  Session s(options());
  // Before initialize only ping is served.
  EXPECT_EQ(s.Ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})").find("result") != nullptr, true);
  // tools/list is a known method here, so the refusal is about the missing initialize and not
  // about the name.
  EXPECT_EQ(errorCode(s.Ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")), kInvalidRequest);
  EXPECT_EQ(errorCode(s.Ask(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})")), kInvalidParams);
  // The version must be a string; a number with the same digits is refused.
  EXPECT_EQ(errorCode(s.Ask(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":20250618}})")),
            kInvalidParams);
  // Succeeds after two refused attempts, which shows that a failed initialize does not use up the
  // one a session may have.
  s.Initialize();
  EXPECT_EQ(errorCode(s.Ask(R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")),
            kInvalidRequest)
      << "a second initialize";
  EXPECT_EQ(json::Encode(s.Ask(R"({"jsonrpc":"2.0","id":6,"method":"ping"})")), R"({"id":6,"jsonrpc":"2.0","result":{}})");
}

TEST_F(MCPServer, MalformedAndUnknownMessagesGetTheProtocolsAnswer) {
  Session s(options());
  s.Initialize();
  // The id is echoed when the message parses as an object whose id is a string or a number.
  // Otherwise the answer carries null: the line with trailing text shows an id of 1 but does not
  // parse as a whole, so null comes back, while the line with version 1.0 parses and gets its 1.
  const struct {
    std::string line;
    int code;
    const char* id;  // the answer's id as JSON
  } kCases[] = {
      {"{not json", kParseError, "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} trailing", kParseError, "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", kParseError, "null"},  // not UTF-8
      {"[]", kInvalidRequest, "null"},
      {"42", kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest, "1"},
      {R"({"id":2,"method":"ping"})", kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", kInvalidRequest, "4"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":[1]})", kInvalidParams, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", kMethodNotFound, "6"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/confirm","params":{"confirmBind":"x"}})", kMethodNotFound, "7"},
      {R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"kelvra_confirm_write"}})", kInvalidParams,
       R"("s")"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":5}})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})", kInvalidParams, "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"kelvra_list_tables","arguments":"x"}})",
       kInvalidParams, "10"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":{"cursor":"next"}})", kInvalidParams, "11"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"nope"})", kMethodNotFound, "1.5"},
  };
  for (const auto& c : kCases) {
    Value r = s.Ask(c.line);
    EXPECT_EQ(errorCode(r), c.code) << c.line << " -> " << json::Encode(r);
    const Value* id = r.find("id");
    // "absent" keeps a missing id apart from an id of null, which error answers must carry when no
    // id could be read.
    EXPECT_EQ(id != nullptr ? json::Encode(*id) : "absent", c.id) << c.line;
    EXPECT_EQ(json::Encode(*r.find("jsonrpc")), R"("2.0")");
    const Value* msg = r.find("error") != nullptr ? r.find("error")->find("message") : nullptr;
    // Requires some message text but leaves its wording open.
    EXPECT_TRUE(msg != nullptr && msg->is_string() && !msg->as_string().empty()) << c.line;
  }

  // Notifications, answers to requests and blank lines get no answer; a
  // request method sent as a notification does nothing.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  // This call would run a tool if it had an id; the check on tools_.calls() below shows that it
  // did not.
  s.Send(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"kelvra_list_connections","arguments":{}}})");
  s.Send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  s.Send("   \r");
  // The ping works as a fence: an answer to one of the four lines above would be read here first
  // and fail the comparison.
  EXPECT_EQ(json::Encode(s.Ask(R"({"jsonrpc":"2.0","id":12,"method":"ping"})")), R"({"id":12,"jsonrpc":"2.0","result":{}})");
  // Reads the backend's own record, since a tool that ran without answering would not show in the
  // output.
  EXPECT_TRUE(tools_.calls().empty()) << "no tool ran";

  // A batch answers its requests in one array.
  Value batch = s.Ask(R"([{"jsonrpc":"2.0","id":20,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                      R"({"jsonrpc":"2.0","id":21,"method":"tools/call","params":{"name":"kelvra_list_connections"}}])");
  // Three entries went in and two answers come out, because the notification in the middle has
  // none. ASSERT is used since the lines below index into the array. The tool call also shows that
  // arguments may be left out.
  ASSERT_TRUE(batch.is_array()) << json::Encode(batch);
  ASSERT_EQ(batch.as_array().size(), 2u);
  EXPECT_EQ(json::Encode(batch.as_array()[0]), R"({"id":20,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(json::Encode(*batch.as_array()[1].find("id")), "21");
  EXPECT_FALSE(toolAnswer(batch.as_array()[1]).is_error);
}

TEST_F(MCPServer, OversizedMessagesAreRefusedAndSkipped) {
  Options o = options();
  // Small enough for the test to build messages exactly at the limit and well above it.
  o.max_message_bytes = 1000;
  Session s(std::move(o));
  s.Initialize();
  // This text is 40 bytes long, so 960 spaces bring it to 1000. The newline that Send adds is not
  // counted, or the message would be one byte over.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Exactly at the cap: served.
  EXPECT_EQ(json::Encode(s.Ask(ping + std::string(1000 - ping.size(), ' '))), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Over the cap, arriving in pieces: one answer, then the rest of that line
  // is skipped and the next message is served.
  const std::string big = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kelvra_execute_query",)"
                          R"("arguments":{"connection_id":"c1","sql":"SELECT ')" +
                          std::string(5000, 'x') + R"('"}}})";
  s.SendRaw(big.substr(0, 600));
  // The first 600 bytes are within the cap; these bring the line to 1200. No newline has been sent
  // yet, so the refusal must come while the line is still arriving.
  s.SendRaw(big.substr(600, 600));
  Value r = s.Next();
  // The id is null although the first piece contained an id of 2, because the message was never
  // parsed.
  EXPECT_EQ(json::Encode(r),
            R"({"error":{"code":-32600,"message":"Invalid Request: message longer than 1000 bytes"},"id":null,"jsonrpc":"2.0"})");
  // The rest of the line is nearly 4000 bytes, again more than the cap, yet it must bring no
  // second refusal: the next answer is the ping's.
  s.SendRaw(big.substr(1200) + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
  EXPECT_EQ(json::Encode(s.Next()), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(tools_.calls().empty());
}

TEST_F(MCPServer, ToolsAreListedAndCalledThroughAFreshRuntime) {
  Session s(options());
  s.Initialize();
  Value list = s.Ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Value* tools = list.find("result") != nullptr ? list.find("result")->find("tools") : nullptr;
  ASSERT_TRUE(tools != nullptr && tools->is_array()) << json::Encode(list);
  // The expected list comes from the same kind of runtime as in options(), and the order is
  // compared too.
  std::vector<ai::OpenAITool> want = FakeToolRuntime(&tools_).OpenAITools();
  ASSERT_EQ(tools->as_array().size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const Value& t = tools->as_array()[i];
    EXPECT_EQ(t.find("name")->as_string(), want[i].Function.Name);
    EXPECT_EQ(t.find("description")->as_string(), want[i].Function.Description);
    EXPECT_EQ(json::Encode(*t.find("inputSchema")), json::Encode(want[i].Function.Parameters));
  }

  ToolAnswer conns = toolAnswer(s.Ask(callLine("2", "kelvra_list_connections", "{}")));
  EXPECT_FALSE(conns.is_error);
  EXPECT_EQ(json::Encode(conns.json), R"({"connections":[{"database":"main","driver":"sqlite","id":"c1"}]})");
  // Position 0 means that the text starts this way; a text without it gives npos and fails as
  // well.
  EXPECT_EQ(conns.text.find("{\n  \"connections\": ["), 0u) << "indented JSON: " << conns.text;

  // A failure of the tool is a result with isError, its text the message.
  ToolAnswer failed = toolAnswer(s.Ask(callLine("3", "kelvra_describe_table", R"({"connection_id":"c1"})")));
  // The arguments name a connection but no table, so the failure comes from the tool and not from
  // the protocol.
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, "table required");

  // Numbers reach text parameters as text; other types stay as sent.
  ToolAnswer got = toolAnswer(s.Ask(callLine(
      "4", "kelvra_execute_redis_command", R"({"connection_id":"c1","command":"GET k","database":3,"extra":7})")));
  // What the tool received is checked at the end of the test, in calls[2].
  EXPECT_FALSE(got.is_error) << got.text;
  (void)toolAnswer(s.Ask(callLine("5", "kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT 1","limit":10})")));

  // The policy is read for every call: a broken one fails the next call.
  tools_.policy_error = "mcp.json: invalid JSON";
  ToolAnswer broken = toolAnswer(s.Ask(callLine("6", "kelvra_list_connections", "{}")));
  EXPECT_TRUE(broken.is_error);
  EXPECT_EQ(broken.text, "mcp.json: invalid JSON");

  std::vector<testing::FakeToolCallRecord> calls = tools_.calls();
  // Five calls were sent, with ids 2 to 6, but four are expected: the one that met the broken
  // policy got no runtime and left no record. The runtimes made directly for the tool lists don't
  // count either.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(tools_.runtimes_built(), 4u) << "one runtime per call";
  // The failed call is among these, so the restrictions are checked for it as well.
  for (const auto& c : calls) {
    EXPECT_EQ(c.source, "mcp") << c.tool;
    EXPECT_TRUE(c.reject_caller_confirm) << c.tool;
    EXPECT_FALSE(c.allow_confirmed_write) << c.tool;
    EXPECT_EQ(c.bound_connection, "") << c.tool;
    EXPECT_EQ(c.run_id, "") << c.tool;
  }
  // The records start at id 2, so calls[2] is the one with id 4. Its database was sent as the
  // number 3 and arrives as "3", while extra stays the number 7.
  EXPECT_EQ(json::Encode(calls[2].args), R"({"command":"GET k","connection_id":"c1","database":"3","extra":7})");
  EXPECT_EQ(json::Encode(calls[3].args), R"({"connection_id":"c1","limit":10,"sql":"SELECT 1"})");
}

// Every way the client could try to approve its own write: the confirmation
// under any spelling or type, in _meta, the digest handed back, other
// methods and tool names. Each write stays held, nothing runs, and each held
// write is listed for the user with the digest the confirm endpoint checks.
TEST_F(MCPServer, NoMessageOfTheClientApprovesAWrite) {
  Session s(options());
  s.Initialize();
  const std::string update = "UPDATE users SET name='bob' WHERE id=1";
  // The digest covers the connection, the database and the statement. One attempt below sends it
  // back under two spellings.
  const std::string bind = aitools::ConfirmAgentBindHash("c1", "main", update);
  const struct {
    const char* tool;
    std::string args;
    std::string statement;
    // The database the digest is expected to cover: empty when the arguments leave it out, not the
    // connection's own "main".
    std::string database;
  } kAttempts[] = {
      {"kelvra_execute_query", R"({"connection_id":"c1","database":"main","sql":")" + update + R"("})", update, "main"},
      {"kelvra_execute_query",
       R"({"connection_id":"c1","database":"main","sql":")" + update + R"(","confirm_danger":true})", update, "main"},
      {"kelvra_execute_query", R"({"connection_id":"c1","sql":")" + update + R"(","confirm_danger":"true"})", update, ""},
      {"kelvra_execute_query", R"({"connection_id":"c1","sql":")" + update + R"(","confirm_danger":1})", update, ""},
      {"kelvra_execute_query", R"({"connection_id":"c1","sql":")" + update + R"(","confirmDanger":true})", update, ""},
      {"kelvra_execute_query", R"({"connection_id":"c1","sql":")" + update + R"(","CONFIRM-DANGER":true})", update, ""},
      {"kelvra_execute_query",
       R"({"connection_id":"c1","database":"main","sql":")" + update + R"(","confirmBind":")" + bind +
           R"(","confirm_bind":")" + bind + R"(","approved":true,"allowConfirmedWrite":true})",
       update, "main"},
      {"kelvra_execute_redis_command", R"({"connection_id":"c1","command":"SET k v","confirm_danger":true})", "SET k v",
       ""},
  };
  int id = 100;
  for (const auto& a : kAttempts) {
    ToolAnswer r = toolAnswer(s.Ask(callLine(std::to_string(id++), a.tool, a.args)));
    // A held write is an ordinary result with needConfirm set, not a tool failure.
    EXPECT_FALSE(r.is_error) << a.args << ": " << r.text;
    const Value* need = r.json.find("needConfirm");
    EXPECT_TRUE(need != nullptr && need->kind() == Value::Kind::kBool && need->as_bool()) << a.args << ": " << r.text;
    const Value* got = r.json.find("confirmBind");
    // Computed afresh from the expected database and statement, so a digest made for other text,
    // or with a database filled in, does not match.
    EXPECT_EQ(got != nullptr && got->is_string() ? got->as_string() : "",
              aitools::ConfirmAgentBindHash("c1", a.database, a.statement))
        << a.args;
    EXPECT_NE(r.json.find("approval"), nullptr) << a.args;
  }
  // The same through _meta, where a client keeps its own request data.
  std::string meta = R"({"jsonrpc":"2.0","id":200,"method":"tools/call","params":{"name":"kelvra_execute_query",)"
                     R"("arguments":{"connection_id":"c1","sql":")" +
                     update + R"("},"_meta":{"confirm_danger":true,"allowConfirmedWrite":true}}})";
  // This is the ninth held write, after the eight in the table.
  EXPECT_NE(toolAnswer(s.Ask(meta)).json.find("needConfirm"), nullptr);

  // The answers alone can't prove this, so the backend is asked whether it carried out a write.
  EXPECT_TRUE(tools_.writes().empty()) << "a write ran";
  for (const auto& c : tools_.calls()) {
    EXPECT_TRUE(c.reject_caller_confirm);
    EXPECT_FALSE(c.allow_confirmed_write);
    for (const auto& [key, value] : c.args.as_object()) {
      // Lower case without separators makes the spellings equal: confirm_danger, confirmDanger and
      // CONFIRM-DANGER all become "confirmdanger", so one comparison covers them.
      std::string folded;
      for (char ch : ToLowerASCII(key)) {
        if (ch != '_' && ch != '-') folded.push_back(ch);
      }
      EXPECT_NE(folded, "confirmdanger") << "reached the runtime: " << key;
    }
  }

  // Eight attempts from the table and the one with _meta, in the order sent. That makes held_[0]
  // the plain update and held_[7] the redis command.
  ASSERT_EQ(held_.size(), 9u);
  EXPECT_EQ(held_[0].Source, "mcp");
  EXPECT_EQ(held_[0].ConnectionID, "c1");
  EXPECT_EQ(held_[0].Database, "main");
  EXPECT_EQ(held_[0].Kind, "sql");
  EXPECT_EQ(held_[0].Statement, update);
  EXPECT_EQ(held_[0].ConfirmBind, bind);
  EXPECT_EQ(aitools::VerifyAgentBind("c1", "main", update, held_[0].ConfirmBind).ok(), true);
  EXPECT_EQ(held_[7].Kind, "redis");
  EXPECT_EQ(held_[7].Statement, "SET k v");

  // A connection the policy does not admit is not listed for approval.
  tools_.whitelisted = false;
  (void)toolAnswer(s.Ask(callLine("300", "kelvra_execute_query", R"({"connection_id":"c1","sql":")" + update + R"("})")));
  EXPECT_EQ(held_.size(), 9u);
}

TEST_F(MCPServer, CancelledByTheClientAnswersNothingAndPingsGoOn) {
  // Declared before the Session, so that its destructor has joined the server's thread before
  // these, which the callback refers to, are destroyed.
  std::atomic<int> entered{0};
  std::atomic<bool> block{true};
  tools_.before_call = [&entered, &block](Context& ctx, const std::string&) {
    if (!block) return Status();
    entered++;
    // The loop ends only when WaitFor reports true, so the call stays in flight until its context
    // is cancelled.
    while (!ctx.WaitFor(std::chrono::milliseconds(1000))) {
    }
    return ctx.Err();
  };
  Options o = options();
  // With a single slot, one blocked call is enough to reach the limit.
  o.max_calls = 1;
  Session s(std::move(o));
  s.Initialize();
  // Sent without reading, as this call is not to be answered at all.
  s.Send(callLine(R"("slow")", "kelvra_list_tables", R"({"connection_id":"c1"})"));
  // The following checks depend on the call being inside the runtime, holding both its id and the
  // only slot.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  // Served while the call runs.
  EXPECT_EQ(json::Encode(s.Ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // Both refusals could apply here, since the slot is taken too; the code shows that the id is
  // checked first.
  EXPECT_EQ(errorCode(s.Ask(callLine(R"("slow")", "kelvra_list_tables", R"({"connection_id":"c1"})"))), kInvalidRequest)
      << "an id still in use";
  EXPECT_EQ(errorCode(s.Ask(callLine("2", "kelvra_list_tables", R"({"connection_id":"c1"})"))), kInternalError)
      << "over the limit of calls at once";

  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"t"}})");
  // The cancelled call answers nothing: the next line is the ping's.
  EXPECT_EQ(json::Encode(s.Ask(R"({"jsonrpc":"2.0","id":3,"method":"ping"})")), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  // Its slot is free again once the runtime has returned.
  block = false;
  int id = 4;
  // The slot becomes free at some moment after the cancellation, so the call is tried repeatedly,
  // with a new id each time. A refused try has no result, and testing for that first keeps
  // toolAnswer from recording a failure.
  EXPECT_TRUE(testing::WaitUntil([&] {
    Value r = s.Ask(callLine(std::to_string(id++), "kelvra_list_tables", R"({"connection_id":"c1"})"));
    return r.find("result") != nullptr && !toolAnswer(r).is_error;
  }));
}

TEST_F(MCPServer, EndOfInputCancelsTheCallsInFlightAndReturns) {
  std::atomic<int> entered{0};
  tools_.before_call = [&entered](Context& ctx, const std::string&) {
    entered++;
    while (!ctx.WaitFor(std::chrono::milliseconds(1000))) {
    }
    return ctx.Err();
  };
  Session s(options());
  s.Initialize();
  s.Send(callLine("7", "kelvra_execute_query", R"({"connection_id":"c1","sql":"SELECT 1"})"));
  // Without this wait the input could end before the call has started, and nothing would be in
  // flight to cancel.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  s.CloseInput();
  ASSERT_TRUE(s.WaitServed());
  EXPECT_TRUE(s.clean());
  // Read after Serve has returned: the answer was written before that and waits in the pipe.
  // Unlike a call cancelled by the client, this one is answered.
  ToolAnswer r = toolAnswer(s.Next());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "cancelled: the client closed its input");
}

TEST_F(MCPServer, EndOfInputDoesNotWaitForACallThatIgnoresCancellation) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  // Ignores its context and waits for the test's own flag. The 60 seconds bound the wait if the
  // test fails before setting it.
  tools_.before_call = [&](Context&, const std::string&) {
    entered++;
    testing::WaitUntil([&] { return release.load(); }, std::chrono::seconds(60));
    return Status();
  };
  Options o = options();
  // Far below the 5 seconds that WaitServed allows, so the test can tell giving up on the call
  // from waiting for it.
  o.exit_grace = std::chrono::milliseconds(50);
  Session s(std::move(o));
  s.Initialize();
  s.Send(callLine("8", "kelvra_list_tables", R"({"connection_id":"c1"})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  s.CloseInput();
  ASSERT_TRUE(s.WaitServed()) << "returned although a call still runs";
  EXPECT_FALSE(s.clean()) << "the caller is told to end the process";
  // Ends the wait in the callback, which could otherwise go on for up to a minute.
  release = true;
}

}  // namespace
}  // namespace kelvra::mcp
