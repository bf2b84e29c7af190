#pragma once
// Feedback to the maker's web service: one POST of the user's note per call, nothing stored and
// nothing retried.
//
// Thread-safety: submit may run from several threads at once; each call uses its own request on
// a handle of its own.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/strict_json.hpp"

namespace qv {

enum class FeedbackKind : std::uint8_t { Bug, Idea, Other };

struct FeedbackDiagnostics {
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> db_type;
};

struct FeedbackPayload {
  FeedbackKind kind = FeedbackKind::Other;
  std::string message;
  std::optional<std::string> email;
  std::optional<FeedbackDiagnostics> diagnostics;
};

namespace strict {
template <>
struct EnumTexts<FeedbackKind> {
  static constexpr std::array<std::string_view, 3> texts{"bug", "idea", "other"};
};
template <>
struct RecordSpec<FeedbackDiagnostics> {
  static constexpr std::string_view name = "FeedbackDiagnostics";
  static const auto& fields() {
    static const std::array kFields{required_field<&FeedbackDiagnostics::app_version>("appVersion"),
                                    required_field<&FeedbackDiagnostics::os>("os"),
                                    required_field<&FeedbackDiagnostics::arch>("arch"),
                                    optional_field<&FeedbackDiagnostics::db_type>("dbType")};
    return kFields;
  }
};
template <>
struct RecordSpec<FeedbackPayload> {
  static constexpr std::string_view name = "FeedbackPayload";
  static const auto& fields() {
    static const std::array kFields{required_field<&FeedbackPayload::kind>("kind"),
                                    required_field<&FeedbackPayload::message>("message"),
                                    optional_field<&FeedbackPayload::email>("email"),
                                    optional_field<&FeedbackPayload::diagnostics>("diagnostics")};
    return kFields;
  }
};
}  // namespace strict

// The request body: compact JSON, members in order, absent members left out.
std::string feedback_body(const FeedbackPayload& payload);

class EasyHandlePool;

class FeedbackClient {
 public:
  virtual ~FeedbackClient() = default;
  // Nothing, or FBK_001 "Could not submit feedback" with a "detail" (no answer) or "status"
  // (an answer other than 200, 201, 202, 204) context entry.
  virtual void submit(const FeedbackPayload& payload) const = 0;
};

struct FeedbackHttpSettings {
  std::string base_url;                    // an origin without a trailing slash
  std::optional<std::string> ca_file;      // none: the system's trust store
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
};

// POST {base_url}/v1/feedback/app over libcurl. A stalled service ends at the time-outs. The
// handles are kept, so that the next submission reuses the connection.
class FeedbackHttpClient : public FeedbackClient {
 public:
  explicit FeedbackHttpClient(FeedbackHttpSettings settings);
  ~FeedbackHttpClient() override;
  void submit(const FeedbackPayload& payload) const override;

 private:
  FeedbackHttpSettings settings_;
  std::unique_ptr<EasyHandlePool> handles_;
};

}  // namespace qv
