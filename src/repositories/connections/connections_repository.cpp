/*
 * Stores, lists, edits, moves and deletes saved connections in the SQLite store. Secrets are
 * sealed with the cipher before a row is written; the `_stored` readers return them as they lie in
 * the row, and the open_secrets methods turn them back into plain text. When there is no cipher,
 * writes that would store a secret are refused. Updates and edits share one row-rewriting step
 * that merges the submitted secrets with the stored ones. Each change to the tables runs inside a
 * transaction, so an exception part way through abandons the whole change.
 */
#include "repositories/connections/connections_repository.hpp"

#include <iostream>
#include <limits>

#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/connections/config_crypto.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/connections/secrets.hpp"
#include "repositories/connections/catalogue_records.hpp"
#include "repositories/connections/connection_checks.hpp"
#include "repositories/connections/sibling_order.hpp"
#include "support/strict_json.hpp"

namespace qv {

namespace {

// The comparison is made in 64 bits, before narrowing: 2147483648 throws SYS_004 instead of
// wrapping to a negative number.
std::int32_t checked_i32(std::int64_t v, std::string_view what) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw make_app_error(ErrorCode::SYS_004, std::string(what) + " out of range: " + std::to_string(v));
  }
  return static_cast<std::int32_t>(v);
}

// Keeps two cases apart in the column: no tags gives NULL, an empty list gives the text "[]".
std::optional<std::string> tags_text(const std::optional<std::vector<std::string>>& tags) {
  if (!tags) return std::nullopt;
  Json array = Json::array();
  for (const auto& t : *tags) array.push_back(t);
  return strict::dump_compact(array);
}

// The has_* flags are reset in the copy that will be stored, so the caller's form keeps its own.
void clear_has_flags(ConnectionConfig& c) {
  if (c.auth) {
    AuthConfig& a = *c.auth;
    a.has_password = a.has_api_key = a.has_token = a.has_private_key = a.has_certificate =
        a.has_secret_access_key = a.has_session_token = a.has_credentials = false;
  }
  if (c.ssh_tunnel) {
    c.ssh_tunnel->has_password = c.ssh_tunnel->has_private_key = c.ssh_tunnel->has_passphrase = false;
  }
  if (c.ssl) c.ssl->has_client_key_password = false;
}

// Gives callers a single error type by turning a serializer failure into an AppError.
std::string serialize_config_or_throw(const ConnectionConfig& config) {
  try {
    return serialize_connection_config(config);
  } catch (const std::exception& e) {
    throw app_error_from_json_error(e);
  }
}

// Without a cipher a stored secret can only be shown when it is still plain text.
ConnectionConfig drop_unreadable_without_cipher(ConnectionConfig c) {
  bool dropped = false;
  // Removes a text that is not classified as plain and notes that something was lost.
  auto text = [&](std::optional<std::string>& field) {
    if (field && classify_stored_text(*field) != StoredTextKind::Plain) {
      field.reset();
      dropped = true;
    }
  };
  if (c.auth) {
    AuthConfig& a = *c.auth;
    text(a.password);
    text(a.api_key);
    text(a.token);
    text(a.private_key);
    text(a.certificate);
    text(a.secret_access_key);
    text(a.session_token);
    // Only string credentials can be in a sealed form; a JSON object is kept as it is.
    if (a.credentials && a.credentials->is_string() &&
        classify_stored_text(a.credentials->get_ref<const std::string&>()) != StoredTextKind::Plain) {
      a.credentials.reset();
      dropped = true;
    }
  }
  text(c.connection_string);
  if (c.ssh_tunnel) {
    text(c.ssh_tunnel->password);
    text(c.ssh_tunnel->private_key);
    text(c.ssh_tunnel->passphrase);
  }
  if (c.ssl) text(c.ssl->client_key_password);
  // The flag is raised here but not lowered, so one that was already set survives.
  if (dropped) c.credentials_need_reentry = true;
  return c;
}

