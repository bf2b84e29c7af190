#include "repositories/store/migrations.hpp"

#include <array>

namespace qv {
namespace {

// IF NOT EXISTS lets this run on a store that already has some of the tables. The delete rules
// differ on purpose of the column: parents cascade to nested groups and folders, while connections
// and saved queries are kept and only lose their group or folder. Deleting group A that holds
// group B, which holds a connection, removes A and B and leaves the connection with group_id NULL.
// Deleting a connection removes its query folders and history. These rules act only while
// foreign-key enforcement is on for the SQLite connection.
constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS connection_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    color TEXT,
    icon TEXT,
    expanded INTEGER NOT NULL DEFAULT 0,
    parent_id TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES connection_groups(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    config TEXT NOT NULL,
    group_id TEXT,
    color TEXT,
    icon TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    connection_state TEXT DEFAULT 'disconnected',
    error_message TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL,
    UNIQUE(name)
);

CREATE TABLE IF NOT EXISTS query_folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT,
    connection_id TEXT,
    position INTEGER DEFAULT 0,
    expanded INTEGER DEFAULT 0,
    description TEXT,
    color TEXT,
    icon TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES query_folders(id) ON DELETE CASCADE,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS saved_queries (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database TEXT,
    query TEXT NOT NULL,
    description TEXT,
    folder_id TEXT,
    position INTEGER,
    tags TEXT,
    last_executed_at TEXT,
    execution_count INTEGER,
    average_execution_time INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (folder_id) REFERENCES query_folders(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL,
    sql TEXT NOT NULL,
    status TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    error_message TEXT,
    rows_affected INTEGER,
    executed_at TEXT NOT NULL,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_connection_groups_parent_id ON connection_groups(parent_id);
CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);
CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);
CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);
CREATE INDEX IF NOT EXISTS idx_query_folders_parent_id ON query_folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_query_folders_connection_id ON query_folders(connection_id);
CREATE INDEX IF NOT EXISTS idx_saved_queries_folder_id ON saved_queries(folder_id);
CREATE INDEX IF NOT EXISTS idx_saved_queries_position ON saved_queries(position);
CREATE INDEX IF NOT EXISTS idx_history_connection_id ON history(connection_id);
CREATE INDEX IF NOT EXISTS idx_history_executed_at ON history(executed_at);
CREATE INDEX IF NOT EXISTS idx_history_status ON history(status);
)sql";

// Changes history.connection_id from INTEGER to TEXT, the type of connections.id, by renaming the
// table, creating a new one and copying. Indexes follow a renamed table and keep their names, so
// they are dropped first; otherwise the plain CREATE INDEX lines would fail. A leftover
// history_backup would block the rename. The old id is not copied: rows 3, 7 and 9 become 1, 2 and
// 3, in the same order. The CAST turns a stored integer 42 into '42'.
constexpr std::string_view kFixHistoryConnectionId = R"sql(
DROP INDEX IF EXISTS idx_history_connection_id;
DROP INDEX IF EXISTS idx_history_executed_at;
DROP INDEX IF EXISTS idx_history_status;

DROP TABLE IF EXISTS history_backup;
ALTER TABLE history RENAME TO history_backup;

CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id TEXT NOT NULL,
    sql TEXT NOT NULL,
    status TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    error_message TEXT,
    rows_affected INTEGER,
    executed_at TEXT NOT NULL,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE INDEX idx_history_connection_id ON history(connection_id);
CREATE INDEX idx_history_executed_at ON history(executed_at);
CREATE INDEX idx_history_status ON history(status);

INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at)
SELECT CAST(connection_id AS TEXT), sql, status, duration_ms, error_message, rows_affected, executed_at
FROM history_backup
WHERE id IS NOT NULL
ORDER BY id;

DROP TABLE IF EXISTS history_backup;
)sql";

