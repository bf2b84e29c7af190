// IPC command of feedback: the user's note to the maker's web service.
#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/feedback/feedback_client.hpp"

namespace qv {

void register_feedback_commands(CommandTable& t) {
  t.add("feedback_submit", RunMode::Task, [](CallContext& c) -> Json {
    auto payload = c.arg<FeedbackPayload>("payload");
    c.services()->feedback->submit(payload);
    return nullptr;
  });
}

}  // namespace qv
