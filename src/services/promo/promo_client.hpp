#pragma once
// The maker's announcement banner: fetched on every call, checked, and handed over clean or not
// at all. Nothing is cached but the HTTP client.
//
// Thread-safety: fetch_promo may run from several threads at once; each call sends its own
// request on a handle of its own, and the client is built once even when calls race.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace qv {

class EasyHandlePool;

struct PromoBanner {
  std::string campaign_id;
  std::string headline;
  std::string cta_label;
  std::string url;
  std::int64_t ends_at = 0;  // seconds since the Unix epoch
};

// {"campaignId", "headline", "ctaLabel", "url", "endsAt"} in that order.
Json promo_banner_json(const PromoBanner& banner);

// The text trimmed of Unicode white space; none when that is empty, longer than `longest`
// characters, or holds a character below U+0020 or from U+007F to U+009F.
std::optional<std::string> clean_promo_text(std::string_view text, std::size_t longest);

// An RFC 3339 date-time (white space around it ignored) in seconds since the epoch, fractions
// dropped; none unless its offset is zero ("Z", "+00:00", "-00:00").
std::optional<std::int64_t> promo_end_seconds(std::string_view text);

// The banner a body announces; none for anything about it that is wrong. `web_domain` is the
// only host its link may name.
std::optional<PromoBanner> promo_from_body(std::string_view body, std::string_view web_domain);

struct PromoSettings {
  std::string base_url;                // an HTTPS origin without a trailing slash
  std::string web_domain;              // the link's host, exactly (no subdomains)
  std::optional<std::string> ca_file;  // none: the system's trust store
  long connect_timeout_ms = 3000;
  long total_timeout_ms = 5000;
};

// GET {base_url}/v1/promo, redirects not followed; any failure is no banner.
class PromoClient {
 public:
  explicit PromoClient(PromoSettings settings);
  ~PromoClient();
  PromoClient(const PromoClient&) = delete;
  PromoClient& operator=(const PromoClient&) = delete;

  std::optional<PromoBanner> fetch_promo();

 private:
  PromoSettings settings_;
  std::once_flag built_;
  std::unique_ptr<EasyHandlePool> http_;  // absent when it could not be built
};

}  // namespace qv