// With skip_bad_rows one unreadable row costs just that row; without it, the first such row ends
// the whole read with its error.
std::vector<Connection> read_all(Statement& st, bool skip_bad_rows) {
  std::vector<Connection> out;
  while (st.step()) {
    if (!skip_bad_rows) {
      out.push_back(read_connection_row(st));
      continue;
    }
    // Catches AppError alone, so other exceptions still end the listing. The statement has not
    // stepped on, so the handler can still read the id in column 0.
    try {
      out.push_back(read_connection_row(st));
    } catch (const AppError& e) {
      // The message can quote parts of the stored configuration: only the id and code are logged.
      std::cerr << "quorvanta: skipping stored connection '" << st.column_text(0) << "' (" << e.code() << ")\n";
    }
  }
  return out;
}

}  // namespace

// Needs a statement that stands on a row selected with kConnectionColumns; the indexes below
// follow that column order, so the two must change together.
Connection read_connection_row(const Statement& st) {
  ConnectionRow row;
  row.id = st.column_text(0);
  row.name = st.column_text(1);
  row.database_type = st.column_text(2);
  row.config = parse_config_column(st.column_text(3));
  row.group_id = st.column_opt_text(4);
  row.color = st.column_opt_text(5);
  row.icon = st.column_opt_text(6);
  row.favorite = st.column_int(7) != 0;
  row.read_only = st.column_int(8) != 0;
  row.notes = st.column_opt_text(9);
  row.tags = st.column_opt_text(10);
  row.status = st.column_text(11);
  row.order_index = checked_i32(st.column_int(12), "order_index");
  row.created_at = parse_catalogue_time(st.column_text(13), "created_at");
  row.updated_at = parse_catalogue_time(st.column_text(14), "updated_at");
  // NULL leaves the time unset; text that is present must parse or the row fails.
  if (auto lc = st.column_opt_text(15)) row.last_connected = parse_catalogue_time(*lc, "last_connected");
  // The rethrow as AppError matters to read_all, which skips rows on that type.
  try {
    return connection_from_row(row);
  } catch (const ConnectionRowError& e) {
    // The row reader's conversion failure of the row's first column.
    throw make_app_error(ErrorCode::SYS_004, std::string("Conversion error from type Text at index: 0, ") + e.what());
  }
}

// Works on the connection the caller already holds, and fails on a bad row where
// list_by_group_stored would leave it out.
std::vector<Connection> list_connections_by_group(SqliteConnection& c, const std::string& group_id) {
  auto st = c.cached(std::string(kConnectionColumns) + " WHERE group_id = ?1 ORDER BY order_index");
  st.bind(1, group_id);
  return read_all(st, false);
}

ConnectionsRepository::ConnectionsRepository(std::shared_ptr<AppDatabase> db,
                                             std::shared_ptr<const CredentialCipher> cipher)
    : db_(std::move(db)), cipher_(std::move(cipher)) {}

