/*
 * Covers connection tags through the IPC commands: the seeded set, the life of a new tag, and the
 * link from connections to tags. Connections hold tags by id, and that link is not enforced. The
 * second test is one sequence on a single tag, so its later comparisons depend on the earlier
 * steps having left the stored times intact.
 */
#include <regex>

#include "unit/catalogue/catalogue_fixture.hpp"

namespace qv::test {
namespace {

using TagsTest = CatalogueTest;

TEST_F(TagsTest, SeededTagsListByLabel) {
  Json list = ipc.ok("connections_tags_list");
  std::vector<std::string> labels;
  for (const auto& t : list) labels.push_back(t["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Development", "Local", "Production", "Staging", "Test"}));
  Json local = ipc.ok("connections_tags_get", {{"id", "tag-local"}});
  EXPECT_EQ(local["color"], "#6b7280");
  // Seeded time: no fraction, ending in "Z".
  EXPECT_TRUE(std::regex_match(local["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << local["createdAt"];
  EXPECT_EQ(ipc.ok("connections_tags_get", {{"id", "nope"}}), Json(nullptr));
}

TEST_F(TagsTest, CreateUpdateDelete) {
  // The colour is free text; nothing checks that it is one.
  Json zeta = ipc.ok("connections_tags_create", {{"data", {{"label", "Zeta"}, {"color", "not a colour"}}}});
  const std::string id = zeta["id"];
  EXPECT_EQ(id.rfind("tag-", 0), 0u);
  // The prefix "tag-" has 4 characters and the generated part 36, the length of a hyphenated UUID.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(zeta["createdAt"], zeta["updatedAt"]);
  EXPECT_TRUE(std::regex_match(zeta["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)")))
      << zeta["createdAt"];
  // A stored time with an offset is written in UTC.
  const std::string stored_created = *scalar("SELECT created_at FROM connection_tags WHERE id = ?1", id);
  sql("UPDATE connection_tags SET created_at = '2025-01-02 05:04:05.120+02:00' WHERE id = '" + id + "'");
  // 05:04:05.120 at +02:00 is 03:04:05.120 in UTC. The space becomes a "T" and the three digits of
  // the fraction are kept.
  EXPECT_EQ(ipc.ok("connections_tags_get", {{"id", id}})["createdAt"], "2025-01-02T03:04:05.120Z");
  // Puts the real creation time back, because the update below compares createdAt with the first
  // answer.
  sql("UPDATE connection_tags SET created_at = '" + stored_created + "' WHERE id = '" + id + "'");
  EXPECT_EQ(zeta["color"], "not a colour");
  ipc.ok("connections_tags_create", {{"data", {{"label", "alpha"}, {"color", "#000"}}}});
  ipc.ok("connections_tags_create", {{"data", {{"label", ""}, {"color", ""}}}});
  Json list = ipc.ok("connections_tags_list");
  // An empty label is accepted and sorts before all others.
  EXPECT_EQ(list[0]["label"], "");
  EXPECT_EQ(list[list.size() - 1]["label"], "alpha");  // binary order: lower case after upper case
  EXPECT_EQ(list[list.size() - 2]["label"], "Zeta");

  // Lets the clock move on, so that the update cannot get the same time as the creation.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Json updated = ipc.ok("connections_tags_update", {{"id", id}, {"data", {{"label", "Z2"}, {"color", "#111"}}}});
  EXPECT_EQ(updated["label"], "Z2");
  EXPECT_EQ(updated["createdAt"], zeta["createdAt"]);
  EXPECT_NE(updated["updatedAt"], zeta["updatedAt"]);
  Json missing = ipc.err("connections_tags_update", {{"id", "nope"}, {"data", {{"label", "x"}, {"color", "y"}}}});
  EXPECT_EQ(missing["code"], "RES_001");
  EXPECT_EQ(missing["message"], "Tag not found after update");
  // The colour may be empty but not absent: without it the arguments are refused with a bare
  // string.
  EXPECT_TRUE(ipc.err("connections_tags_create", {{"data", {{"label", "x"}}}}).is_string());

  // Deleting a tag leaves the connections that carry it unchanged.
  const std::string conn = create(sqlite_form("tagged"));
  ipc.ok("connections_patch", {{"id", conn}, {"data", {{"tags", {"tag-local", id}}}}});
  EXPECT_EQ(ipc.ok("connections_tags_delete", {{"id", id}}), Json(nullptr));
  // A second delete of the same id answers just like the first.
  EXPECT_EQ(ipc.ok("connections_tags_delete", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(ipc.ok("connections_tags_get", {{"id", id}}), Json(nullptr));
  // The connection keeps the id of the deleted tag, so a reader of its tags must expect ids that
  // no longer resolve.
  EXPECT_EQ(ipc.ok("connections_get", {{"id", conn}})["tags"], Json::array({"tag-local", id}));
}

}  // namespace
}  // namespace qv::test
