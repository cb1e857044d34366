#include "sim/state.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace tarvik::sim {

namespace {

constexpr int kSchemaVersion = 1;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS meta ("
    "  key TEXT PRIMARY KEY,"
    "  value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS messages ("
    "  number INTEGER PRIMARY KEY,"
    "  recipient TEXT NOT NULL,"
    "  sender TEXT NOT NULL,"
    "  type TEXT NOT NULL,"
    "  format TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  received TEXT NOT NULL,"
    "  fetched INTEGER NOT NULL DEFAULT 0);";

}  // namespace

struct StateStore::Impl {
    sqlite3* db = nullptr;
    std::string path;

    ~Impl() {
        if (db) sqlite3_close_v2(db);
    }

    [[noreturn]] void fail(const std::string& what) const {
        if (db && ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_BUSY ||
                   (sqlite3_extended_errcode(db) & 0xff) == SQLITE_LOCKED))
            throw std::runtime_error("state file " + path + ": in use by another simulator");
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        throw std::runtime_error("state file " + path + ": " + what + ": " + why);
    }

    void exec(const char* sql, const char* what) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
    }

    // One prepared statement, finalised however the call ends.
    struct Statement {
        Impl& owner;
        sqlite3_stmt* stmt = nullptr;
        Statement(Impl& o, const char* sql) : owner(o) {
            if (sqlite3_prepare_v2(owner.db, sql, -1, &stmt, nullptr) != SQLITE_OK) owner.fail("cannot prepare");
        }
        ~Statement() { sqlite3_finalize(stmt); }
        Statement& bind(int i, const std::string& v) {
            if (sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
                owner.fail("cannot bind");
            return *this;
        }
        Statement& bind(int i, int64_t v) {
            if (sqlite3_bind_int64(stmt, i, v) != SQLITE_OK) owner.fail("cannot bind");
            return *this;
        }
        bool step() {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            owner.fail("cannot write");
        }
        std::string text(int col) {
            const unsigned char* p = sqlite3_column_text(stmt, col);
            return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
                     : std::string();
        }
        int64_t integer(int col) { return sqlite3_column_int64(stmt, col); }
    };

    // Runs f inside one transaction: committed when f returns, rolled back
    // when it throws.
    template <class F>
    void transaction(F&& f) {
        exec("BEGIN IMMEDIATE", "cannot begin a transaction");
        try {
            f();
            exec("COMMIT", "cannot commit");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
};

StateStore::StateStore(const std::string& path) : impl_(std::make_unique<Impl>()), path_(path) {
    Impl& s = *impl_;
    s.path = path;
    if (sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        s.fail("cannot be opened");
    sqlite3_extended_result_codes(s.db, 1);
    // One simulator per file: the exclusive lock is taken by the first write
    // below and held until the file is closed (or the process ends).
    s.exec("PRAGMA locking_mode = EXCLUSIVE", "cannot be locked");
    {
        Impl::Statement mode(s, "PRAGMA journal_mode = WAL");
        if (!mode.step() || mode.text(0) != "wal") s.fail("cannot use write-ahead logging");
    }
    s.exec("PRAGMA synchronous = FULL", "cannot set synchronous writes");
    int version = 0;
    {
        Impl::Statement v(s, "PRAGMA user_version");
        if (v.step()) version = static_cast<int>(v.integer(0));
    }
    if (version > kSchemaVersion)
        throw std::runtime_error("state file " + path + ": written by a newer simulator (schema " +
                                 std::to_string(version) + ")");
    s.transaction([&] {
        s.exec(kSchema, "cannot create its tables");
        s.exec("PRAGMA user_version = 1", "cannot mark its schema");
    });
}

StateStore::~StateStore() = default;

std::vector<StateStore::Row> StateStore::load() {
    Impl::Statement q(*impl_,
                      "SELECT recipient, number, type, format, sender, body, received, fetched "
                      "FROM messages ORDER BY number");
    std::vector<Row> rows;
    while (q.step()) {
        Row r;
        r.recipient = q.text(0);
        r.number = q.integer(1);
        r.type = q.text(2);
        r.format = q.text(3);
        r.sender = q.text(4);
        r.body = q.text(5);
        r.received = q.text(6);
        r.fetched = q.integer(7) != 0;
        rows.push_back(std::move(r));
    }
    return rows;
}

int64_t StateStore::nextNumber() {
    Impl::Statement q(*impl_, "SELECT value FROM meta WHERE key = 'next-number'");
    return q.step() ? q.integer(0) : 0;
}

void StateStore::addMessage(const Row& r, int64_t next) {
    Impl& s = *impl_;
    s.transaction([&] {
        Impl::Statement add(s,
                            "INSERT INTO messages (number, recipient, sender, type, format, body, received, fetched) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, 0)");
        add.bind(1, r.number).bind(2, r.recipient).bind(3, r.sender).bind(4, r.type).bind(5, r.format);
        add.bind(6, r.body).bind(7, r.received).step();
        Impl::Statement number(s,
                               "INSERT INTO meta (key, value) VALUES ('next-number', ?) "
                               "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        number.bind(1, next).step();
    });
}

void StateStore::markFetched(int64_t n) {
    Impl& s = *impl_;
    s.transaction([&] {
        Impl::Statement mark(s, "UPDATE messages SET fetched = 1 WHERE number = ?");
        mark.bind(1, n).step();
    });
}

void StateStore::clearMessages() {
    Impl& s = *impl_;
    s.transaction([&] {
        Impl::Statement clear(s, "DELETE FROM messages");
        clear.step();
    });
}

}  // namespace tarvik::sim