// Returns none for an unknown id, but a row that exists and cannot be read throws.
std::optional<Connection> ConnectionsRepository::find_stored(const std::string& id) const {
  return db_->with_connection([&](SqliteConnection& c) -> std::optional<Connection> {
    auto st = c.cached(std::string(kConnectionColumns) + " WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_connection_row(st);
  });
}

std::vector<Connection> ConnectionsRepository::list_all_stored() const {
  return db_->with_connection([](SqliteConnection& c) {
    auto st = c.cached(std::string(kConnectionColumns) + " ORDER BY order_index");
    return read_all(st, true);
  });
}

std::vector<Connection> ConnectionsRepository::list_ungrouped_stored() const {
  return db_->with_connection([](SqliteConnection& c) {
    auto st = c.cached(std::string(kConnectionColumns) + " WHERE group_id IS NULL ORDER BY order_index");
    return read_all(st, true);
  });
}

std::vector<Connection> ConnectionsRepository::list_by_group_stored(const std::string& group_id) const {
  return db_->with_connection([&](SqliteConnection& c) {
    auto st = c.cached(std::string(kConnectionColumns) + " WHERE group_id = ?1 ORDER BY order_index");
    st.bind(1, group_id);
    return read_all(st, true);
  });
}

// Strict throughout: an unreadable row or a secret that will not open fails the call, so the
// caller does not get a list with silent gaps.
std::vector<Connection> ConnectionsRepository::list_for_secret_use() const {
  auto rows = db_->with_connection([](SqliteConnection& c) {
    auto st = c.cached(std::string(kConnectionColumns) + " ORDER BY order_index");
    return read_all(st, false);
  });
  // Runs after with_connection has returned, so decryption does not take place inside the store
  // callback. Without a cipher the first connection holding a secret ends the call with ENC_003;
  // connections without secrets pass unchanged.
  for (auto& connection : rows) {
    if (!cipher_) {
      check_plaintext_credentials(connection.config);
    } else {
      connection = open_secrets(std::move(connection));
    }
  }
  return rows;
}

// The strict way to open: without a cipher, a configuration with any secret throws ENC_002, and
// one with none comes back unchanged.
Connection ConnectionsRepository::open_secrets(Connection connection) const {
  if (cipher_) {
    connection.config = decrypt_config(*cipher_, connection.config);
  } else {
    check_secrets_readable_without_cipher(connection.config);
  }
  return connection;
}

// Differs from open_secrets when there is no cipher: sealed values are dropped and the
// configuration is marked for re-entry, so the connection can still be shown.
Connection ConnectionsRepository::open_secrets_lenient(Connection connection) const {
  if (cipher_) {
    connection.config = decrypt_config_lenient(*cipher_, connection.config);
  } else {
    connection.config = drop_unreadable_without_cipher(std::move(connection.config));
  }
  return connection;
}

std::optional<Connection> ConnectionsRepository::find_connection(const std::string& id) const {
  auto stored = find_stored(id);
  if (!stored) return std::nullopt;
  return open_secrets(std::move(*stored));
}

// Without a cipher the configuration is returned as it came, but only after the check has shown
// that it holds no secret value.
ConnectionConfig ConnectionsRepository::encrypt_new_config_secrets(const ConnectionConfig& config) const {
  if (cipher_) return encrypt_config(*cipher_, config);
  check_plaintext_credentials(config);
  return config;
}

Connection ConnectionsRepository::insert_connection(const ConnectionFormData& form) const {
  ConnectionConfig config = form.config;
  clear_has_flags(config);
  // Finding the next order value and inserting the row share one transaction, so the maximum that
  // was read belongs to the same change.
  return db_->transaction([&](SqliteConnection& c) {
    const UtcTime now = utc_now();
    const std::string id = new_uuid_v4();
    const std::string config_json = serialize_config_or_throw(encrypt_new_config_secrets(config));

    // New rows go last in steps of 100: an empty group gives -100 + 100 = 0, a highest value of
    // 200 gives 300. IS is used because group_id may be NULL for the top level, and = does not
    // match NULL.
    auto order_st = c.cached("SELECT COALESCE(MAX(order_index), -100) + 100 FROM connections WHERE group_id IS ?1");
    order_st.bind(1, form.group_id);
    if (!order_st.step()) throw app_error_from_code(ErrorCode::RES_001);
    const std::int32_t order = checked_i32(order_st.column_int(0), "order_index");

    const std::string stamp = format_catalogue_time(now);
    c.prepare(
         "INSERT INTO connections ( id, name, database_type, config, group_id, color, icon, favorite, read_only, "
         "notes, tags, status, order_index, created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
         "?10, ?11, ?12, ?13, ?14, ?15)")
        .bind(1, id)
        .bind(2, form.name)
        .bind(3, database_type_name(form.type))
        .bind(4, config_json)
        .bind(5, form.group_id)
        .bind(6, form.color)
        .bind(7, form.icon)
        .bind(8, form.favorite.value_or(false))
        .bind(9, form.read_only.value_or(false))
        .bind(10, form.notes)
        .bind(11, tags_text(form.tags))
        .bind(12, "inactive")
        .bind(13, order)
        .bind(14, stamp)
        .bind(15, stamp)
        .run();

    Connection out;
    out.id = id;
    out.name = form.name;
    out.type = form.type;
    // The result carries the configuration as submitted, not the sealed copy that went into the
    // row.
    out.config = form.config;
    out.group_id = form.group_id;
    out.color = form.color;
    out.icon = form.icon;
    out.favorite = form.favorite.value_or(false);
    out.read_only = form.read_only.value_or(false);
    out.notes = form.notes;
    out.tags = form.tags;
    out.status = ConnectionStatus::Inactive;
    out.order_index = order;
    out.created_at = now;
    out.updated_at = now;
    return out;
  });
}

// Expects to run inside the caller's transaction, as it reads the old configuration, writes the
// new one and reads the row back.
Connection ConnectionsRepository::rewrite_row(SqliteConnection& c, const std::string& id,
                                              const ConnectionFormData& form) const {
  const UtcTime now = utc_now();
  // Stays empty both when the row is missing and when its config is NULL. In the first case the
  // UPDATE matches nothing and the read-back at the end throws CONN_002.
  std::optional<std::string> stored_text;
  {
    auto st = c.prepare("SELECT config FROM connections WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) stored_text = st.column_opt_text(0);
  }
  ConnectionConfig config;
  if (!stored_text) {
    config = encrypt_new_config_secrets(form.config);
  } else {
    ConnectionConfig stored;
    try {
      stored = connection_config_from_json(*stored_text);
    } catch (const std::exception& e) {
      throw app_error_from_json_error(e);
    }
    // The stored connection string is opened first because the merge takes its plain text as well
    // as the stored configuration. Both calls accept a null cipher pointer.
    const std::optional<std::string> plain = decrypt_stored_connection_string(stored, cipher_.get());
    config = merge_config_secrets(form.config, stored, cipher_.get(), plain);
    // The check is on the merged result, so it covers secrets kept from the row as well as those
    // in the form.
    if (!cipher_) check_plaintext_credentials(config);
  }
  const std::string config_json = serialize_config_or_throw(config);

  // Status, order_index, created_at and last_connected are not in the SET list and keep their
  // stored values.
  c.prepare(
       "UPDATE connections SET name = ?2, database_type = ?3, config = ?4, group_id = ?5, color = ?6, icon = ?7, "
       "favorite = ?8, read_only = ?9, notes = ?10, tags = ?11, updated_at = ?12 WHERE id = ?1")
      .bind(1, id)
      .bind(2, form.name)
      .bind(3, database_type_name(form.type))
      .bind(4, config_json)
      .bind(5, form.group_id)
      .bind(6, form.color)
      .bind(7, form.icon)
      .bind(8, form.favorite.value_or(false))
      .bind(9, form.read_only.value_or(false))
      .bind(10, form.notes)
      .bind(11, tags_text(form.tags))
      .bind(12, format_catalogue_time(now))
      .run();

  // Reading the row back fills in those untouched columns; its secrets are in stored form, unlike
  // the result of insert_connection.
  auto back = c.prepare(std::string(kConnectionColumns) + " WHERE id = ?1");
  back.bind(1, id);
  if (!back.step()) throw app_error_from_code(ErrorCode::CONN_002);
  return read_connection_row(back);
}

Connection ConnectionsRepository::update_connection_row(const std::string& id, const ConnectionFormData& form) const {
  return db_->transaction([&](SqliteConnection& c) { return rewrite_row(c, id, form); });
}

// Reading, editing and writing form one transaction, so the edit is based on the row it replaces.
// The callback gets opened secrets and runs while the transaction is open, so it should be short.
// An unknown id returns none, where update_connection_row throws CONN_002.
std::optional<Connection> ConnectionsRepository::edit_connection_row(
    const std::string& id, const std::function<ConnectionFormData(const Connection&)>& edit) const {
  return db_->transaction([&](SqliteConnection& c) -> std::optional<Connection> {
    std::optional<Connection> stored;
    {
      auto st = c.prepare(std::string(kConnectionColumns) + " WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      // Strict opening stops the edit when a secret cannot be read, before the callback could
      // submit a form that lacks it.
      stored = open_secrets(read_connection_row(st));
    }
    return rewrite_row(c, id, edit(*stored));
  });
}

void ConnectionsRepository::delete_connection_row(const std::string& id) const {
  // History and connection go together or not at all. An unknown id is not an error; the second
  // statement then deletes nothing.
  db_->transaction([&](SqliteConnection& c) {
    c.prepare("DELETE FROM backup_history WHERE connection_id = ?1").bind(1, id).run();
    c.prepare("DELETE FROM connections WHERE id = ?1").bind(1, id).run();
  });
}

void ConnectionsRepository::move_connection(const std::string& id, const std::optional<std::string>& target,
                                            std::optional<std::int32_t> position) const {
  // No target means the top level, so there is no group to look up. The group is checked before
  // the connection, so when both are missing the caller sees RES_005.
  if (target) {
    const bool exists = db_->with_connection([&](SqliteConnection& c) {
      auto st = c.prepare("SELECT 1 FROM connection_groups WHERE id = ?1");
      st.bind(1, *target);
      return st.step();
    });
    if (!exists) {
      throw make_app_error(ErrorCode::RES_005, "Target group with id '" + *target + "' does not exist");
    }
  }
  if (!find_stored(id)) {
    throw make_app_error(ErrorCode::CONN_002, "Connection with id '" + id + "' does not exist");
  }

  db_->transaction([&](SqliteConnection& c) {
    // The moved connection is left out of its siblings, so the new order is worked out among the
    // others even when it stays in the same group.
    std::vector<Sibling> siblings;
    if (target) {
      siblings = read_siblings(
          c, "SELECT id, order_index FROM connections WHERE group_id = ?1 AND id != ?2 ORDER BY order_index",
          {*target, id});
    } else {
      // Connections and groups share one order at the top level, so both are read and merged. The
      // moved id is excluded from the connections query alone, since it names a connection.
      auto conns = read_siblings(
          c, "SELECT id, order_index FROM connections WHERE group_id IS NULL AND id != ?1 ORDER BY order_index", {id});
      auto groups = read_siblings(
          c, "SELECT id, order_index FROM connection_groups WHERE parent_id IS NULL ORDER BY order_index", {});
      siblings = merge_top_level_siblings(std::move(conns), std::move(groups));
    }

    std::int32_t current = 0;
    if (position) {
      // The present order matters only when a position was asked for. If it cannot be read or does
      // not fit 32 bits, 0 stands in and the move goes on.
      try {
        auto st = c.prepare("SELECT order_index FROM connections WHERE id = ?1");
        st.bind(1, id);
        if (st.step()) current = checked_i32(st.column_int(0), "order_index");
      } catch (const AppError&) {
        current = 0;
      }
    }
    const std::int32_t order = compute_new_order(siblings, position, current);

    c.prepare("UPDATE connections SET group_id = ?2, order_index = ?3, updated_at = ?4 WHERE id = ?1")
        .bind(1, id)
        .bind(2, target)
        .bind(3, order)
        .bind(4, format_catalogue_time(utc_now()))
        .run();

    // Renumbering comes after the moved row has its new group and order, in the same transaction,
    // so a failure here undoes the move as well. The list is given away in this last use.
    if (needs_renumbering(siblings, order)) renumber_siblings(c, std::move(siblings), id, order);
  });
}

}  // namespace qv
