/*
 * Keeps a simulator's messages, and the next message number, in an SQLite file so that they
 * outlast the process. The SQLite functions come from a table filled at run time, and the code
 * below reaches them through sqlite(). Opening a store must get through loading the library,
 * locking, journal mode and the schema check before the tables are touched. After that, each
 * change runs in a transaction on the one connection, and each SQLite error the code acts on ends
 * in Impl::fail, which throws with the file's path.
 */
#include "sim/state.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <stdexcept>
#include <type_traits>

namespace tarvik::sim {

namespace {

constexpr int kSchemaVersion = 1;

// SQLite, loaded when a simulator first opens a state file rather than at
// start-up: the simulator is linked into tarvikws, whose other commands
// should not pay for mapping a library only --state uses.
struct Sqlite {
    // The member types are taken from the SQLite header by decltype, which does not evaluate its
    // operand, so naming the functions here creates no link-time reference to the library.
    decltype(&::sqlite3_close_v2) close_v2 = nullptr;
    decltype(&::sqlite3_extended_errcode) extended_errcode = nullptr;
    decltype(&::sqlite3_errmsg) errmsg = nullptr;
    decltype(&::sqlite3_exec) exec = nullptr;
    decltype(&::sqlite3_prepare_v2) prepare_v2 = nullptr;
    decltype(&::sqlite3_finalize) finalize = nullptr;
    decltype(&::sqlite3_bind_text) bind_text = nullptr;
    decltype(&::sqlite3_bind_int64) bind_int64 = nullptr;
    decltype(&::sqlite3_step) step = nullptr;
    decltype(&::sqlite3_column_text) column_text = nullptr;
    decltype(&::sqlite3_column_bytes) column_bytes = nullptr;
    decltype(&::sqlite3_column_int64) column_int64 = nullptr;
    decltype(&::sqlite3_open_v2) open_v2 = nullptr;
    decltype(&::sqlite3_extended_result_codes) extended_result_codes = nullptr;
};

constexpr const char* kSqliteLibrary = "libsqlite3.so.0";

// The table, resolved once by the first thread to ask; null, with why saying
// what failed, when the library cannot be used.
const Sqlite* loadSqlite(std::string& why) {
    struct Loaded {
        Sqlite lib;
        std::string why;
        bool usable = false;
    };
    // Initialising a local static is thread-safe, so concurrent first callers wait for one load. A
    // failure is kept as well: later calls get the same text and the load is not tried again.
    static const Loaded loaded = [] {
        Loaded l;
        // Clears any earlier error, so that the text read after a failed dlopen belongs to that
        // call.
        dlerror();
        void* handle = dlopen(kSqliteLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            l.why = std::string("the SQLite library ") + kSqliteLibrary + " cannot be loaded" +
                    (error ? std::string(": ") + error : std::string());
            return l;
        }
        // After the first missing function the remaining calls do nothing, so the text names the
        // first one that failed.
        auto resolve = [&](const char* name, auto& slot) {
            if (!l.why.empty()) return;
            void* symbol = dlsym(handle, name);
            if (!symbol) l.why = std::string("the SQLite library ") + kSqliteLibrary + " has no function " + name;
            else slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
        };
        resolve("sqlite3_close_v2", l.lib.close_v2);
        resolve("sqlite3_extended_errcode", l.lib.extended_errcode);
        resolve("sqlite3_errmsg", l.lib.errmsg);
        resolve("sqlite3_exec", l.lib.exec);
        resolve("sqlite3_prepare_v2", l.lib.prepare_v2);
        resolve("sqlite3_finalize", l.lib.finalize);
        resolve("sqlite3_bind_text", l.lib.bind_text);
        resolve("sqlite3_bind_int64", l.lib.bind_int64);
        resolve("sqlite3_step", l.lib.step);
        resolve("sqlite3_column_text", l.lib.column_text);
        resolve("sqlite3_column_bytes", l.lib.column_bytes);
        resolve("sqlite3_column_int64", l.lib.column_int64);
        resolve("sqlite3_open_v2", l.lib.open_v2);
        resolve("sqlite3_extended_result_codes", l.lib.extended_result_codes);
        l.usable = l.why.empty();
        // The pointers resolved so far dangle after this, but usable is false and the table is
        // then never handed out.
        if (!l.usable) dlclose(handle);
        return l;  // the library stays loaded: SQLite keeps process-wide state
    }();
    if (!loaded.usable) {
        why = loaded.why;
        return nullptr;
    }
    return &loaded.lib;
}

// Only called once a state file is open, so once the library has loaded.
const Sqlite& sqlite() {
    std::string why;
    const Sqlite* lib = loadSqlite(why);
    if (!lib) throw std::runtime_error(why);
    return *lib;
}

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

    // Also runs when the StateStore constructor throws, since impl_ is already built by then. The
    // test on db matters: if the library failed to load, sqlite() would throw from a destructor. A
    // handle left by a failed open still has to be closed.
    ~Impl() {
        if (db) sqlite().close_v2(db);
    }

    [[noreturn]] void fail(const std::string& what) const {
        // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
        // 517 & 0xff gives 5, SQLITE_BUSY.
        if (db && ((sqlite().extended_errcode(db) & 0xff) == SQLITE_BUSY ||
                   (sqlite().extended_errcode(db) & 0xff) == SQLITE_LOCKED))
            throw std::runtime_error("state file " + path + ": in use by another simulator");
        // SQLite leaves the handle null when it cannot allocate one, hence the fixed text.
        std::string why = db ? sqlite().errmsg(db) : "out of memory";
        throw std::runtime_error("state file " + path + ": " + what + ": " + why);
    }

