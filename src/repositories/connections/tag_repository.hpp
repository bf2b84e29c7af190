#pragma once
// Store access of `connection_tags`. Every operation holds the store lock for its statement.
// Store failures are SYS_003 with a fixed prefix and SQLite's text.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repositories/connections/catalogue_records.hpp"

namespace qv {

class AppDatabase;

class TagRepository {
 public:
  explicit TagRepository(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  // Ordered by label (binary text order).
  std::vector<ConnectionTag> list_connection_tags() const;
  std::optional<ConnectionTag> find_connection_tag(const std::string& id) const;
  // Inserts a tag with a new "tag-<uuid>" id and reads it back.
  ConnectionTag create_connection_tag(const std::string& label, const std::string& color) const;
  // Rewrites label and colour; RES_001 "Tag not found after update" when no row has the id.
  ConnectionTag update_connection_tag(const std::string& id, const std::string& label,
                                      const std::string& color) const;
  // Deleting an unknown id succeeds.
  void delete_connection_tag(const std::string& id) const;

 private:
  std::shared_ptr<AppDatabase> db_;
};

}  // namespace qv
