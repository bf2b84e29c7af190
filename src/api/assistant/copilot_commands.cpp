// IPC commands of the Copilot sign-in: the device flow's start and its poll. Neither touches a
// database or the store.
#include <cstdint>

#include "api/commands.hpp"
#include "providers/ai/copilot/device_flow.hpp"
#include "services/app_services.hpp"

namespace qv {

void register_copilot_commands(CommandTable& t) {
  t.add("assistant_copilot_start_device_flow", RunMode::Task, [](CallContext& c) -> Json {
    return ai::device_code_json(c.services()->copilot_sign_in->start_device_flow());
  });
  t.add("assistant_copilot_poll_authorization", RunMode::Task, [](CallContext& c) -> Json {
    auto device_code = c.arg<std::string>("deviceCode");
    auto interval = c.arg<std::uint64_t>("intervalSecs");
    return c.services()->copilot_sign_in->poll_for_token(device_code, interval);
  });
}

}  // namespace qv
