/*
 * Maps error codes to names, categories and default messages, and builds, prints and converts the
 * AppError exception. Codes and categories index constant tables, so the tables must keep the
 * order of their enums. An AppError holds its code as text, which lets an error rebuilt from JSON
 * carry a code that no enumerator has. Its printed form is made on the first call of what() and
 * dropped by each change to the message or context.
 */
#include "support/errors/errors.hpp"

#include <array>
#include <fmt/format.h>

#include "support/debug_quote.hpp"

namespace qv {
namespace {

struct CodeInfo {
  std::string_view name;
  ErrorCategory category;
  std::string_view message;
};

// Expands the same list as the ErrorCode enum, so entry i describes the enumerator with value i;
// the lookups below index it without a range check.
constexpr std::array kCodes = {
#define X(name, category, message) CodeInfo{#name, ErrorCategory::category, message},
#include "support/errors/error_codes.inc"
#undef X
};

// Must follow the order of ErrorCategory: Connection is 0 and Encryption is 12. These names are
// also what the JSON form carries, so renaming one changes what app_error_from_invoke_error
// recognises.
constexpr std::array<std::string_view, 13> kCategoryNames = {
    "CONNECTION", "QUERY",  "SCHEMA", "TRANSACTION", "VALIDATION", "SESSION",   "EXPORT",
    "IMPORT",     "SYSTEM", "RESOURCE", "ASSISTANT", "BACKUP",     "ENCRYPTION"};

}  // namespace

std::string_view error_code_name(ErrorCode code) { return kCodes[static_cast<size_t>(code)].name; }
std::string_view error_code_default_message(ErrorCode code) {
  return kCodes[static_cast<size_t>(code)].message;
}
ErrorCategory error_code_category(ErrorCode code) {
  return kCodes[static_cast<size_t>(code)].category;
}
std::string_view error_category_name(ErrorCategory category) {
  return kCategoryNames[static_cast<size_t>(category)];
}
std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].name == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

AppError::AppError(std::string code, std::string message, std::optional<ErrorCategory> category)
    : code_(std::move(code)), message_(std::move(message)), category_(category) {}

AppError& AppError::add_context(std::string_view key, std::string value) {
  if (!context_) context_.emplace();
  (*context_)[std::string(key)] = std::move(value);
  // what() reuses any non-empty text_, so without this it would go on showing the old context.
  text_.clear();
  return *this;
}

AppError& AppError::remove_context(std::string_view key) {
  if (context_) context_->erase(std::string(key));
  text_.clear();
  return *this;
}

std::optional<std::string> AppError::context_value(std::string_view key) const {
  if (!context_) return std::nullopt;
  auto it = context_->find(std::string(key));
  if (it == context_->end()) return std::nullopt;
  return it->second;
}

// Formatting allocates and may throw, which would end the program in a noexcept function; the bare
// message is the fallback. The pointer stays valid only until the error is changed or destroyed.
const char* AppError::what() const noexcept {
  try {
    if (text_.empty()) text_ = format_app_error(*this);
    return text_.c_str();
  } catch (...) {
    return message_.c_str();
  }
}

AppError app_error_from_code(ErrorCode code) {
  return AppError(std::string(error_code_name(code)), std::string(error_code_default_message(code)),
                  error_code_category(code));
}

AppError make_app_error(ErrorCode code, std::string message) {
  return AppError(std::string(error_code_name(code)), std::move(message), error_code_category(code));
}

AppError& add_error_context(AppError& error, std::string_view key, std::string value) {
  return error.add_context(key, std::move(value));
}

std::string format_app_error(const AppError& error) {
  std::string out = "[" + error.code() + "] " + error.message();
  const auto& ctx = error.context();
  if (ctx && !ctx->empty()) {
    out += " (context: {";
    bool first = true;
    // The map is sorted by key, so the same entries print in the same order however they were
    // added.
    for (const auto& [k, v] : *ctx) {
      if (!first) out += ", ";
      first = false;
      out += debug_quoted(k);
      out += ": ";
      out += debug_quoted(v);
    }
    out += "})";
  }
  return out;
}

Json app_error_to_invoke_error(const AppError& error) {
  Json out = Json::object();
  out["code"] = error.code();
  out["message"] = error.message();
  // An absent context leaves the field out, while a present but empty one is written as {}.
  if (error.context()) {
    Json ctx = Json::object();
    for (const auto& [k, v] : *error.context()) ctx[k] = v;
    out["context"] = std::move(ctx);
  }
  if (error.category()) out["category"] = std::string(error_category_name(*error.category()));
  return out;
}

std::optional<AppError> app_error_from_invoke_error(const Json& value) {
  if (!value.is_object() || !value.contains("code") || !value["code"].is_string()) return std::nullopt;
  std::optional<ErrorCategory> category;
  if (value.contains("category") && value["category"].is_string()) {
    for (size_t i = 0; i < kCategoryNames.size(); ++i) {
      if (kCategoryNames[i] == value["category"].get<std::string>()) {
        category = static_cast<ErrorCategory>(i);
      }
    }
  }
  AppError err(value["code"].get<std::string>(), value.value("message", std::string()), category);
  if (value.contains("context") && value["context"].is_object()) {
    // Adding and removing a dummy entry leaves an empty map in place, so a "context" of {} comes
    // back as present and empty rather than absent.
    err.add_context("", "");
    err.remove_context("");
    for (const auto& [k, v] : value["context"].items()) {
      // Values that aren't strings are skipped, not converted.
      if (v.is_string()) err.add_context(k, v.get<std::string>());
    }
  }
  return err;
}

}  // namespace qv
