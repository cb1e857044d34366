#include "sim/state.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "util/shared_library.hpp"

namespace tarvik::sim {

namespace {

constexpr int kSchemaVersion = 1;

// SQLite, loaded when a simulator first opens a state file rather than at
// start-up: the simulator is linked into tarvikws, whose other commands
// should not pay for mapping a library only --state uses.
struct Sqlite {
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
    decltype(&::sqlite3_backup_init) backup_init = nullptr;
    decltype(&::sqlite3_backup_step) backup_step = nullptr;
    decltype(&::sqlite3_backup_finish) backup_finish = nullptr;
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
    static const Loaded loaded = [] {
        Loaded l;
        void* handle = openLibrary("the SQLite library", kSqliteLibrary, l.why);
        if (!handle) return l;
        auto resolve = [&](const char* name, auto& slot) {
            if (l.why.empty() && !resolveFunction(handle, name, slot))
                l.why = std::string("the SQLite library ") + kSqliteLibrary + " has no function " + name;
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
        resolve("sqlite3_backup_init", l.lib.backup_init);
        resolve("sqlite3_backup_step", l.lib.backup_step);
        resolve("sqlite3_backup_finish", l.lib.backup_finish);
        l.usable = l.why.empty();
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


// Which file a path names: its device and inode, or none.
struct Identity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;

    static Identity of(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return {};
        return {true, st.st_dev, st.st_ino};
    }
};

}  // namespace

struct StateStore::Impl {
    sqlite3* db = nullptr;
    std::string path;
    std::function<void(const std::string&)> warning;
    Identity file, log;  // the file and its write-ahead log, as opened
    std::string refused;  // once the file was replaced: why no change is taken

    ~Impl() { close(); }

    void close() {
        if (db) sqlite().close_v2(db);
        db = nullptr;
    }