    void exec(const char* sql, const char* what) {
        if (sqlite().exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
    }

    // One prepared statement, finalised however the call ends.
    struct Statement {
        Impl& owner;
        sqlite3_stmt* stmt = nullptr;
        Statement(Impl& o, const char* sql) : owner(o) {
            // If this throws, the destructor does not run, but nothing leaks: SQLite sets stmt to
            // null when preparing fails.
            if (sqlite().prepare_v2(owner.db, sql, -1, &stmt, nullptr) != SQLITE_OK) owner.fail("cannot prepare");
        }
        ~Statement() { sqlite().finalize(stmt); }
        // Parameters count from 1, whereas the columns read below count from 0. SQLITE_TRANSIENT
        // makes SQLite copy the text, so v need not outlive the call.
        Statement& bind(int i, const std::string& v) {
            if (sqlite().bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
                owner.fail("cannot bind");
            return *this;
        }
        Statement& bind(int i, int64_t v) {
            if (sqlite().bind_int64(stmt, i, v) != SQLITE_OK) owner.fail("cannot bind");
            return *this;
        }
        // True means a row is ready to read, false that the statement has finished. A write takes
        // effect here, so binding alone changes nothing.
        bool step() {
            int rc = sqlite().step(stmt);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            owner.fail("cannot write");
        }
        std::string text(int col) {
            // The text is fetched before its length because column_text may convert the value, and
            // column_bytes then gives the size of the converted form. SQL NULL becomes an empty
            // string.
            const unsigned char* p = sqlite().column_text(stmt, col);
            return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite().column_bytes(stmt, col)))
                     : std::string();
        }
        int64_t integer(int col) { return sqlite().column_int64(stmt, col); }
    };

    // Runs f inside one transaction: committed when f returns, rolled back
    // when it throws.
    template <class F>
    void transaction(F&& f) {
        // IMMEDIATE takes the write lock at once, so a conflict shows before f has done anything.
        // Transactions do not nest: a BEGIN inside another one fails.
        exec("BEGIN IMMEDIATE", "cannot begin a transaction");
        try {
            f();
            exec("COMMIT", "cannot commit");
        } catch (...) {
            // Calls SQLite directly instead of the throwing exec above, because SQLite may already
            // have rolled back by itself; a failing ROLLBACK must not replace the original
            // exception.
            sqlite().exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
};

StateStore::StateStore(const std::string& path) : impl_(std::make_unique<Impl>()), path_(path) {
    Impl& s = *impl_;
    s.path = path;
    std::string why;
    if (!loadSqlite(why)) throw std::runtime_error("state file " + path + ": " + why);
    // FULLMUTEX serialises single SQLite calls, not whole transactions. Nothing here locks around
    // a transaction, so callers must not run two at once on the same store.
    if (sqlite().open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        s.fail("cannot be opened");
    sqlite().extended_result_codes(s.db, 1);
    // One simulator per file: the exclusive lock is taken by the first write
    // below and held until the file is closed (or the process ends).
    s.exec("PRAGMA locking_mode = EXCLUSIVE", "cannot be locked");
    {
        Impl::Statement mode(s, "PRAGMA journal_mode = WAL");
        if (!mode.step() || mode.text(0) != "wal") s.fail("cannot use write-ahead logging");
    }
    // In write-ahead mode, FULL syncs the log at every commit, so a committed message survives a
    // power failure.
    s.exec("PRAGMA synchronous = FULL", "cannot set synchronous writes");
    int version = 0;
    {
        // A new database reports 0, which passes the check below. The block finalises the
        // statement before the transaction starts.
        Impl::Statement v(s, "PRAGMA user_version");
        if (v.step()) version = static_cast<int>(v.integer(0));
    }
    if (version > kSchemaVersion)
        throw std::runtime_error("state file " + path + ": written by a newer simulator (schema " +
                                 std::to_string(version) + ")");
    // Runs on every open; existing tables are left as they are. Tables and version mark are
    // committed together, so an interrupted first open leaves neither.
    s.transaction([&] {
        s.exec(kSchema, "cannot create its tables");
        s.exec("PRAGMA user_version = 1", "cannot mark its schema");
    });
}

// Defined here because destroying impl_ needs the complete Impl.
StateStore::~StateStore() = default;

// Returns fetched and unfetched messages alike, in ascending number across all recipients. Columns
// are read by position, so the SELECT list and the indices below must change together.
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

// Returns 0 when no number has been stored yet, that is, before the first addMessage on a new
// file.
int64_t StateStore::nextNumber() {
    Impl::Statement q(*impl_, "SELECT value FROM meta WHERE key = 'next-number'");
    return q.step() ? q.integer(0) : 0;
}

// The message and the counter are stored together or not at all. With number 7 and next 8, a
// restart finds both message 7 and 8 as the next number. A number already in the table violates
// the primary key, so the call throws and the counter stays as it was. The row starts as unfetched
// whatever r.fetched says.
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

// Marking a message twice, or a number that is not in the table, changes nothing further and is no
// error.
void StateStore::markFetched(int64_t n) {
    Impl& s = *impl_;
    s.transaction([&] {
        Impl::Statement mark(s, "UPDATE messages SET fetched = 1 WHERE number = ?");
        mark.bind(1, n).step();
    });
}

// The counter in meta is kept, so numbering goes on after a clear: if 8 was next, it still is.
void StateStore::clearMessages() {
    Impl& s = *impl_;
    s.transaction([&] {
        Impl::Statement clear(s, "DELETE FROM messages");
        clear.step();
    });
}

}  // namespace tarvik::sim
