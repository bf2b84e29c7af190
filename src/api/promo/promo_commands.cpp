// IPC command of the announcement banner.
#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/promo/promo_client.hpp"

namespace qv {

void register_promo_commands(CommandTable& t) {
  t.add("promo_get", RunMode::Task, [](CallContext& c) -> Json {
    auto banner = c.services()->promo->fetch_promo();
    if (!banner) return nullptr;
    return promo_banner_json(*banner);
  });
}

}  // namespace qv