    void warn(const std::string& text) const {
        if (warning) warning(text);
        else std::cerr << text << std::endl;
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

    // Opens the file at the path (creating it), takes it for this process,
    // and notes which file it is.
    void open() {
        if (sqlite().open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr) != SQLITE_OK)
            fail("cannot be opened");
        sqlite().extended_result_codes(db, 1);
        // One simulator per file: the exclusive lock is taken by the first
        // write below and held until the file is closed (or the process ends).
        exec("PRAGMA locking_mode = EXCLUSIVE", "cannot be locked");
        {
            Statement mode(*this, "PRAGMA journal_mode = WAL");
            if (!mode.step() || mode.text(0) != "wal") fail("cannot use write-ahead logging");
        }
        exec("PRAGMA synchronous = FULL", "cannot set synchronous writes");
        int version = 0;
        {
            Statement v(*this, "PRAGMA user_version");
            if (v.step()) version = static_cast<int>(v.integer(0));
        }
        if (version > kSchemaVersion)
            throw std::runtime_error("state file " + path + ": written by a newer simulator (schema " +
                                     std::to_string(version) + ")");
        exec("BEGIN IMMEDIATE", "cannot begin a transaction");
        try {
            exec(kSchema, "cannot create its tables");
            exec("PRAGMA user_version = 1", "cannot mark its schema");
            exec("COMMIT", "cannot commit");
        } catch (...) {
            sqlite().exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        file = Identity::of(path);
        log = Identity::of(path + "-wal");
        if (!file.present) throw std::runtime_error("state file " + path + ": removed as it was opened");
    }

    // Writes everything the open file holds into a new file at target.
    void copyTo(const std::string& target) {
        sqlite3* out = nullptr;
        int rc = sqlite().open_v2(target.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        std::string why;
        if (rc == SQLITE_OK) {
            if (sqlite3_backup* b = sqlite().backup_init(out, "main", db, "main")) {
                rc = sqlite().backup_step(b, -1);
                if (rc == SQLITE_DONE) rc = SQLITE_OK;
                if (sqlite().backup_finish(b) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_ERROR;
            } else {
                rc = SQLITE_ERROR;
            }
        }
        if (rc != SQLITE_OK) why = out ? sqlite().errmsg(out) : "out of memory";
        if (out) sqlite().close_v2(out);
        if (rc != SQLITE_OK) {
            std::remove(target.c_str());
            throw std::runtime_error("cannot write " + target + ": " + why);
        }
    }

    int64_t messageCount() {
        Statement q(*this, "SELECT count(*) FROM messages");
        return q.step() ? q.integer(0) : 0;
    }

    // A name beside the file that nothing has yet.
    std::string freshName(const char* what) const {
        std::string base = path + "." + what + "-" + std::to_string(::getpid());
        std::string name = base;
        for (int i = 2; Identity::of(name).present || Identity::of(name + "-journal").present; ++i)
            name = base + "-" + std::to_string(i);
        return name;
    }

    // Opens the file again after it was closed here; when it cannot be, no
    // change is taken any more.
    void reopen(const std::string& what) {
        try {
            open();
        } catch (const std::exception& e) {
            close();
            refuse("state file " + path + ": " + what + ", but cannot be opened again (" + e.what() +
                   "); no change is taken until the simulator restarts");
        }
    }

    [[noreturn]] void refuse(const std::string& why) {
        refused = why;
        warn(refused);
        throw std::runtime_error(refused);
    }

    // Makes sure the file at the path is the one open, so that a committed
    // change is one the next run finds.
    void keepInPlace() {
        if (!refused.empty()) throw std::runtime_error(refused);
        const Identity now = Identity::of(path);
        const int statError = now.present ? 0 : errno;
        if (now == file && Identity::of(path + "-wal") == log) return;
        if (now == file) {
            // Only the write-ahead log went: closing the file moves what the
            // log held into it.
            close();
            reopen("its write-ahead log was removed while the simulator ran");
            warn("state file " + path + ": its write-ahead log was removed while the simulator ran; "
                 "everything it held is in the state file again");
            return;
        }
        if (now.present || statError != ENOENT) {
            std::string held = freshName("held");
            std::string kept;
            try {
                copyTo(held);
                kept = "what the simulator held is in " + held;
            } catch (const std::exception& e) {
                kept = "what the simulator held could not be kept (" + std::string(e.what()) + ")";
            }
            refuse("state file " + path + " was replaced while the simulator ran: the new file is left as it is, " +
                   kept + ", and no change is taken until the simulator restarts");
        }
        // Removed: the open file is the only copy of everything acknowledged.
        // It is copied beside the path, closed (which also removes its log)
        // and the copy put at the path, unless a file appeared there since.
        const int64_t messages = messageCount();
        const std::string part = freshName("part");
        try {
            copyTo(part);
        } catch (const std::exception& e) {
            refuse("state file " + path + " was removed while the simulator ran and cannot be made again (" +
                   e.what() + "); no change is taken until the simulator restarts");
        }
        close();
        if (::link(part.c_str(), path.c_str()) != 0) {
            const int e = errno;
            std::string held = freshName("held");
            std::string kept = ::rename(part.c_str(), held.c_str()) == 0 ? held : part;
            refuse("state file " + path + (e == EEXIST ? " was replaced" : " was removed") +
                   " while the simulator ran and cannot be made again (" + std::strerror(e) +
                   "): what the simulator held is in " + kept + ", and no change is taken until it restarts");
        }
        ::unlink(part.c_str());
        // The new name lasts only once its folder is written out.
        std::string folder = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
        if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        reopen("it was removed while the simulator ran and made again");
        warn("state file " + path + " was removed while the simulator ran; made again with everything it held (" +
             std::to_string(messages) + " messages and the next message number)");
    }

    // Runs f inside one transaction on the file at the path: committed when
    // f returns, rolled back when it throws.
    template <class F>
    void transaction(F&& f) {
        keepInPlace();
        exec("BEGIN IMMEDIATE", "cannot begin a transaction");
        try {
            f();
            exec("COMMIT", "cannot commit");
        } catch (...) {
            sqlite().exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        keepInPlace();
    }
};

StateStore::StateStore(const std::string& path, std::function<void(const std::string&)> warning)
    : impl_(std::make_unique<Impl>()), path_(path) {
    Impl& s = *impl_;
    s.path = path;
    s.warning = std::move(warning);
    std::string why;
    if (!loadSqlite(why)) throw std::runtime_error("state file " + path + ": " + why);
    s.open();
}

StateStore::~StateStore() {
    // A file removed since the last change is made again before it closes.
    if (impl_->db && impl_->refused.empty()) {
        try {
            impl_->keepInPlace();
        } catch (const std::exception&) {
            // refused: the warning said why
        }
    }
}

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

void StateStore::removeMessage(int64_t n) {
    Impl& s = *impl_;
    s.transaction([&] {
        Impl::Statement remove(s, "DELETE FROM messages WHERE number = ?");
        remove.bind(1, n).step();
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
