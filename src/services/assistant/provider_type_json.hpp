#pragma once
// The provider kind as the strict readers take it: one of its eight texts.
#include <array>
#include <string_view>

#include "providers/ai/ai_records.hpp"
#include "support/strict_json.hpp"

namespace qv::strict {
template <>
struct EnumTexts<ai::AiProviderType> {
  static constexpr std::array<std::string_view, 8> texts{
      "openai", "anthropic", "google_ai", "openrouter", "deepseek", "github_copilot", "ollama", "custom"};
};
}  // namespace qv::strict
