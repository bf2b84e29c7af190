// Progress events from tool output lines: size-weighted and count-only percentages, object
// names per engine, the bytes written so far.
#include <gtest/gtest.h>

#include <fstream>

#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

TEST(ProgressTest, SizesWeightThePercentAndUnknownNamesOnlyCount) {
  ProgressTracker t;
  t.marker = "Retrieving table structure for table";
  t.name_mode = ProgressNameMode::Backticks;
  t.output_path = "/nonexistent/out.sql";
  t.sizes = {{"a", 30}, {"b", 70}};
  t.expected_bytes = 100;
  t.objects_total = 2;
  BackupProgressEvent none = progress_from_output_line(t, "-- Connecting to localhost...");
  EXPECT_EQ(none.percent, 5.0f);
  EXPECT_EQ(none.objects_completed, 0u);
  BackupProgressEvent a = progress_from_output_line(t, "-- Retrieving table structure for table `a`...");
  EXPECT_NEAR(a.percent, 33.2, 1e-4);
  EXPECT_EQ(a.objects_completed, 1u);
  EXPECT_EQ(a.objects_total, 2u);
  EXPECT_EQ(a.bytes_processed, 0u);  // the output does not exist yet
  EXPECT_EQ(a.current_object, "-- Retrieving table structure for table `a`...");
  BackupProgressEvent unknown = progress_from_output_line(t, "-- Retrieving table structure for table `zz`...");
  EXPECT_EQ(unknown.objects_completed, 2u);
  EXPECT_NEAR(unknown.percent, 33.2, 1e-4);
  EXPECT_EQ(progress_from_output_line(t, "-- Retrieving table structure for table `b`...").percent, 99.0f);
  // Counted twice: never above 99.
  EXPECT_EQ(progress_from_output_line(t, "-- Retrieving table structure for table `b`...").percent, 99.0f);
  Json j = to_json(a);
  EXPECT_EQ(test::keys_of(j), (std::vector<std::string>{"percent", "currentObject", "objectsCompleted", "objectsTotal",
                                                          "bytesProcessed", "elapsedMs", "status"}));
  EXPECT_EQ(j["status"], "running");
}

TEST(ProgressTest, WithoutSizesTheCountCurveApproaches99) {
  ProgressTracker t;
  t.marker = "dumping contents of table";
  t.output_path = "/nonexistent";
  EXPECT_EQ(progress_from_output_line(t, "pg_dump: reading schemas").percent, 0.0f);
  EXPECT_NEAR(progress_from_output_line(t, "pg_dump: dumping contents of table \"public.a\"").percent, 22.846, 1e-3);
  EXPECT_NEAR(progress_from_output_line(t, "pg_dump: dumping contents of table \"public.b\"").percent, 37.125, 1e-3);
  for (int i = 0; i < 3; ++i) progress_from_output_line(t, "pg_dump: dumping contents of table \"x\"");
  EXPECT_NEAR(progress_from_output_line(t, "other").percent, 59.4, 1e-3);
  EXPECT_FALSE(to_json(progress_from_output_line(t, "x")).contains("objectsTotal"));
}

TEST(ProgressTest, MongoNamesAndFolderSizes) {
  test::TempDir dir;
  const auto out = dir.path() / "dump";
  std::filesystem::create_directories(out / "shop");
  std::ofstream(out / "a.bson") << std::string(10, 'x');
  std::ofstream(out / "shop" / "deep.bson") << std::string(100, 'x');  // sub-folders are not entered
  ProgressTracker t;
  t.marker = "done dumping";
  t.name_mode = ProgressNameMode::Prefix;
  t.name_prefix = "done dumping ";
  t.output_path = out.string();
  t.output_is_folder = true;
  t.sizes = {{"orders", 50}, {"users", 50}};
  t.expected_bytes = 100;
  BackupProgressEvent e = progress_from_output_line(t, "2024-01-01T00:00:00.000+0000\tdone dumping shop.orders (12 documents)");
  EXPECT_NEAR(e.percent, 52.0, 1e-4);
  EXPECT_EQ(e.bytes_processed, 10u);
  EXPECT_NEAR(progress_from_output_line(t, "done dumping nodot (1 document)").percent, 52.0, 1e-4);
  ProgressTracker file;
  file.marker = "done dumping";
  file.output_path = (out / "a.bson").string();
  file.output_is_folder = true;
  EXPECT_EQ(progress_from_output_line(file, "x").bytes_processed, 10u);
}

}  // namespace
}  // namespace qv
