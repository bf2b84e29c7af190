/*
 * Asks a web service for a banner and returns it only when every check passes.
 * PromoClient::fetch_promo sends the request on a handle leased from a pool, gathers the body in a
 * local string and passes it to promo_from_body, which parses it and then tests the flag, the
 * link, the texts and the end time. These failures all end in an empty optional, so a caller
 * cannot tell a network error from an inactive campaign. Settings and pool outlive a call; the
 * first fetch builds the pool.
 */
#include "services/promo/promo_client.hpp"

#include <array>
#include <chrono>

#include "services/web/easy_handles.hpp"
#include "support/net/curl_setup.hpp"
#include "support/strict_json.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/time.hpp"

namespace qv {

namespace {

// The service's answer; keys not named here are ignored.
struct PromoResponse {
  bool active = false;
  std::string url;
  std::string ends_at;
  std::string campaign_id;
  std::string headline;
  std::string cta_label;
};

}  // namespace

namespace strict {
template <>
struct RecordSpec<PromoResponse> {
  static constexpr std::string_view name = "PromoResponse";
  static const auto& fields() {
    // Only "active" is declared required, so {"active": false} is a complete answer. In an active
    // one, an empty url, headline, ctaLabel or endsAt is turned away later by promo_from_body.
    static const std::array kFields{required_field<&PromoResponse::active>("active"),
                                    defaulted_field<&PromoResponse::url>("url"),
                                    defaulted_field<&PromoResponse::ends_at>("endsAt"),
                                    defaulted_field<&PromoResponse::campaign_id>("campaignId"),
                                    defaulted_field<&PromoResponse::headline>("headline"),
                                    defaulted_field<&PromoResponse::cta_label>("ctaLabel")};
    return kFields;
  }
};
}  // namespace strict

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
// Strings from curl_url_get belong to the caller and must go back through curl_free, not delete.
struct CurlTextDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlTextPtr = std::unique_ptr<char, CurlTextDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlTextPtr text(raw);
  return std::string(text.get());
}

// An absolute https link whose host, normalised by libcurl and lower-cased, is the domain.
bool link_on_domain(const std::string& link, std::string_view web_domain) {
  UrlPtr url(curl_url());
  // With no flags set libcurl guesses no scheme, so "example.org/x" fails here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host) return false;
  return ascii_lower(*host) == web_domain;
}

// libcurl may call this several times per answer, with data that has no terminating zero.
// Returning any count other than the one received would abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Json promo_banner_json(const PromoBanner& banner) {
  Json out = Json::object();
  out["campaignId"] = banner.campaign_id;
  out["headline"] = banner.headline;
  out["ctaLabel"] = banner.cta_label;
  out["url"] = banner.url;
  out["endsAt"] = banner.ends_at;
  return out;
}

std::optional<std::string> clean_promo_text(std::string_view text, std::size_t longest) {
  const std::string_view trimmed = trim_white_space(text);
  // Checked before the loop, which relies on well-formed sequences when it looks at single bytes.
  if (trimmed.empty() || !is_valid_utf8(trimmed)) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto byte = static_cast<unsigned char>(trimmed[i]);
    // Continuation bytes (10xxxxxx) are not counted, so C3 A9 is one character. A text of exactly
    // `longest` characters still passes.
    if ((byte & 0xC0) != 0x80) ++chars;
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F) {
      return std::nullopt;
    }
  }
  if (chars > longest) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> promo_end_seconds(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  // The offset is tested on the text itself, before parsing: "2030-01-01T00:00:00+02:00" ends in
  // "+02:00" and is refused, although it names a valid instant.
  if (text.back() != 'Z' && text.back() != 'z') {
    if (text.size() < 6) return std::nullopt;
    const std::string_view offset = text.substr(text.size() - 6);
    if (offset != "+00:00" && offset != "-00:00") return std::nullopt;
  }
  const auto t = parse_time_text(text);
  if (!t) return std::nullopt;
  // floor rounds down on both sides of the epoch: 1.9 s gives 1, and half a second before the
  // epoch gives -1.
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

std::optional<PromoBanner> promo_from_body(std::string_view body, std::string_view web_domain) {
  if (!is_valid_utf8(body)) return std::nullopt;
  PromoResponse r;
  try {
    r = strict::read_text<PromoResponse>(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Tested first, so an inactive answer is dropped without looking at its texts.
  if (!r.active || !link_on_domain(r.url, web_domain)) return std::nullopt;
  auto headline = clean_promo_text(r.headline, 140);
  auto cta_label = clean_promo_text(r.cta_label, 48);
  if (!headline || !cta_label) return std::nullopt;
  const auto ends_at = promo_end_seconds(r.ends_at);
  if (!ends_at) return std::nullopt;
  // Filled by position, so the order must match PromoBanner's members. The campaign id is only
  // trimmed and may be empty.
  return PromoBanner{std::string(trim_white_space(r.campaign_id)), std::move(*headline), std::move(*cta_label),
                     std::move(r.url), *ends_at};
}

PromoClient::PromoClient(PromoSettings settings) : settings_(std::move(settings)) {}

// Defined here because the header only forward-declares EasyHandlePool, and unique_ptr needs the
// complete type to delete it.
PromoClient::~PromoClient() = default;

std::optional<PromoBanner> PromoClient::fetch_promo() {
  // The pool is kept only if it can hand out a handle. If it cannot, `http_` stays null and later
  // calls return no banner without trying again, since the flag is set once the lambda returns
  // normally.
  std::call_once(built_, [this] {
    auto pool = std::make_unique<EasyHandlePool>();
    if (pool->take()) http_ = std::move(pool);
  });
  if (!http_) return std::nullopt;
  auto lease = http_->take();
  if (!lease) return std::nullopt;
  CURL* curl = lease->get();
  const std::string url = settings_.base_url + "/v1/promo";
  std::string body;
  net::CurlOptions options(curl);
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_HTTPGET, 1L);
  // A redirect therefore arrives as its own 3xx status and fails the test for 200 below.
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_WRITEFUNCTION, append_body);
  // libcurl keeps this pointer, so `body` must outlive the transfer.
  options.set(CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals for timeouts, which matters when several threads fetch.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  options.set(CURLOPT_TIMEOUT_MS, settings_.total_timeout_ms);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  if (settings_.ca_file) options.set(CURLOPT_CAINFO, settings_.ca_file->c_str());
  if (!options.ok()) return std::nullopt;
  if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return promo_from_body(body, settings_.web_domain);
}

}  // namespace qv
