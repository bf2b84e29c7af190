// Event names: letters and digits of any script, read as UTF-8, and "-", "/", ":", "_".
#include <gtest/gtest.h>

#include <string>

#include "domain/events/events.hpp"

namespace qv {
namespace {

TEST(EventNamesTest, LettersAndDigitsOfAnyScriptPassAndNothingElse) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"assistant://stream/pb-ev-1", true},
      {"assistant://stream/pb-ev-\xC3\xBC", true},                // ü
      {"assistant://stream/\xD0\xB8\xD0\xB4_2", true},            // Cyrillic
      {"assistant://stream/\xE6\x95\xB0\xE6\x8D\xAE", true},      // CJK
      {"assistant://stream/\xD9\xA3", true},                      // Arabic-Indic digit three
      {"", false},
      {"assistant://stream/a.b", false},
      {"assistant://stream/a b", false},
      {"assistant://stream/\xC2\xA0", false},                     // no-break space
      {"assistant://stream/\xE2\x80\x8B", false},                 // zero-width space
      {"assistant://stream/\xFF", false},                         // not UTF-8
      {"assistant://stream/\xC3", false},                         // cut sequence
      {"assistant://stream/\xC0\xAF", false},                     // over-long "/"
      {"assistant://stream/\xED\xA0\x80", false},                 // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace qv
