#pragma once

// An agent run as the endpoints serve it: either as a server-sent event
// stream (each step as it happens, the final text in small pieces, a closing
// summary) or as one JSON result; after every run the conversation is stored
// as a session.

#include <string>
#include <string_view>

#include "ai/agent.h"
#include "core/context.h"
#include "core/status.h"

namespace kelvra::ai {

// Where a stream goes: bytes, then a flush that sends them at once. Fails once
// the client has gone away.
class EventWriter {
 public:
  virtual ~EventWriter() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Flush() = 0;
};

// "event: <type>\ndata: <json>\n\n".
std::string EncodeAgentSSE(const AgentEvent& ev);
// Writes one event and flushes.
Status WriteAgentSSE(EventWriter& w, const AgentEvent& ev);

// Runs the agent with every event written to `out` (run ids filled into the
// closing events that lack one), stores the run, then writes the closing
// event: "error" when the run failed and the client is still there, else
// "session" with the stored session's id. The stream's head must already
// have been sent. Returns the run's status.
Status StreamAgentRun(Context& ctx, std::string_view home, ToolChat& chat, ToolRuntime& rt, const AgentReq& req,
                      EventWriter& out);

// Runs the agent without events and stores the run. *res is the result
// without its trajectory; the status is the run's.
Status RunAgentJSON(Context& ctx, std::string_view home, ToolChat& chat, ToolRuntime& rt, const AgentReq& req,
                    AgentRes* res);

// Stores a finished run as its session: the title is the request's prompt or
// the first non-blank user message of the prior conversation. On success the
// result's session id becomes the stored session's; a failure is ignored. The
// trajectory is removed from the result. A request refused before its run
// began is not stored.
void persistRun(std::string_view home, const AgentReq& req, AgentRes* res);

}  // namespace kelvra::ai