// The CHECK rejects any other statement_type, so a new kind needs a table rebuild. There is no
// timer behind the seven-day limit: old rows go only when another row is inserted, and a row
// inserted with an older created_at is deleted at once. The comparison is between texts, and
// datetime('now') yields UTC with a space between date and time. A created_at written with a 'T'
// there sorts after that space, so it can outlive the limit by part of a day.
constexpr std::string_view kExecutionLog = R"sql(
CREATE TABLE IF NOT EXISTS execution_log (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    statement TEXT NOT NULL,
    statement_type TEXT NOT NULL CHECK (statement_type IN ('QUERY', 'UPDATE', 'DDL', 'TRANSACTION', 'OTHER')),
    database TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_execution_log_connection_id ON execution_log(connection_id);
CREATE INDEX IF NOT EXISTS idx_execution_log_created_at ON execution_log(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_execution_log_statement_type ON execution_log(statement_type);

CREATE TRIGGER IF NOT EXISTS cleanup_old_execution_logs
AFTER INSERT ON execution_log
BEGIN
    DELETE FROM execution_log WHERE created_at < datetime('now', '-7 days');
END;
)sql";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default; existing log rows
// read as is_error 0. The execution-log trigger already exists from version 3, and IF NOT EXISTS
// leaves it in place. History gets the same kind of cleanup with a 30-day limit, again run by
// inserts and not by time passing.
constexpr std::string_view kCleanupAndErrorTracking = R"sql(
ALTER TABLE execution_log ADD COLUMN is_error INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS idx_execution_log_is_error ON execution_log(is_error);

CREATE TRIGGER IF NOT EXISTS cleanup_old_execution_logs
AFTER INSERT ON execution_log
BEGIN
    DELETE FROM execution_log WHERE created_at < datetime('now', '-7 days');
END;

CREATE TRIGGER IF NOT EXISTS cleanup_old_history
AFTER INSERT ON history
BEGIN
    DELETE FROM history WHERE executed_at < datetime('now', '-30 days');
END;

CREATE INDEX IF NOT EXISTS idx_history_executed_at ON history(executed_at DESC);
)sql";

// The unique index allows one saved state per connection, database and table. The trigger stamps
// updated_at only when an UPDATE left it unchanged, so a caller that sets its own value keeps it.
// Its inner UPDATE does not fire it again, since SQLite has recursive triggers off by default.
// Nothing ties connection_id to connections at this version, so rows outlive a deleted connection
// until version 18 removes orphans and adds the cascade.
constexpr std::string_view kTableFilterStates = R"sql(
CREATE TABLE IF NOT EXISTS table_filter_states (
    id TEXT PRIMARY KEY NOT NULL,
    connection_id TEXT NOT NULL,
    database_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    filters TEXT NOT NULL,
    show_filters BOOLEAN NOT NULL DEFAULT 0,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_table_filter_states_unique
    ON table_filter_states(connection_id, database_name, table_name);
CREATE INDEX IF NOT EXISTS idx_table_filter_states_connection ON table_filter_states(connection_id);

CREATE TRIGGER IF NOT EXISTS update_table_filter_states_timestamp
AFTER UPDATE ON table_filter_states
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
    UPDATE table_filter_states SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
)sql";

// Queries saved before this version read as 'sql'; the non-null default is what lets SQLite add a
// NOT NULL column to a table with rows.
constexpr std::string_view kAddQueryLanguage = R"sql(
ALTER TABLE saved_queries ADD COLUMN query_language TEXT NOT NULL DEFAULT 'sql';
)sql";

// Rows with order_index 0 or NULL get 100 + 100 * (rows of the same parent sorting before them by
// created_at, then id). NULL parents form one group.
constexpr std::string_view kFixOrderIndexes = R"sql(
UPDATE connections
SET order_index = 100 + 100 * (
    SELECT COUNT(*) FROM connections AS other
    WHERE other.group_id IS connections.group_id
      AND (other.created_at < connections.created_at
           OR (other.created_at = connections.created_at AND other.id < connections.id))
)
WHERE order_index = 0 OR order_index IS NULL;

UPDATE connection_groups
SET order_index = 100 + 100 * (
    SELECT COUNT(*) FROM connection_groups AS other
    WHERE other.parent_id IS connection_groups.parent_id
      AND (other.created_at < connection_groups.created_at
           OR (other.created_at = connection_groups.created_at AND other.id < connection_groups.id))
)
WHERE order_index = 0 OR order_index IS NULL;
)sql";

// IF NOT EXISTS compares the name alone: a store that has connections keeps its table, constraints
// and rows, and this definition counts only where the table is missing. The same holds for the
// three indexes. connections_temp takes at most one row and is dropped again, so it leaves nothing
// behind.
constexpr std::string_view kAllowDuplicateConnectionNames = R"sql(
CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    config TEXT NOT NULL,
    group_id TEXT,
    color TEXT,
    icon TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    connection_state TEXT DEFAULT 'disconnected',
    error_message TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL
);

DROP TABLE IF EXISTS connections_temp;
CREATE TABLE IF NOT EXISTS connections_temp AS SELECT * FROM connections WHERE 0;
INSERT OR IGNORE INTO connections_temp SELECT * FROM connections LIMIT 1;
DROP TABLE IF EXISTS connections_temp;

CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);
CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);
CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);
)sql";

