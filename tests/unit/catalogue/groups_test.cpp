/*
 * Exercises connection groups from outside, through the IPC commands, and goes to the database
 * with sql and scalar where a command cannot set up or show a state. Groups form a tree by parent
 * id, siblings are sorted by a sparse order number, and connections hang off a group or stand
 * loose at the top level. The tests follow that structure from creation and update through moves
 * and the nested tree to the recursive delete. The delete tests install a FakeRuntime before they
 * mark connections as live, since its record of disconnects shows which ones were closed. The last
 * two tests interleave commands, to show that moves and deletes hold up against changes made at
 * the same time.
 */
#include <future>
#include <regex>

#include "unit/catalogue/catalogue_fixture.hpp"

namespace qv::test {
namespace {

using GroupsTest = CatalogueTest;

TEST_F(GroupsTest, CreateGetListUpdateToggle) {
  Json made = ipc.ok("connections_groups_create", {{"data", {{"name", "  Work  "}}}});
  // The name is stored as sent, with its padding. Only a name with nothing but blanks is refused,
  // as " \t" shows below.
  EXPECT_EQ(made["name"], "  Work  ");
  EXPECT_EQ(made["expanded"], false);
  EXPECT_EQ(made["order"], 0);
  EXPECT_EQ(made["connections"], Json::array());
  // Unset optional fields are left out of the answer, not sent as null. The children key is
  // missing here too, while the get command further down answers an empty array for it.
  EXPECT_FALSE(made.contains("children"));
  EXPECT_FALSE(made.contains("parentId"));
  EXPECT_FALSE(made.contains("description"));
  EXPECT_EQ(made["createdAt"], made["updatedAt"]);
  // The fraction may be missing or have 3, 6 or 9 digits, so a time that falls on a whole second
  // still matches. Groups write the offset as +00:00, where tags end in "Z".
  EXPECT_TRUE(std::regex_match(made["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  const std::string work = made["id"];

  // Without an order the new group goes 100 past its last sibling: Work is at 0, so B gets 100.
  EXPECT_EQ(ipc.ok("connections_groups_create", {{"data", {{"name", "B"}}}})["order"], 100);
  // An order given by the caller is kept even when a sibling already has it, so order numbers are
  // not unique.
  EXPECT_EQ(ipc.ok("connections_groups_create", {{"data", {{"name", "C"}, {"order", 100}}}})["order"], 100);
  Json child = ipc.ok("connections_groups_create", {{"data", {{"name", "Child"}, {"parentId", work}, {"color", "#123"}}}});
  // Orders count within one parent. Child is the first group under Work and starts at 0, whatever
  // the top level holds.
  EXPECT_EQ(child["order"], 0);
  EXPECT_EQ(child["parentId"], work);

  Json blank = ipc.err("connections_groups_create", {{"data", {{"name", " \t"}}}});
  EXPECT_EQ(blank["code"], "VALID_004");
  EXPECT_EQ(blank["message"], "Group name cannot be empty");
  // Create does not read an empty parentId as the top level, though the move command does.
  EXPECT_EQ(ipc.err("connections_groups_create", {{"data", {{"name", "x"}, {"parentId", ""}}}})["code"], "SYS_004");
  // Arguments that lack a required field fail with a bare string, not with an object that has a
  // code and a message.
  EXPECT_TRUE(ipc.err("connections_groups_create", {{"data", Json::object()}}).is_string());

  Json list = ipc.ok("connections_groups_list");
  ASSERT_EQ(list.size(), 4u);  // every level, one flat list by order
  // Work and Child are at 0, B and C at 100, so the last entry has 100 whichever of the two it is.
  EXPECT_EQ(list[3]["order"], 100);

  const std::string c1 = create(sqlite_form("c1"));
  ipc.ok("connections_move_to_group", {{"connectionId", c1}, {"targetGroupId", work}});
  Json got = ipc.ok("connections_groups_get", {{"id", work}});
  EXPECT_EQ(got["children"], Json::array());
  ASSERT_EQ(got["connections"].size(), 1u);
  EXPECT_EQ(got["connections"][0]["id"], c1);
  // Reading an unknown id answers null, whereas updating one, at the end of this test, is an
  // error.
  EXPECT_EQ(ipc.ok("connections_groups_get", {{"id", "nope"}}), Json(nullptr));

  ipc.ok("connections_groups_toggle_expanded", {{"id", work}, {"expanded", true}});
  // Toggling an unknown id is accepted without an error.
  ipc.ok("connections_groups_toggle_expanded", {{"id", "nope"}, {"expanded", true}});
  Json expanded = ipc.ok("connections_groups_get", {{"id", work}});
  EXPECT_EQ(expanded["expanded"], true);
  // The time is compared with the one from creation, so neither the toggle nor the connection
  // moved into the group counts as an edit of the group.
  EXPECT_EQ(expanded["updatedAt"], made["updatedAt"]);

  Json updated = ipc.ok("connections_groups_update", {{"id", child["id"]}, {"data", {{"name", "Renamed"}}}});
  EXPECT_EQ(updated["name"], "Renamed");
  EXPECT_FALSE(updated.contains("parentId"));  // absent parent: top level
  EXPECT_FALSE(updated.contains("color"));     // absent colour: cleared
  // An absent order keeps the stored one, unlike an absent parent or colour. Child stays at 0 even
  // though it has just changed level.
  EXPECT_EQ(updated["order"], 0);
  EXPECT_EQ(updated["createdAt"], child["createdAt"]);
  Json kept = ipc.ok("connections_groups_update", {{"id", work}, {"data", {{"name", "W"}, {"order", 7}}}});
  // The update data carries no expanded flag, so the state set by the toggle has to survive it.
  EXPECT_EQ(kept["expanded"], true);
  EXPECT_EQ(kept["order"], 7);

  Json missing = ipc.err("connections_groups_update", {{"id", "nope"}, {"data", {{"name", "x"}}}});
  EXPECT_EQ(missing["code"], "RES_001");
  EXPECT_EQ(missing["message"], "Group not found");
}

// Builds the chain A > B > C with S beside it, and holds update and move to the same rule: a group
// may not go under itself or under anything below it.
TEST_F(GroupsTest, ParentChecks) {
  const std::string a = group("A");
  const std::string b = group("B", {{"parentId", a}});
  const std::string c = group("C", {{"parentId", b}});
  const std::string s = group("S");
  struct Case {
    std::string parent;
    std::string message;
  };
  // C is two levels below A, so looking at A's direct children alone would not catch it. The
  // refused calls must also leave the chain as it was, because the second case relies on it.
  for (const Case& k : std::vector<Case>{{a, "A group cannot be its own parent"},
                                         {c, "Cannot move a group under its own descendant"}}) {
    Json e = ipc.err("connections_groups_update", {{"id", a}, {"data", {{"name", "A"}, {"parentId", k.parent}}}});
    EXPECT_EQ(e["code"], "VALID_012");
    EXPECT_EQ(e["message"], k.message);
    Json m = ipc.err("connections_groups_move", {{"groupId", a}, {"targetParentId", k.parent}});
    EXPECT_EQ(m["code"], "VALID_012");
    EXPECT_EQ(m["message"], k.message);
  }
  // S lies outside A's subtree, so the same update is accepted with it as the parent.
  EXPECT_EQ(ipc.ok("connections_groups_update", {{"id", a}, {"data", {{"name", "A"}, {"parentId", s}}}})["parentId"], s);
  // Move reports an unknown group as RES_005 and an unknown parent as RES_006, each with the id in
  // its message. Update answers RES_001 for an unknown group.
  Json no_group = ipc.err("connections_groups_move", {{"groupId", "zz"}});
  EXPECT_EQ(no_group["code"], "RES_005");
  EXPECT_EQ(no_group["message"], "Group with id 'zz' does not exist");
  Json no_parent = ipc.err("connections_groups_move", {{"groupId", a}, {"targetParentId", "zz"}});
  EXPECT_EQ(no_parent["code"], "RES_006");
  EXPECT_EQ(no_parent["message"], "Target parent group with id 'zz' does not exist");
}

// A move normally writes one order number, the midpoint between the new neighbours or 100 past the
// last. When the numbers stand too close together, the siblings are renumbered in steps of 100.
TEST_F(GroupsTest, MovePlacesAndRenumbers) {
  const std::string p = group("P");
  std::vector<std::string> kids;
  for (int i = 1; i <= 3; ++i) kids.push_back(group("k" + std::to_string(i), {{"parentId", p}, {"order", i * 100}}));
  const std::string m = group("M", {{"order", 500}});
  struct Case {
    Json index;
    std::int64_t want;
  };
  // The children of P are at 100, 200 and 300. Index 1 falls between the first two: (100 + 200) /
  // 2 = 150. A null or negative index appends: 300 + 100 = 400.
  for (const Case& c : std::vector<Case>{{1, 150}, {nullptr, 400}, {-3, 400}}) {
    // Puts M back at the top level before each case. Otherwise it would still be a child of P from
    // the case before, and the indexes would count over a different list.
    sql("UPDATE connection_groups SET parent_id = NULL, order_index = 500 WHERE id = '" + m + "'");
    ipc.ok("connections_groups_move", {{"groupId", m}, {"targetParentId", p}, {"targetIndex", c.index}});
    EXPECT_EQ(order_of("connection_groups", m), c.want) << c.index.dump();
    EXPECT_EQ(*scalar("SELECT parent_id FROM connection_groups WHERE id = ?1", m), p);
  }
  // Index 0 gives 0, below 10: the whole list is renumbered.
  ipc.ok("connections_groups_move", {{"groupId", m}, {"targetParentId", p}, {"targetIndex", 0}});
  EXPECT_EQ(order_of("connection_groups", m), 100);
  // The others keep their sequence behind M, so k1, k2 and k3 become 200, 300 and 400.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(order_of("connection_groups", kids[i]), (i + 2) * 100);
  // Within the same parent: a group at 100 among 200, 300 moved to index 2 lands between them.
  sql("UPDATE connection_groups SET order_index = 100 WHERE id = '" + kids[0] + "'");
  sql("UPDATE connection_groups SET order_index = 200 WHERE id = '" + kids[1] + "'");
  sql("UPDATE connection_groups SET order_index = 300 WHERE id = '" + kids[2] + "'");
  // Takes M out of P so that just the three children at 100, 200 and 300 take part.
  sql("UPDATE connection_groups SET parent_id = NULL WHERE id = '" + m + "'");
  ipc.ok("connections_groups_move", {{"groupId", kids[0]}, {"targetParentId", p}, {"targetIndex", 2}});
  // The index counts positions while k1 is still in the list, so 2 means in front of k3. With k1
  // taken out that is between 200 and 300, hence 250; counted without k1, index 2 would have been
  // the end.
  EXPECT_EQ(order_of("connection_groups", kids[0]), 250);

  // To the top level ("" as the parent): ungrouped connections are siblings and renumbered too.
  const std::string conn = create(sqlite_form("top"));
  // The top level now holds P at 100, the connection at 105 and M at 1000. The gap of 5 is too
  // narrow, so the move renumbers: P stays at 100 and the connection goes to 200.
  sql("UPDATE connections SET order_index = 105 WHERE id = '" + conn + "'");
  sql("UPDATE connection_groups SET order_index = 100 WHERE id = '" + p + "'");
  sql("UPDATE connection_groups SET order_index = 1000 WHERE id = '" + m + "'");
  Json before = ipc.ok("connections_groups_get", {{"id", kids[1]}});
  ipc.ok("connections_groups_move", {{"groupId", kids[1]}, {"targetParentId", ""}});
  // The top level is stored as NULL, not as the empty string the caller sent.
  EXPECT_EQ(scalar("SELECT parent_id FROM connection_groups WHERE id = ?1", kids[1]), std::nullopt);
  EXPECT_EQ(order_of("connection_groups", p), 100);
  EXPECT_EQ(order_of("connections", conn), 200);
  EXPECT_NE(ipc.ok("connections_groups_get", {{"id", kids[1]}})["updatedAt"], before["updatedAt"]);
}

TEST_F(GroupsTest, TreeNestsGroupsAndConnections) {
  // An empty catalogue still answers both keys, each with an empty array.
  EXPECT_EQ(ipc.ok("connections_get_tree"), Json({{"groups", Json::array()}, {"ungroupedConnections", Json::array()}}));
  // Top2 is created first but has the higher order, so the tree has to sort by order and not by
  // creation.
  const std::string top2 = group("Top2", {{"order", 200}});
  const std::string top1 = group("Top1", {{"order", 100}});
  const std::string mid = group("Mid", {{"parentId", top1}});
  const std::string leaf = group("Leaf", {{"parentId", mid}});
  const std::string in_leaf = create(pg_form("in-leaf"));
  ipc.ok("connections_move_to_group", {{"connectionId", in_leaf}, {"targetGroupId", leaf}});
  const std::string loose = create(sqlite_form("loose"));
  // Groups whose parents loop, and a group under a missing parent, stay out of the tree.
  sql("PRAGMA foreign_keys = OFF");
  // The rows x and y name each other as parent, and orphan names a parent that does not exist. The
  // orphan row would break the foreign key, which is why the checks are off for this insert.
  sql("INSERT INTO connection_groups (id, name, parent_id, order_index, created_at, updated_at) VALUES "
      "('x', 'X', 'y', 0, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),"
      "('y', 'Y', 'x', 0, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),"
      "('orphan', 'O', 'gone', 0, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  sql("PRAGMA foreign_keys = ON");
  const std::string in_loop = create(sqlite_form("in-loop"));
  sql("UPDATE connections SET group_id = 'x' WHERE id = '" + in_loop + "'");

  Json tree = ipc.ok("connections_get_tree");
  ASSERT_EQ(tree["groups"].size(), 2u);
  EXPECT_EQ(tree["groups"][0]["id"], top1);
  EXPECT_EQ(tree["groups"][1]["id"], top2);
  EXPECT_EQ(tree["groups"][1]["children"], Json::array());
  const Json& leaf_node = tree["groups"][0]["children"][0]["children"][0];
  EXPECT_EQ(leaf_node["id"], leaf);
  EXPECT_EQ(leaf_node["children"], Json::array());
  ASSERT_EQ(leaf_node["connections"].size(), 1u);
  // The tree carries the flag that a password exists, never the password itself.
  EXPECT_EQ(leaf_node["connections"][0]["config"]["auth"]["hasPassword"], true);
  EXPECT_FALSE(leaf_node["connections"][0]["config"]["auth"].contains("password"));
  ASSERT_EQ(tree["ungroupedConnections"].size(), 1u);
  EXPECT_EQ(tree["ungroupedConnections"][0]["id"], loose);
  // The group of in-loop exists but cannot be reached from the top, so the connection is neither
  // in the tree nor among the ungrouped ones. Searching the whole text covers every place it could
  // turn up.
  EXPECT_EQ(tree.dump().find("in-loop"), std::string::npos);

  // The stored loop does not trap the cycle check or the subtree delete.
  const std::string outside = group("Outside");
  // Walking up from x leads to y and back to x without ever meeting Outside, so the check has to
  // notice a group it has already visited.
  ipc.ok("connections_groups_move", {{"groupId", outside}, {"targetParentId", "x"}});
  auto done = std::async(std::launch::async, [&] { return ipc.call("connections_groups_delete", {{"id", "x"}}); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok);
  // Deleting x takes y, its child through the loop, and Outside, which was moved under x just
  // before.
  EXPECT_EQ(scalar("SELECT id FROM connection_groups WHERE id IN ('x', 'y', ?1)", outside), std::nullopt);
  EXPECT_EQ(ipc.ok("connections_get", {{"id", in_loop}}), Json(nullptr));
}

// Puts one connection on each level of Root > L1 > L2 and one in Keep, then deletes Root.
TEST_F(GroupsTest, DeleteRemovesTheSubtreeThroughConnectionDelete) {
  auto runtime = std::make_shared<FakeRuntime>();
  services().connections->set_runtime_hooks(runtime);
  const std::string root = group("Root");
  const std::string l1 = group("L1", {{"parentId", root}});
  const std::string l2 = group("L2", {{"parentId", l1}});
  const std::string keep = group("Keep");
  std::vector<std::string> ids;
  for (const auto& [g, name] : std::vector<std::pair<std::string, std::string>>{{root, "r"}, {l1, "a"}, {l2, "b"}}) {
    ids.push_back(create(sqlite_form(name)));
    ipc.ok("connections_move_to_group", {{"connectionId", ids.back()}, {"targetGroupId", g}});
  }
  const std::string other = create(sqlite_form("other"));
  ipc.ok("connections_move_to_group", {{"connectionId", other}, {"targetGroupId", keep}});
  // Just the connection in the deepest group is live, so it is the one the delete has to
  // disconnect; the idle ones are removed without a disconnect.
  runtime->live.insert(ids[2]);

  // A connection that cannot be closed stops the delete before any group goes.
  runtime->fail_disconnect = true;
  EXPECT_EQ(ipc.err("connections_groups_delete", {{"id", root}})["code"], "TX_007");
  EXPECT_EQ(ipc.ok("connections_groups_list").size(), 4u);
  EXPECT_FALSE(ipc.ok("connections_get", {{"id", ids[2]}}).is_null());

  runtime->fail_disconnect = false;
  EXPECT_EQ(ipc.ok("connections_groups_delete", {{"id", root}}), Json(nullptr));
  EXPECT_EQ(runtime->disconnected, std::vector<std::string>{ids[2]});
  Json groups = ipc.ok("connections_groups_list");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["id"], keep);
  for (const auto& id : ids) EXPECT_EQ(ipc.ok("connections_get", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(ipc.ok("connections_get", {{"id", other}})["groupId"], keep);
  // Deleting an unknown group succeeds with null, so repeating a delete does no harm.
  EXPECT_EQ(ipc.ok("connections_groups_delete", {{"id", "nope"}}), Json(nullptr));
}

// Two opposite moves at once can never leave a parent loop: the cycle check runs inside the
// write transaction of each move.
TEST_F(GroupsTest, ConcurrentOppositeMovesNeverMakeALoop) {
  for (int round = 0; round < 20; ++round) {
    const std::string a = group("a" + std::to_string(round));
    const std::string b = group("b" + std::to_string(round));
    auto first = std::async(std::launch::async, [&] { return ipc.call("connections_groups_move", {{"groupId", a}, {"targetParentId", b}}); });
    auto second = std::async(std::launch::async, [&] { return ipc.call("connections_groups_move", {{"groupId", b}, {"targetParentId", a}}); });
    const bool ok1 = first.get().ok;
    const bool ok2 = second.get().ok;
    // Exactly one move wins. Whichever runs second finds the other group already above its own and
    // is refused; two successes would be a loop, two failures a lost move.
    EXPECT_NE(ok1, ok2) << "round " << round;
    const auto pa = scalar("SELECT parent_id FROM connection_groups WHERE id = ?1", a);
    const auto pb = scalar("SELECT parent_id FROM connection_groups WHERE id = ?1", b);
    // The scalar is empty for a NULL parent, so both having a value means that each group is under
    // the other.
    EXPECT_FALSE(pa && pb) << "loop between " << a << " and " << b;
  }
}

// A connection filed into the subtree while the delete runs gets the full delete too.
TEST_F(GroupsTest, DeleteAlsoClosesConnectionsFiledMeanwhile) {
  auto runtime = std::make_shared<FakeRuntime>();
  services().connections->set_runtime_hooks(runtime);
  const std::string root = group("Root");
  const std::string first = create(sqlite_form("first", "/tmp/1.db"));
  ipc.ok("connections_move_to_group", {{"connectionId", first}, {"targetGroupId", root}});
  runtime->live.insert(first);
  std::string late;
  // Runs in the middle of the delete, while first is being closed, and files a new live connection
  // into the group that is going away.
  runtime->on_disconnect = [&](const std::string& id) {
    // The disconnect of late comes through here as well; without this return it would create yet
    // another connection.
    if (id != first) return;
    late = create(sqlite_form("late", "/tmp/2.db"));
    ipc.ok("connections_move_to_group", {{"connectionId", late}, {"targetGroupId", root}});
    std::lock_guard lock(runtime->mutex);
    runtime->live.insert(late);
  };
  EXPECT_EQ(ipc.ok("connections_groups_delete", {{"id", root}}), Json(nullptr));
  // late comes after first, which shows that the delete looks for connections again after closing
  // those it had found.
  EXPECT_EQ(runtime->disconnected, (std::vector<std::string>{first, late}));
  EXPECT_EQ(ipc.ok("connections_list"), Json::array());
  EXPECT_EQ(ipc.ok("connections_groups_list"), Json::array());
}

}  // namespace
}  // namespace qv::test
