#include <gtest/gtest.h>

#include "services/assistant/chat_records.hpp"

namespace qv::assistant {
namespace {

TEST(ChatResponseText, IsTheDumpOfTheAnswersValue) {
  ChatResponse with_usage{"c1", "m1", "caf\xC3\xA9 \"q\"\n\x01 \xff broken", "gpt-x", ai::TokenUsage{1, 2, 3}};
  ChatResponse without{"", "", "", "", std::nullopt};
  for (const ChatResponse& r : {with_usage, without}) {
    EXPECT_EQ(chat_response_text(r), chat_response_json(r).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace qv::assistant