// As in version 8, an existing connections table is left as it is, and an empty one is created
// only if it is missing. The text copies no rows; connections_new is dropped together with
// whatever it holds.
constexpr std::string_view kRecoverConnectionsData = R"sql(
CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    config TEXT NOT NULL,
    group_id TEXT,
    color TEXT,
    icon TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    connection_state TEXT DEFAULT 'disconnected',
    error_message TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL
);

DROP TABLE IF EXISTS connections_new;

CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);
CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);
CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);
)sql";

// DROP COLUMN has no IF EXISTS form, so a second run would fail; the version row committed with it
// prevents that. SQLite also refuses to drop a column that an index, trigger or constraint uses,
// which is not so for these two. The 16 columns of version 1 become 14, and status stays. The
// history trigger is recreated with the same 30-day limit.
constexpr std::string_view kRemoveConnectionState = R"sql(
DROP TRIGGER IF EXISTS cleanup_old_history;

ALTER TABLE connections DROP COLUMN connection_state;
ALTER TABLE connections DROP COLUMN error_message;

CREATE TRIGGER IF NOT EXISTS cleanup_old_history
AFTER INSERT ON history
BEGIN
    DELETE FROM history WHERE executed_at < datetime('now', '-30 days');
END;
)sql";

// IF EXISTS on each line lets this pass on a store that lacks some of these objects. The logged
// statements are lost for good; history is a separate table and keeps its rows.
constexpr std::string_view kDropExecutionLog = R"sql(
DROP TRIGGER IF EXISTS cleanup_old_execution_logs;
DROP INDEX IF EXISTS idx_execution_log_connection_id;
DROP INDEX IF EXISTS idx_execution_log_created_at;
DROP INDEX IF EXISTS idx_execution_log_statement_type;
DROP INDEX IF EXISTS idx_execution_log_is_error;
DROP TABLE IF EXISTS execution_log;
)sql";

// The defaults '{}' and '[]' keep custom_headers and models valid JSON when an insert omits them.
// Deleting a conversation deletes its messages. Conversations hold provider_type as plain text
// with no foreign key, so deleting a provider configuration leaves them in place. The two-column
// message index finds one conversation's messages already in created_at order, without a separate
// sort.
constexpr std::string_view kAssistant = R"sql(
CREATE TABLE IF NOT EXISTS ai_provider_configs (
    id TEXT PRIMARY KEY,
    provider_type TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    api_key TEXT NOT NULL DEFAULT '',
    base_url TEXT NOT NULL DEFAULT '',
    default_model TEXT NOT NULL DEFAULT '',
    custom_headers TEXT NOT NULL DEFAULT '{}',
    models TEXT NOT NULL DEFAULT '[]',
    is_connected INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ai_conversations (
    id TEXT PRIMARY KEY,
    provider_type TEXT NOT NULL,
    model TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_ai_conversations_updated_at ON ai_conversations(updated_at DESC);

CREATE TABLE IF NOT EXISTS ai_messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_ai_messages_conversation_id ON ai_messages(conversation_id, created_at ASC);
)sql";

// Each row carries its own copy of the connection's name and type, so later changes to the
// connection do not alter it. The CHECK lists are closed: an insert with any other operation or
// status fails. Version 18 rebuilds this table to add the foreign key, and version 30 to admit
// 'partial'.
constexpr std::string_view kBackupHistory = R"sql(
CREATE TABLE IF NOT EXISTS backup_history (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    connection_name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('backup', 'restore')),
    file_path TEXT NOT NULL,
    file_size INTEGER,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_backup_history_connection ON backup_history(connection_id);
CREATE INDEX IF NOT EXISTS idx_backup_history_created ON backup_history(created_at DESC);
)sql";

// Existing connections get NULL here, not an empty text. The column has no foreign key to the
// connection_tags table of version 15, so deleting a tag there does not change it.
constexpr std::string_view kAddConnectionTags = R"sql(
ALTER TABLE connections ADD COLUMN tags TEXT;
)sql";

// The dropped tables belong to an earlier schema; one of them refers to a missing table, so the
// drops only succeed with foreign-key enforcement off.
constexpr std::string_view kConnectionTagsTable = R"sql(
PRAGMA foreign_keys = OFF;
DROP TABLE IF EXISTS query_tags;
DROP TABLE IF EXISTS connection_tags;
DROP TABLE IF EXISTS tags;
PRAGMA foreign_keys = ON;

