/*
 * Keeps device keys, secret envelopes, capability documents, challenges, sessions and leases in
 * one SQLite database, and serves them through the Store interface. Each public method holds one
 * mutex for its whole run, because the connection is opened without SQLite's own locking and all
 * methods share it. Multi-step methods open a BEGIN IMMEDIATE Transaction, run cached statements
 * through short-lived Query objects, and commit only on the paths that finish. Any early return
 * rolls back. A Query must end before its Transaction does, so every statement is reset before
 * COMMIT or ROLLBACK runs.
 */
#include "control-plane/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// Run once per open by sqlite3_exec, which executes every statement in the string, so IF NOT
// EXISTS keeps reopening an existing file harmless. The expiry and device indexes serve the purge
// and count queries run on each add.
constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS secrets(
  device_id TEXT NOT NULL,
  id TEXT NOT NULL,
  envelope TEXT NOT NULL,
  PRIMARY KEY(device_id, id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS capabilities(
  device_id TEXT NOT NULL,
  id TEXT NOT NULL,
  revision TEXT NOT NULL,
  document TEXT NOT NULL,
  PRIMARY KEY(device_id, id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS challenges(
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  message TEXT NOT NULL,
  expires INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS challenges_by_device ON challenges(device_id);
CREATE INDEX IF NOT EXISTS challenges_by_expiry ON challenges(expires);
CREATE TABLE IF NOT EXISTS sessions(
  token_digest TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  expires INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_by_expiry ON sessions(expires);
CREATE TABLE IF NOT EXISTS leases(
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  capability_id TEXT NOT NULL,
  revision TEXT NOT NULL,
  expires INTEGER NOT NULL,
  consumed INTEGER NOT NULL DEFAULT 0,
  audit TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS leases_open ON leases(device_id, consumed, expires);
)sql";

// One cached prepared statement in use: bound from the first parameter on, read column by
// column, and reset when the use ends so the next caller finds it clean.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  // Moving hands the statement over and keeps the bind count, so a Query returned inside Result
  // still binds from the right position. The emptied source's destructor then skips the reset.
  Query(Query&& other) noexcept
      : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)), m_bound(other.m_bound) {}
  Query& operator=(Query&&) = delete;
  // Statements are cached and shared, so leaving one mid-step or with old bindings would leak them
  // into the next prepare of the same SQL.
  ~Query() {
    if (m_stmt == nullptr) return;
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }

  Query& bind(std::string_view text) {
    // Parameters are numbered from 1, so the pre-increment makes the first bind fill the first
    // '?'. SQLITE_TRANSIENT makes SQLite copy the text, so the view may die right after the call.
    sqlite3_bind_text(m_stmt, ++m_bound, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Query& bind(std::int64_t value) {
    sqlite3_bind_int64(m_stmt, ++m_bound, value);
    return *this;
  }

  // True while there is a row to read.
  Result<bool> step() {
    const int code = sqlite3_step(m_stmt);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    // Any code other than ROW or DONE, such as a constraint violation or a busy timeout, becomes
    // an error carrying the connection's message.
    return error(sqlite3_errmsg(m_db));
  }
  Result<void> run() {
    // Steps until SQLITE_DONE, discarding rows. It is used both for plain writes and to drain a
    // statement whose first row was already read.
    while (TRY(step())) {
    }
    return {};
  }

  std::string text(int column) const {
    // sqlite3_column_text is called before sqlite3_column_bytes so the byte count matches the text
    // form. The length is passed explicitly, so embedded NUL bytes survive, and a NULL column
    // yields an empty string.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return data == nullptr ? std::string()
                           : std::string(data, sqlite3_column_bytes(m_stmt, column));
  }
  bool null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
  int m_bound = 0;
};

class SqliteStore : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : m_db(db) {}
  // Every cached statement is finalized before the connection closes. A map entry left empty by a
  // failed prepare holds nullptr, which finalize ignores.
  ~SqliteStore() override {
    for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
    sqlite3_close(m_db);
  }

  Result<void> exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      // Prefers the message sqlite3_exec allocated and falls back to the connection's last error.
      // The allocated message is then released with sqlite3_free.
      Failure failure{message != nullptr ? message : sqlite3_errmsg(m_db)};
      sqlite3_free(message);
      return failure;
    }
    return {};
  }

  Result<Registration> add_device(const std::string& id, const std::string& public_key) override {
    std::lock_guard lock(m_mutex);
    // The lookup and the insert run in one write transaction, so two registrations of the same id
    // cannot both see it absent.
    Transaction transaction = TRY(begin());
    std::optional<std::string> known;
    {
      Query query = TRY(prepare("SELECT public_key FROM devices WHERE id = ?"));
      query.bind(id);
      if (TRY(query.step())) known = query.text(0);
    }
    // If the row already exists, nothing is written and returning without commit just rolls back.
    // The same key gives unchanged, and a different key gives key_mismatch without replacing the
    // stored one.
    if (known) return *known == public_key ? Registration::unchanged : Registration::key_mismatch;
    {
      Query query = TRY(prepare("INSERT INTO devices(id, public_key) VALUES(?, ?)"));
      TRY(query.bind(id).bind(public_key).run());
    }
    TRY(transaction.commit());
    return Registration::created;
  }

  Result<std::optional<std::string>> device_key(const std::string& id) override {
    std::lock_guard lock(m_mutex);
    Query query = TRY(prepare("SELECT public_key FROM devices WHERE id = ?"));
    query.bind(id);
    if (!TRY(query.step())) return std::optional<std::string>();
    return std::optional<std::string>(query.text(0));
  }

  Result<void> put_secret(const std::string& device_id, const std::string& id,
                          const std::string& envelope) override {
    std::lock_guard lock(m_mutex);
    // This is an upsert on (device_id, id). Storing under an existing pair replaces the envelope
    // rather than failing.
    Query query =
        TRY(prepare("INSERT INTO secrets(device_id, id, envelope) VALUES(?, ?, ?) "
                    "ON CONFLICT(device_id, id) DO UPDATE SET envelope = excluded.envelope"));
    return query.bind(device_id).bind(id).bind(envelope).run();
  }

  Result<void> put_capability(const std::string& device_id,
                              const StoredCapability& capability) override {
    std::lock_guard lock(m_mutex);
    // The upsert on (device_id, id) replaces both revision and document together, so a reader
    // never sees one updated without the other.
    Query query = TRY(
        prepare("INSERT INTO capabilities(device_id, id, revision, document) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(device_id, id) DO UPDATE SET revision = excluded.revision, "
                "document = excluded.document"));
    return query.bind(device_id)
        .bind(capability.id)
        .bind(capability.revision)
        .bind(capability.document)
        .run();
  }

  Result<std::optional<StoredCapability>> capability(const std::string& device_id,
                                                     const std::string& id) override {
    std::lock_guard lock(m_mutex);
    Query query =
        TRY(prepare("SELECT revision, document FROM capabilities WHERE device_id = ? AND id = ?"));
    query.bind(device_id).bind(id);
    if (!TRY(query.step())) return std::optional<StoredCapability>();
    // The id is not selected; it is taken from the argument, which the WHERE clause already
    // matched.
    return std::optional<StoredCapability>(StoredCapability{id, query.text(0), query.text(1)});
  }

  // Returns an empty vector for a device with no capabilities or an unknown device. Rows come back
  // sorted by id.
  Result<std::vector<StoredCapability>> capabilities(const std::string& device_id) override {
    std::lock_guard lock(m_mutex);
    Query query = TRY(
        prepare("SELECT id, revision, document FROM capabilities WHERE device_id = ? ORDER BY id"));
    query.bind(device_id);
    std::vector<StoredCapability> out;
    while (TRY(query.step())) out.push_back({query.text(0), query.text(1), query.text(2)});
    return out;
  }

  Result<std::vector<DeviceSummary>> overview() override {
    std::lock_guard lock(m_mutex);
    // One transaction makes the three reads agree with each other.
    Transaction transaction = TRY(begin());
    std::map<std::string, DeviceSummary> devices;
    {
      Query query = TRY(prepare("SELECT id FROM devices"));
      while (TRY(query.step())) devices[query.text(0)].id = query.text(0);
    }
    {
      Query query = TRY(prepare("SELECT device_id, id FROM capabilities ORDER BY device_id, id"));
      while (TRY(query.step())) devices[query.text(0)].capabilities.push_back(query.text(1));
    }
    {
      Query query = TRY(prepare("SELECT device_id, id FROM secrets ORDER BY device_id, id"));
      while (TRY(query.step())) devices[query.text(0)].secrets.push_back(query.text(1));
    }
    TRY(transaction.commit());
    std::vector<DeviceSummary> out;
    // Because std::map orders its keys, the result is sorted by device id.
    for (auto& [id, summary] : devices) {
      summary.id = id;
      out.push_back(std::move(summary));
    }
    return out;
  }

  Result<Admission> add_challenge(const StoredChallenge& challenge, std::int64_t now,
                                  std::size_t limit) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction = TRY(begin());
    {
      // Expired challenges are purged before counting, so only live ones count toward the
      // per-device limit.
      Query query = TRY(prepare("DELETE FROM challenges WHERE expires <= ?"));
      TRY(query.bind(now).run());
    }
    {
      Query query = TRY(prepare("SELECT count(*) FROM challenges WHERE device_id = ?"));
      query.bind(challenge.device_id);
      TRY(query.step());
      // The check is count >= limit. With limit 3 and three live challenges, the fourth is
      // refused, and a limit of 0 refuses every challenge.
      if (static_cast<std::uint64_t>(query.integer(0)) >= limit) {
        // Commits even on refusal so the purge of expired rows is kept.
        TRY(transaction.commit());
        return Admission::over_limit;
      }
    }
    {
      Query query = TRY(
          prepare("INSERT INTO challenges(id, device_id, message, expires) VALUES(?, ?, ?, ?)"));
      TRY(query.bind(challenge.id)
              .bind(challenge.device_id)
              .bind(challenge.message)
              .bind(challenge.expires)
              .run());
    }
    TRY(transaction.commit());
    return Admission::admitted;
  }

  Result<std::optional<StoredChallenge>> take_challenge(const std::string& id) override {
    std::lock_guard lock(m_mutex);
    // DELETE ... RETURNING removes and reads the row in one statement, so each challenge id can be
    // taken at most once. A missing id yields an empty optional.
    Query query =
        TRY(prepare("DELETE FROM challenges WHERE id = ? RETURNING device_id, message, expires"));
    query.bind(id);
    if (!TRY(query.step())) return std::optional<StoredChallenge>();
    StoredChallenge challenge{id, query.text(0), query.text(1), query.integer(2)};
    // After the single row is read, the statement is driven to SQLITE_DONE so the delete completes
    // before the Query is reset.
    TRY(query.run());
    return std::optional<StoredChallenge>(std::move(challenge));
  }

  Result<void> add_session(const std::string& token_digest, const std::string& device_id,
                           std::int64_t expires, std::int64_t now) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction = TRY(begin());
    {
      // Expired sessions are purged on each insert, so the table does not grow with dead tokens. A
      // token digest that is already stored fails the primary key, and the whole transaction rolls
      // back.
      Query query = TRY(prepare("DELETE FROM sessions WHERE expires <= ?"));
      TRY(query.bind(now).run());
    }
    {
      Query query =
          TRY(prepare("INSERT INTO sessions(token_digest, device_id, expires) VALUES(?, ?, ?)"));
      TRY(query.bind(token_digest).bind(device_id).bind(expires).run());
    }
    return transaction.commit();
  }

  Result<std::optional<std::string>> session_device(const std::string& token_digest,
                                                    std::int64_t now) override {
    std::lock_guard lock(m_mutex);
    Query query =
        TRY(prepare("SELECT device_id FROM sessions WHERE token_digest = ? AND expires > ?"));
    query.bind(token_digest).bind(now);
    if (!TRY(query.step())) return std::optional<std::string>();
    return std::optional<std::string>(query.text(0));
  }

  Result<Admission> add_lease(const StoredLease& lease, std::int64_t now,
                              std::size_t limit) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction = TRY(begin());
    {
      // Only unconsumed leases are purged; consumed ones stay so their audit records can still be
      // written and checked.
      Query query = TRY(prepare("DELETE FROM leases WHERE consumed = 0 AND expires <= ?"));
      TRY(query.bind(now).run());
    }
    {
      Query query =
          TRY(prepare("SELECT count(*) FROM leases WHERE device_id = ? AND consumed = 0"));
      query.bind(lease.device_id);
      TRY(query.step());
      if (static_cast<std::uint64_t>(query.integer(0)) >= limit) {
        // Commits on refusal so the purge of expired rows is kept.
        TRY(transaction.commit());
        return Admission::over_limit;
      }
    }
    {
      Query query =
          TRY(prepare("INSERT INTO leases(id, device_id, capability_id, revision, expires) "
                      "VALUES(?, ?, ?, ?, ?)"));
      TRY(query.bind(lease.id)
              .bind(lease.device_id)
              .bind(lease.capability_id)
              .bind(lease.revision)
              .bind(lease.expires)
              .run());
    }
    TRY(transaction.commit());
    return Admission::admitted;
  }

  Result<Consumption> consume(const std::string& lease_id, const std::string& device_id,
                              const std::string& capability_id, const std::string& revision,
                              const std::vector<std::string>& secret_ids,
                              std::int64_t now) override {
    using Outcome = Consumption::Outcome;
    std::lock_guard lock(m_mutex);
    // The checks, secret reads and the consumed flag share one write transaction. Each early
    // return leaves the lease untouched, because the Query resets first and then the Transaction
    // rolls back.
    Transaction transaction = TRY(begin());
    Consumption result;
    {
      Query query = TRY(prepare(
          "SELECT device_id, capability_id, revision, expires, consumed FROM leases WHERE id = ?"));
      query.bind(lease_id);
      // The order of checks fixes which outcome wins. A lease that is missing, or bound to another
      // device or capability, reports not_found before used, expired or revision_mismatch.
      if (!TRY(query.step()) || query.text(0) != device_id || query.text(1) != capability_id) {
        result.outcome = Outcome::not_found;
        return result;
      }
      if (query.integer(4) != 0) {
        result.outcome = Outcome::used;
        return result;
      }
      // Expiry here is also inclusive: a lease with expires 100 is already expired at now 100.
      if (query.integer(3) <= now) {
        result.outcome = Outcome::expired;
        return result;
      }
      if (query.text(2) != revision) {
        result.outcome = Outcome::revision_mismatch;
        return result;
      }
    }
    {
      // The lease's revision must also still be the capability's current one. A capability updated
      // or removed after leasing gives revision_mismatch.
      Query query =
          TRY(prepare("SELECT revision FROM capabilities WHERE device_id = ? AND id = ?"));
      query.bind(device_id).bind(capability_id);
      if (!TRY(query.step()) || query.text(0) != revision) {
        result.outcome = Outcome::revision_mismatch;
        return result;
      }
    }
    // Every listed secret must exist for this device. The first missing one clears the envelopes
    // gathered so far, so a failed consume returns none of them.
    for (const std::string& secret_id : secret_ids) {
      Query query = TRY(prepare("SELECT envelope FROM secrets WHERE device_id = ? AND id = ?"));
      query.bind(device_id).bind(secret_id);
      if (!TRY(query.step())) {
        result.outcome = Outcome::secret_missing;
        result.envelopes.clear();
        return result;
      }
      result.envelopes.emplace_back(secret_id, query.text(0));
    }
    {
      // Marking the lease consumed is the last write, so a lease is only spent when all its
      // envelopes were found.
      Query query = TRY(prepare("UPDATE leases SET consumed = 1 WHERE id = ?"));
      TRY(query.bind(lease_id).run());
    }
    TRY(transaction.commit());
    result.outcome = Outcome::released;
    return result;
  }

  Result<AuditOutcome> record_audit(const std::string& lease_id, const std::string& device_id,
                                    const std::string& record) override {
    std::lock_guard lock(m_mutex);
    Transaction transaction = TRY(begin());
    {
      // The audit column is written at most once per lease and only after consumption.
      Query query = TRY(prepare("SELECT device_id, consumed, audit FROM leases WHERE id = ?"));
      query.bind(lease_id);
      if (!TRY(query.step()) || query.text(0) != device_id) return AuditOutcome::not_found;
      if (query.integer(1) == 0) return AuditOutcome::not_consumed;
      if (!query.null(2)) {
        // A retry with the identical record reports repeated; any other record reports conflict
        // and leaves the stored one in place.
        return query.text(2) == record ? AuditOutcome::repeated : AuditOutcome::conflict;
      }
    }
    {
      Query query = TRY(prepare("UPDATE leases SET audit = ? WHERE id = ?"));
      TRY(query.bind(record).bind(lease_id).run());
    }
    TRY(transaction.commit());
    return AuditOutcome::recorded;
  }

 private:
  // Rolls back unless committed, so an early return leaves nothing half done.
  class Transaction {
   public:
    // A Transaction is created only after BEGIN IMMEDIATE succeeded. That write lock is taken up
    // front, so a read followed by a write never has to upgrade a lock.
    explicit Transaction(SqliteStore* store) : m_store(store) {}
    Transaction(Transaction&& other) noexcept : m_store(std::exchange(other.m_store, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
      if (m_store != nullptr) (void)m_store->exec("ROLLBACK");
    }
    Result<void> commit() {
      // The pointer is cleared first so the destructor will not issue a second ROLLBACK after this
      // call.
      SqliteStore* store = std::exchange(m_store, nullptr);
      Result<void> committed = store->exec("COMMIT");
      // A failed COMMIT can leave the transaction open; the next BEGIN must not find it.
      if (!committed) (void)store->exec("ROLLBACK");
      return committed;
    }

   private:
    SqliteStore* m_store;
  };

  Result<Transaction> begin() {
    TRY(exec("BEGIN IMMEDIATE"));
    return Transaction(this);
  }

  // Statements are prepared once and kept for the life of the connection.
  Result<Query> prepare(const char* sql) {
    // The cache is keyed by the SQL text's view. Every caller passes a string literal, so the key
    // stays valid for the connection's life. operator[] inserts nullptr for SQL not seen before.
    sqlite3_stmt*& stmt = m_statements[sql];
    if (stmt == nullptr &&
        sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      // The entry is reset so a later call with the same SQL tries to prepare it again instead of
      // using a failed handle.
      stmt = nullptr;
      return error(sqlite3_errmsg(m_db));
    }
    return Query(m_db, stmt);
  }

  // Serializes every public method. The connection was opened without SQLite's own mutex, and
  // statements are shared among methods.
  std::mutex m_mutex;
  sqlite3* m_db;
  // Only one Query per statement may be live at once, which the mutex and the scoped blocks in
  // each method ensure.
  std::map<std::string_view, sqlite3_stmt*> m_statements;
};

}  // namespace

Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path) {
  // Created private before SQLite sees it; its journal files take the same mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The open only creates the file and sets its mode; an existing file keeps its current mode. The
  // descriptor is closed at once, and SQLite opens the path itself.
  if (fd < 0) return last_os_error();
  ::close(fd);

  sqlite3* db = nullptr;
  const int code =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even on failure. Its message is used when present, and
    // the handle is closed either way, since closing nullptr does nothing.
    Failure failure{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
    sqlite3_close(db);
    return failure;
  }
  auto store = std::make_unique<SqliteStore>(db);
  // Waits up to 5000 ms for another connection's lock, instead of failing BEGIN IMMEDIATE at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  TRY(store->exec("PRAGMA journal_mode = WAL"));
  TRY(store->exec(std::string(schema).c_str()));
  return std::unique_ptr<Store>(std::move(store));
}
