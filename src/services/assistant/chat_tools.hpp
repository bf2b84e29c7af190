#pragma once
// Tool mode over the database tools: the engine of the connection's live provider, the tools of
// its family and their context.
#include <memory>

#include "services/assistant/chat_service.hpp"

namespace qv {
struct AppServices;
}

namespace qv::assistant {

// The services are held weakly: the assistant service lives inside them.
std::shared_ptr<ChatToolSource> make_chat_tool_source(std::weak_ptr<const AppServices> services);

}  // namespace qv::assistant