CREATE TABLE connection_tags (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    color TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO connection_tags (id, label, color, created_at, updated_at) VALUES
    ('tag-local', 'Local', '#6b7280', datetime('now'), datetime('now')),
    ('tag-development', 'Development', '#3b82f6', datetime('now'), datetime('now')),
    ('tag-staging', 'Staging', '#f59e0b', datetime('now'), datetime('now')),
    ('tag-production', 'Production', '#ef4444', datetime('now'), datetime('now')),
    ('tag-test', 'Test', '#8b5cf6', datetime('now'), datetime('now'));
)sql";

// The secrets themselves are encrypted by start-up code after the migrations.
constexpr std::string_view kEncryptCredentials = R"sql(
CREATE TABLE IF NOT EXISTS encryption_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Values are stored as text, numbers and booleans included, and the key suffix gives the unit:
// 3600000 ms is one hour, 1800 secs is 30 minutes. INSERT OR IGNORE fills in only missing keys, so
// a value already stored is never overwritten. For the same reason a default edited here does not
// reach a store past version 17; that takes an UPDATE in a new version.
constexpr std::string_view kUserSettings = R"sql(
CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO user_settings (key, value) VALUES
    ('pool.lease_duration_ms', '3600000'),
    ('pool.ping_timeout_secs', '10'),
    ('pool.heartbeat_interval_secs', '30'),
    ('session.cleanup_interval_secs', '600'),
    ('session.inactivity_threshold_secs', '1800'),
    ('reconnect.max_attempts', '5'),
    ('reconnect.initial_delay_ms', '1000'),
    ('reconnect.max_delay_ms', '30000'),
    ('reconnect.backoff_multiplier', '2.0'),
    ('logging.level', 'info'),
    ('logging.show_elapsed_time', 'true'),
    ('logging.show_file', 'false'),
    ('logging.show_line_number', 'true');
)sql";

// Rebuilds both tables with a cascading foreign key to connections. Orphaned rows go first, and
// leftovers of an interrupted earlier run are dropped before the rebuild.
constexpr std::string_view kAddCascadeFk = R"sql(
DELETE FROM table_filter_states
WHERE NOT EXISTS (SELECT 1 FROM connections WHERE connections.id = table_filter_states.connection_id);
DELETE FROM backup_history
WHERE NOT EXISTS (SELECT 1 FROM connections WHERE connections.id = backup_history.connection_id);

PRAGMA foreign_keys = OFF;

DROP TABLE IF EXISTS table_filter_states_new;
DROP TABLE IF EXISTS backup_history_new;

CREATE TABLE table_filter_states_new (
    id TEXT PRIMARY KEY NOT NULL,
    connection_id TEXT NOT NULL,
    database_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    filters TEXT NOT NULL,
    show_filters BOOLEAN NOT NULL DEFAULT 0,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

INSERT INTO table_filter_states_new
    (id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at)
SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at
FROM table_filter_states;

DROP TABLE IF EXISTS table_filter_states;
ALTER TABLE table_filter_states_new RENAME TO table_filter_states;

CREATE UNIQUE INDEX idx_table_filter_states_unique
    ON table_filter_states(connection_id, database_name, table_name);
CREATE INDEX idx_table_filter_states_connection ON table_filter_states(connection_id);

CREATE TRIGGER update_table_filter_states_timestamp
AFTER UPDATE ON table_filter_states
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
    UPDATE table_filter_states SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

CREATE TABLE backup_history_new (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    connection_name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('backup', 'restore')),
    file_path TEXT NOT NULL,
    file_size INTEGER,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

INSERT INTO backup_history_new
    (id, connection_id, connection_name, database_type, operation, file_path, file_size,
     duration_ms, status, error_message, created_at)
SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size,
       duration_ms, status, error_message, created_at
FROM backup_history;

DROP TABLE IF EXISTS backup_history;
ALTER TABLE backup_history_new RENAME TO backup_history;

CREATE INDEX idx_backup_history_connection ON backup_history(connection_id);
CREATE INDEX idx_backup_history_created ON backup_history(created_at DESC);

PRAGMA foreign_keys = ON;
)sql";

// Existing connections read as 0, and NOT NULL spares readers a third state.
constexpr std::string_view kAddReadOnly = R"sql(
ALTER TABLE connections ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;
)sql";

// Messages stored earlier have NULL here and only their content text, so a reader has to handle
// both forms.
constexpr std::string_view kAssistantContentBlocks = R"sql(
ALTER TABLE ai_messages ADD COLUMN content_blocks TEXT;
)sql";

// A plain nullable column without a foreign key: earlier conversations have NULL, and deleting a
// connection neither deletes its conversations nor clears the id, which may then match no row.
constexpr std::string_view kAssistantConnectionScope = R"sql(
ALTER TABLE ai_conversations ADD COLUMN connection_id TEXT;
)sql";

