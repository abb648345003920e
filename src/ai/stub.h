#pragma once

// The offline provider: answers every one-shot action from fixed templates,
// so the assistant works without a configured model.

#include <memory>

#include "ai/provider.h"

namespace kelvra::ai {

// The content and SQL of the stub's answer to `req`.
ChatRes chatStub(const ChatReq& req);

// A stateless provider named "stub" whose Complete returns chatStub and never
// fails.
std::unique_ptr<Provider> NewStubProvider();

}  // namespace kelvra::ai
