#pragma once
// The settings of the clients of the maker's web service: the build's address, domain and
// time-outs unless the start-up options name others.
#include "app/application.hpp"
#include "services/feedback/feedback_client.hpp"
#include "providers/ai/copilot/device_flow.hpp"
#include "services/promo/promo_client.hpp"
#include "services/drivers/driver_service.hpp"
#include "services/backup_restore/tool_downloads.hpp"
#include "services/assistant/provider_configs.hpp"

namespace qv {

FeedbackHttpSettings maker_feedback_settings(const SetupOptions& options);
PromoSettings maker_promo_settings(const SetupOptions& options);
// The Copilot sign-in: the build's OAuth client id, GitHub's web host unless the options name
// another.
ai::DeviceFlowSettings copilot_sign_in_settings(const SetupOptions& options);
// The driver downloads: the build's driver service and manifest key unless the options name
// others. Throws std::runtime_error for a key that is not 64 hexadecimal digits.
DriverManager driver_manager(const SetupOptions& options, const std::filesystem::path& data_dir);
// The command-line tool downloads: the build's download host, manifest key and MongoDB source
// unless the options name others. Throws std::runtime_error for a key that is not 64
// hexadecimal digits.
ToolDownloadSettings tool_download_settings(const SetupOptions& options);
// The AI services' roots: the public ones, or every one under the options' origin.
assistant::AiEndpoints ai_endpoints(const SetupOptions& options);

}  // namespace qv