// Also nullable, so a conversation can have a connection_id and no database; the schema does not
// tie the two together.
constexpr std::string_view kAssistantDatabaseScope = R"sql(
ALTER TABLE ai_conversations ADD COLUMN database TEXT;
)sql";

// Every stored configuration without the flag starts hidden from MCP agents. The CASE keeps
// json_type away from configurations that are not valid JSON (it would raise an error on them).
constexpr std::string_view kMcpServer = R"sql(
CREATE TABLE IF NOT EXISTS app_secrets (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO user_settings (key, value) VALUES ('mcp.enabled', 'false');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('mcp.port', '5225');

UPDATE connections
SET config = json_set(config, '$.mcpExposed', json('false'))
WHERE CASE WHEN json_valid(config) THEN json_type(config, '$.mcpExposed') IS NULL ELSE 0 END;
)sql";

// SQLite adds one column per ALTER TABLE, hence three statements; the shared transaction means a
// store gets all three or none. Rows recorded earlier keep NULL in them.
constexpr std::string_view kHistoryOrigin = R"sql(
ALTER TABLE history ADD COLUMN origin_channel TEXT;
ALTER TABLE history ADD COLUMN origin_client TEXT;
ALTER TABLE history ADD COLUMN origin_tool TEXT;
)sql";

// NULL in rows from before this version, including those that already have the three other origin
// columns.
constexpr std::string_view kHistoryOriginApproval = R"sql(
ALTER TABLE history ADD COLUMN origin_approval TEXT;
)sql";

// A run that its client completes with a partial result is recorded as "partial": the status
// check of the table is widened (SQLite rebuilds the table to change a check).
constexpr std::string_view kBackupHistoryPartialStatus = R"sql(
DROP TABLE IF EXISTS backup_history_new;

CREATE TABLE backup_history_new (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    connection_name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('backup', 'restore')),
    file_path TEXT NOT NULL,
    file_size INTEGER,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'partial', 'failed', 'cancelled')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

INSERT INTO backup_history_new
    (id, connection_id, connection_name, database_type, operation, file_path, file_size,
     duration_ms, status, error_message, created_at)
SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size,
       duration_ms, status, error_message, created_at
FROM backup_history;

DROP TABLE backup_history;
ALTER TABLE backup_history_new RENAME TO backup_history;

CREATE INDEX idx_backup_history_connection ON backup_history(connection_id);
CREATE INDEX idx_backup_history_created ON backup_history(created_at DESC);
)sql";

// Versions 23 to 26 are reserved and never applied.
constexpr std::array<Migration, 26> kMigrations{{
    {"initial_schema", kInitialSchema, 1},
    {"fix_history_connection_id", kFixHistoryConnectionId, 2},
    {"execution_log", kExecutionLog, 3},
    {"cleanup_and_error_tracking", kCleanupAndErrorTracking, 4},
    {"table_filter_states", kTableFilterStates, 5},
    {"add_query_language", kAddQueryLanguage, 6},
    {"fix_order_indexes", kFixOrderIndexes, 7},
    {"allow_duplicate_connection_names", kAllowDuplicateConnectionNames, 8},
    {"recover_connections_data", kRecoverConnectionsData, 9},
    {"remove_connection_state", kRemoveConnectionState, 10},
    {"drop_execution_log", kDropExecutionLog, 11},
    {"assistant", kAssistant, 12},
    {"backup_history", kBackupHistory, 13},
    {"add_connection_tags", kAddConnectionTags, 14},
    {"connection_tags_table", kConnectionTagsTable, 15},
    {"encrypt_credentials", kEncryptCredentials, 16},
    {"user_settings", kUserSettings, 17},
    {"add_cascade_fk", kAddCascadeFk, 18},
    {"add_read_only", kAddReadOnly, 19},
    {"assistant_content_blocks", kAssistantContentBlocks, 20},
    {"assistant_connection_scope", kAssistantConnectionScope, 21},
    {"assistant_database_scope", kAssistantDatabaseScope, 22},
    {"mcp_server", kMcpServer, 27},
    {"history_origin", kHistoryOrigin, 28},
    {"history_origin_approval", kHistoryOriginApproval, 29},
    {"backup_history_partial_status", kBackupHistoryPartialStatus, 30},
}};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
// Entries must stay in ascending order, because the runner compares each version with the highest
// one recorded, not with a list of those applied. A store at 22 skips the first 22 entries and
// then applies 27 to 30. An entry numbered below a store's recorded version would be skipped there
// without an error, so new ones go at the end, and the array size grows with them.
std::span<const Migration> migrations() { return kMigrations; }

}  // namespace qv
