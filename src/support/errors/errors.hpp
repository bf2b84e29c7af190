#pragma once
// The one error record of the back end. Services throw AppError; the dispatcher catches it once
// and answers its IPC form.
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace qv {

enum class ErrorCategory : std::uint8_t {
  Connection,
  Query,
  Schema,
  Transaction,
  Validation,
  Session,
  Export,
  Import,
  System,
  Resource,
  Assistant,
  Backup,
  Encryption,
};

enum class ErrorCode : std::uint16_t {
#define X(name, category, message) name,
#include "support/errors/error_codes.inc"
#undef X
};

std::string_view error_code_name(ErrorCode code);
std::string_view error_code_default_message(ErrorCode code);
ErrorCategory error_code_category(ErrorCode code);
std::string_view error_category_name(ErrorCategory category);
std::optional<ErrorCode> error_code_from_name(std::string_view name);

class AppError : public std::exception {
 public:
  AppError(std::string code, std::string message, std::optional<ErrorCategory> category);

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::map<std::string, std::string>>& context() const noexcept { return context_; }
  const std::optional<ErrorCategory>& category() const noexcept { return category_; }
  bool is(ErrorCode c) const noexcept { return code_ == error_code_name(c); }

  // Adds or replaces one context entry; returns *this so calls chain.
  AppError& add_context(std::string_view key, std::string value);
  AppError& remove_context(std::string_view key);
  std::optional<std::string> context_value(std::string_view key) const;
  void set_message(std::string message) { message_ = std::move(message); text_.clear(); }

  // "[CODE] message (context: {"k": "v"})".
  const char* what() const noexcept override;

 private:
  std::string code_;
  std::string message_;
  std::optional<std::map<std::string, std::string>> context_;
  std::optional<ErrorCategory> category_;
  mutable std::string text_;
};

AppError app_error_from_code(ErrorCode code);
AppError make_app_error(ErrorCode code, std::string message);
AppError& add_error_context(AppError& error, std::string_view key, std::string value);
std::string format_app_error(const AppError& error);
// The failure value an IPC command answers: {code, message, context?, category?}.
Json app_error_to_invoke_error(const AppError& error);
// Rebuilds an error from its IPC form (used by the IPC driver's callers and tests).
std::optional<AppError> app_error_from_invoke_error(const Json& value);

}  // namespace qv
