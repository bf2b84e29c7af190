// The set of key names a Redis backup keeps to write each key once.
#include <gtest/gtest.h>

#include <string>

#include "providers/backup_restore/clients/redis/key_name_set.hpp"

namespace qv::backup {
namespace {

TEST(KeyNameSet, EachNameOnceWhateverItsBytes) {
  KeyNameSet set;
  const std::string names[] = {"", "a", "ab", "b", std::string("a\0b", 3), std::string("a\0c", 3), "\xff\xfe",
                               std::string(70000, 'k'), std::string(70000, 'k') + "x"};
  for (const std::string& n : names) EXPECT_TRUE(set.insert(n)) << n.size();
  for (const std::string& n : names) {
    EXPECT_FALSE(set.insert(n)) << n.size();
    EXPECT_TRUE(set.contains(n));
  }
  EXPECT_FALSE(set.contains("abc"));
  EXPECT_FALSE(set.contains(std::string("a\0", 2)));
  EXPECT_EQ(set.size(), std::size(names));
}

TEST(KeyNameSet, KeepsEveryNameAcrossGrowth) {
  KeyNameSet set;
  constexpr int kNames = 200000;
  for (int i = 0; i < kNames; ++i) ASSERT_TRUE(set.insert("key:" + std::to_string(i)));
  for (int i = 0; i < kNames; i += 7) ASSERT_FALSE(set.insert("key:" + std::to_string(i)));
  for (int i = kNames; i < kNames + 1000; ++i) ASSERT_FALSE(set.contains("key:" + std::to_string(i)));
  EXPECT_EQ(set.size(), static_cast<std::size_t>(kNames));
}

}  // namespace
}  // namespace qv::backup
