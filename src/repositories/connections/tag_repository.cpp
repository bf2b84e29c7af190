/*
 * Reads and writes the rows of connection_tags, turning each row read into a ConnectionTag.
 * Statements run inside with_connection callbacks, and what fails there is caught at the step and
 * rethrown through sys3 with a prefix naming that step. Create and update write first and then
 * read the row back in a second callback, so the tag they return is what the store holds, and a
 * row missing by then becomes RES_001.
 */
#include "repositories/connections/tag_repository.hpp"

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/connections/host_key_prompt.hpp"

namespace qv {

namespace {

// map_connection_tag_row reads these columns by index, 0 to 4, so their order here and the indexes
// there change together.
constexpr std::string_view kSelectTags = "SELECT id, label, color, created_at, updated_at FROM connection_tags";

// The result carries SYS_003 even when e is an AppError with another code; of that error only the
// message text is kept.
AppError sys3(std::string_view prefix, const std::exception& e) {
  const auto* app = dynamic_cast<const AppError*>(&e);
  return make_app_error(ErrorCode::SYS_003, std::string(prefix) + (app ? app->message() : std::string(e.what())));
}

ConnectionTag map_connection_tag_row(const Statement& st) {
  ConnectionTag tag;
  tag.id = st.column_text(0);
  tag.label = st.column_text(1);
  tag.color = st.column_text(2);
  tag.created_at = parse_catalogue_time(st.column_text(3), "created_at");
  tag.updated_at = parse_catalogue_time(st.column_text(4), "updated_at");
  return tag;
}

// Takes the connection instead of the database, so it must be called from inside a with_connection
// callback. A row that cannot be mapped, such as one with an unreadable time, is reported under
// the query prefix too.
std::optional<ConnectionTag> find_locked(SqliteConnection& c, const std::string& id) {
  // The optional lets the statement be made in one try block and outlive it, so preparing and
  // running get different prefixes.
  std::optional<Statement> st;
  try {
    st.emplace(c.prepare(std::string(kSelectTags) + " WHERE id = ?1"));
  } catch (const std::exception& e) {
    throw sys3("Failed to prepare query: ", e);
  }
  try {
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return map_connection_tag_row(*st);
  } catch (const std::exception& e) {
    throw sys3("Failed to query tag: ", e);
  }
}

}  // namespace

std::vector<ConnectionTag> TagRepository::list_connection_tags() const {
  return db_->with_connection([](SqliteConnection& c) {
    std::optional<Statement> st;
    try {
      st.emplace(c.prepare(std::string(kSelectTags) + " ORDER BY label"));
    } catch (const std::exception& e) {
      throw sys3("Failed to prepare query: ", e);
    }
    std::vector<ConnectionTag> out;
    while (true) {
      try {
        if (!st->step()) break;
      } catch (const std::exception& e) {
        throw sys3("Failed to query tags: ", e);
      }
      // Mapping has its own try block, so a bad value in a row is told apart from a failed step.
      // One bad row fails the whole list; rows already read are dropped.
      try {
        out.push_back(map_connection_tag_row(*st));
      } catch (const std::exception& e) {
        throw sys3("Failed to read tag row: ", e);
      }
    }
    return out;
  });
}

std::optional<ConnectionTag> TagRepository::find_connection_tag(const std::string& id) const {
  return db_->with_connection([&](SqliteConnection& c) { return find_locked(c, id); });
}

ConnectionTag TagRepository::create_connection_tag(const std::string& label, const std::string& color) const {
  // The id is made before the insert because the read-back needs it to find the new row.
  const std::string id = "tag-" + new_uuid_v4();
  const std::string now = format_store_time(utc_now());
  db_->with_connection([&](SqliteConnection& c) {
    try {
      c.prepare("INSERT INTO connection_tags (id, label, color, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)")
          .bind(1, id)
          .bind(2, label)
          .bind(3, color)
          .bind(4, now)
          .bind(5, now)
          .run();
    } catch (const std::exception& e) {
      throw sys3("Failed to create tag: ", e);
    }
  });
  auto tag = find_connection_tag(id);
  if (!tag) throw make_app_error(ErrorCode::RES_001, "Tag not found after creation");
  return *tag;
}

ConnectionTag TagRepository::update_connection_tag(const std::string& id, const std::string& label,
                                                   const std::string& color) const {
  const std::string now = format_store_time(utc_now());
  db_->with_connection([&](SqliteConnection& c) {
    try {
      c.prepare("UPDATE connection_tags SET label = ?1, color = ?2, updated_at = ?3 WHERE id = ?4")
          .bind(1, label)
          .bind(2, color)
          .bind(3, now)
          .bind(4, id)
          .run();
    } catch (const std::exception& e) {
      throw sys3("Failed to update tag: ", e);
    }
  });
  // An UPDATE that matches no row raises no error, so this read is what detects an unknown id.
  auto tag = find_connection_tag(id);
  if (!tag) throw make_app_error(ErrorCode::RES_001, "Tag not found after update");
  return *tag;
}

void TagRepository::delete_connection_tag(const std::string& id) const {
  db_->with_connection([&](SqliteConnection& c) {
    try {
      c.prepare("DELETE FROM connection_tags WHERE id = ?1").bind(1, id).run();
    } catch (const std::exception& e) {
      throw sys3("Failed to delete tag: ", e);
    }
  });
}

}  // namespace qv
