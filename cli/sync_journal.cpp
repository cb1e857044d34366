/*
 * Keeps a journal of incoming and outgoing messages in an SQLite database, so that a restarted
 * program can ask which ones were left half done. The constructor loads the library, opens the
 * file, takes an exclusive lock and checks that the file is a journal; the other methods then run
 * one prepared statement on that connection. An incoming row goes from begin to finish; an
 * outgoing row goes from begin through settle to place, or is forgotten while still being sent.
 * Failures come out as CommandError. A build without SQLite gets stubs whose constructor throws.
 */
#include "cli/sync_journal.hpp"

#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "cli/context.hpp"

#ifdef TARVIK_CLI_WITH_SQLITE
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>

#include "util/shared_library.hpp"
#endif
#endif

namespace tarvik::cli {

// Local time to the second with no zone, such as 2024-03-05T14:07:09. With this fixed width,
// sorting the texts sorts by clock time, which unfinishedIncoming relies on; rows begun within the
// same second compare equal.
std::string journalTime() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of the POSIX
    // one below.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // The text takes 19 characters and its terminator, so 32 bytes leave room.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

#ifndef TARVIK_CLI_WITH_SQLITE

// A build without SQLite: sync is not part of it.
bool journalAvailable(std::string& why) {
    why = "tarvikws sync is not available in this build: it has no SQLite for its journal";
    return false;
}

// Empty, but defined, because the destructor of the class needs a complete type here.
struct SyncJournal::Impl {};

// Throws on every call, so no object exists on which the stubs below could run; they are there to
// satisfy the linker.
SyncJournal::SyncJournal(const std::string& path) : path_(path) {
    std::string why;
    // Called for the text it puts into why; its result is false in this build.
    journalAvailable(why);
    throw CommandError{kInternalError, why, kExitUsage};
}
SyncJournal::~SyncJournal() = default;
std::optional<IncomingEntry> SyncJournal::incoming(const std::string&) { return std::nullopt; }
std::vector<IncomingEntry> SyncJournal::unfinishedIncoming() { return {}; }
void SyncJournal::beginIncoming(const std::string&, const std::string&, const std::string&) {}
void SyncJournal::finishIncoming(const std::string&, const std::string&, const std::string&, const std::string&) {}
int64_t SyncJournal::beginOutgoing(const std::string&, int64_t) { return 0; }
void SyncJournal::settleOutgoing(int64_t, const std::string&, int64_t, const std::string&, const std::string&) {}
void SyncJournal::placeOutgoing(int64_t, const std::string&) {}
void SyncJournal::forgetOutgoing(int64_t) {}
std::vector<OutgoingEntry> SyncJournal::unfinishedOutgoing() { return {}; }
std::optional<OutgoingEntry> SyncJournal::outgoing(int64_t) { return std::nullopt; }

#else

namespace {

// SQLite, loaded when the first journal opens rather than at start-up, so
// that the command's other commands never map it.
struct Sqlite {
    // The types come from the SQLite header, so a pointer cannot drift from the declaration it
    // stands for. A function newly used in this file needs a field here and a line in both
    // versions of loadSqlite.
    decltype(&::sqlite3_open_v2) open_v2 = nullptr;
    decltype(&::sqlite3_close_v2) close_v2 = nullptr;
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
    decltype(&::sqlite3_last_insert_rowid) last_insert_rowid = nullptr;
    decltype(&::sqlite3_free) free = nullptr;
};

#ifdef _WIN32

// Linked in.
const Sqlite* loadSqlite(std::string&) {
    // Filled once on the first call; this version cannot fail and leaves its parameter alone.
    static const Sqlite lib = [] {
        Sqlite l;
        l.open_v2 = &::sqlite3_open_v2;
        l.close_v2 = &::sqlite3_close_v2;
        l.errmsg = &::sqlite3_errmsg;
        l.exec = &::sqlite3_exec;
        l.prepare_v2 = &::sqlite3_prepare_v2;
        l.finalize = &::sqlite3_finalize;
        l.bind_text = &::sqlite3_bind_text;
        l.bind_int64 = &::sqlite3_bind_int64;
        l.step = &::sqlite3_step;
        l.column_text = &::sqlite3_column_text;
        l.column_bytes = &::sqlite3_column_bytes;
        l.column_int64 = &::sqlite3_column_int64;
        l.last_insert_rowid = &::sqlite3_last_insert_rowid;
        l.free = &::sqlite3_free;
        return l;
    }();
    return &lib;
}

#else

constexpr const char* kSqliteLibrary = "libsqlite3.so.0";

// Returns the filled table, or nullptr with the reason in why. The outcome of the first call is
// kept for the life of the process, a failure included, so a later call does not try again.
const Sqlite* loadSqlite(std::string& why) {
    struct Loaded {
        Sqlite lib;
        std::string why;
    };
    static const Loaded loaded = [] {
        Loaded l;
        void* handle = openLibrary("the SQLite library", kSqliteLibrary, l.why);
        // Success is judged further down by why being empty, so this path depends on openLibrary
        // having filled it.
        if (!handle) return l;
        auto resolve = [&](const char* name, auto& slot) {
            // Once a reason is set the remaining lookups are skipped, so the message names the
            // first missing function and not the last.
            if (l.why.empty() && !resolveFunction(handle, name, slot))
                l.why = std::string("the SQLite library ") + kSqliteLibrary + " has no function " + name;
        };
        resolve("sqlite3_open_v2", l.lib.open_v2);
        resolve("sqlite3_close_v2", l.lib.close_v2);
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
        resolve("sqlite3_last_insert_rowid", l.lib.last_insert_rowid);
        resolve("sqlite3_free", l.lib.free);
        // The library stays loaded: SQLite keeps process-wide state.
        return l;
    }();
    if (!loaded.why.empty()) {
        why = loaded.why;
        return nullptr;
    }
    return &loaded.lib;
}

#endif

// Run at every open, so each statement has to be harmless on an existing journal. INSERT OR IGNORE
// leaves a different 'kind' in place, which lets the constructor refuse that file. The defaults
// let the begin methods leave out columns that are filled later. AUTOINCREMENT keeps a deleted seq
// from being handed out again: after row 7 is forgotten, the next is 8.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS meta ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS incoming ("
    "  id TEXT PRIMARY KEY,"
    "  state TEXT NOT NULL,"
    "  inbox TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  file TEXT NOT NULL DEFAULT '',"
    "  reason TEXT NOT NULL DEFAULT '',"
    "  at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS outgoing ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  path TEXT NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  state TEXT NOT NULL,"
    "  number INTEGER NOT NULL DEFAULT 0,"
    "  reply TEXT NOT NULL DEFAULT '',"
    "  reason TEXT NOT NULL DEFAULT '',"
    "  placed TEXT NOT NULL DEFAULT '',"
    "  at TEXT NOT NULL);"
    "INSERT OR IGNORE INTO meta(key, value) VALUES ('kind', 'tarvikws sync journal');";


}  // namespace

// Answers by really loading the library; a journal opened afterwards reuses that result.
bool journalAvailable(std::string& why) { return loadSqlite(why) != nullptr; }

// The open connection and what its error messages need. It has no destructor that closes db: the
// SyncJournal constructor does that on failure and the SyncJournal destructor otherwise.
struct SyncJournal::Impl {
    const Sqlite& lib;
    sqlite3* db = nullptr;
    std::string path;

    // Builds the error without throwing it. The library's text describes the latest call on the
    // connection, so use this before making another one.
    CommandError failure(const std::string& what) const {
        return CommandError{kFileNotFound, "the journal " + path + " " + what + ": " + lib.errmsg(db)};
    }

    void exec(const char* sql) {
        char* message = nullptr;
        if (lib.exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "unknown error";
            // The message was allocated by SQLite and must go back through its own free, after the
            // copy and before the throw.
            lib.free(message);
            throw CommandError{kFileNotFound, "the journal " + path + " cannot be used: " + text};
        }
    }
    // One statement, its parameters bound as texts or integers.
    class Statement {
    public:
        // SQLite keeps its own copy of the SQL, so callers may pass the c_str() of a temporary
        // string. If preparing fails, the destructor does not run, but stmt_ is then null and
        // nothing is left to release.
        Statement(Impl& impl, const char* sql) : impl_(impl) {
            if (impl_.lib.prepare_v2(impl_.db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
                throw impl_.failure("cannot be read");
        }
        ~Statement() { impl_.lib.finalize(stmt_); }
        Statement& text(int index, const std::string& value) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as the
            // result of journalTime() may be bound. An empty string is bound as empty text and not
            // as NULL, which the NOT NULL columns would reject. Parameters count from 1, while
            // result columns count from 0.
            impl_.lib.bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Statement& integer(int index, int64_t value) {
            impl_.lib.bind_int64(stmt_, index, value);
            return *this;
        }
        // Whether a row came; throws on a failure.
        bool step() {
            // A SELECT yields one row per call. An INSERT, UPDATE or DELETE runs to its end in a
            // single call and gives false, which is why the writing methods ignore the result.
            const int rc = impl_.lib.step(stmt_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            throw impl_.failure("cannot be written");
        }
        std::string columnText(int i) {
            // The text is asked for before its length, so that the length counts the bytes of the
            // converted text. NULL becomes an empty string.
            const unsigned char* p = impl_.lib.column_text(stmt_, i);
            return p ? std::string(reinterpret_cast<const char*>(p), impl_.lib.column_bytes(stmt_, i)) : std::string();
        }
        int64_t columnInt(int i) { return impl_.lib.column_int64(stmt_, i); }

    private:
        Impl& impl_;
        sqlite3_stmt* stmt_ = nullptr;
    };
};

// Opens or creates the journal and holds it exclusively until destruction. When this throws, the
// destructor of the class does not run, so each failure after the open call closes the connection
// itself.
SyncJournal::SyncJournal(const std::string& path) : path_(path) {
    std::string why;
    const Sqlite* lib = loadSqlite(why);
    if (!lib) throw CommandError{kFileNotFound, why};
    impl_ = std::make_unique<Impl>(Impl{*lib, nullptr, path});
    // The path is taken as UTF-8; going through char8_t keeps Windows from reading it in the local
    // code page.
    const std::filesystem::path file(std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
    if (file.has_parent_path()) {
        // Errors in making the folders are not reported here; a folder that is still missing makes
        // the open below fail with a message.
        std::error_code ec;
        if (!std::filesystem::exists(file.parent_path(), ec)) {
            // The state folder holds other companies' message names: its
            // owner's alone, as the rescue folder.
            std::filesystem::create_directories(file.parent_path().parent_path(), ec);
#ifdef _WIN32
            std::filesystem::create_directories(file.parent_path(), ec);
#else
            ::mkdir(file.parent_path().c_str(), 0700);
#endif
        }
    }
    if (lib->open_v2(path.c_str(), &impl_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and the reason is read
        // from it. The text is copied first because closing the connection frees it.
        const std::string text = impl_->db ? lib->errmsg(impl_->db) : "out of memory";
        lib->close_v2(impl_->db);
        impl_->db = nullptr;
        throw CommandError{kFileNotFound, "cannot open the journal " + path + ": " + text};
    }
#ifndef _WIN32
    ::chmod(path.c_str(), 0600);
#endif
    try {
        // One gateway at a time: the lock is taken by the first write and held
        // until the journal closes. Every commit is on disk before it returns.
        impl_->exec("PRAGMA locking_mode=EXCLUSIVE");
        impl_->exec("PRAGMA synchronous=FULL");
        // Called directly and not through exec, because the result code is needed to tell a
        // journal held by another process from other failures. With the exclusive locking mode set
        // above, the lock outlives this COMMIT.
        const int rc = lib->exec(impl_->db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            throw CommandError{kFileNotFound, "the journal " + path + " is in use by another tarvikws sync", kExitUsage};
        if (rc != SQLITE_OK) throw impl_->failure("cannot be used");
        impl_->exec("PRAGMA journal_mode=WAL");
        impl_->exec(kSchema);
        Impl::Statement kind(*impl_, "SELECT value FROM meta WHERE key = 'kind'");
        if (!kind.step() || kind.columnText(0) != "tarvikws sync journal")
            throw CommandError{kFileNotFound, "the file " + path + " is not a journal of tarvikws sync", kExitUsage};
    } catch (const CommandError& e) {
        // The statement on meta has already been finalized by leaving the try block. The error is
        // then sorted by its text, since SQLite may notice a lock or a foreign file at an earlier
        // or later statement than the one checked by code.
        lib->close_v2(impl_->db);
        impl_->db = nullptr;
        if (e.description.find("database is locked") != std::string::npos)
            throw CommandError{kFileNotFound, "the journal " + path + " is in use by another tarvikws sync", kExitUsage};
        // A file that is no SQLite database at all says so in the library's words.
        if (e.description.find("file is not a database") != std::string::npos)
            throw CommandError{kFileNotFound, "the file " + path + " is not a journal of tarvikws sync", kExitUsage};
        // Other errors, including the two refusals worded inside the try block, go on unchanged.
        throw;
    }
}

SyncJournal::~SyncJournal() {
    // Closing the connection also releases the exclusive lock, so another process can then open
    // the journal.
    if (impl_ && impl_->db) impl_->lib.close_v2(impl_->db);
}

namespace {

// Expects a statement standing on a row, after step() gave true. The positions must match the
// order in kIncomingColumns.
IncomingEntry readIncoming(SyncJournal::Impl::Statement& s) {
    return IncomingEntry{s.columnText(0), s.columnText(1), s.columnText(2), s.columnText(3), s.columnText(4),
                         s.columnText(5)};
}

OutgoingEntry readOutgoing(SyncJournal::Impl::Statement& s) {
    OutgoingEntry e;
    // The numbers follow kOutgoingColumns; a column added in its middle shifts those after it.
    e.seq = s.columnInt(0);
    e.path = s.columnText(1);
    e.state = s.columnText(2);
    e.number = s.columnInt(3);
    e.reply = s.columnText(4);
    e.reason = s.columnText(5);
    e.placed = s.columnText(6);
    e.at = s.columnText(7);
    return e;
}

// Both texts end in a space so that a WHERE clause can be appended directly.
constexpr const char* kIncomingColumns = "SELECT id, state, inbox, name, file, reason FROM incoming ";
constexpr const char* kOutgoingColumns = "SELECT seq, path, state, number, reply, reason, placed, at FROM outgoing ";

}  // namespace

std::optional<IncomingEntry> SyncJournal::incoming(const std::string& id) {
    Impl::Statement s(*impl_, (std::string(kIncomingColumns) + "WHERE id = ?1").c_str());
    s.text(1, id);
    if (!s.step()) return std::nullopt;
    return readIncoming(s);
}

std::vector<IncomingEntry> SyncJournal::unfinishedIncoming() {
    // The id settles the order of rows begun in the same second.
    Impl::Statement s(*impl_, (std::string(kIncomingColumns) + "WHERE state IN ('fetching', 'rescued') ORDER BY at, id").c_str());
    std::vector<IncomingEntry> entries;
    while (s.step()) entries.push_back(readIncoming(s));
    // The rows are read out completely before returning, so a caller can change the journal while
    // walking the list.
    return entries;
}

// REPLACE drops an earlier row with the same id, so starting again resets file and reason to empty
// and takes a new time.
void SyncJournal::beginIncoming(const std::string& id, const std::string& inbox, const std::string& name) {
    Impl::Statement s(*impl_,
                      "INSERT OR REPLACE INTO incoming(id, state, inbox, name, at) VALUES (?1, 'fetching', ?2, ?3, ?4)");
    s.text(1, id).text(2, inbox).text(3, name).text(4, journalTime()).step();
}

void SyncJournal::finishIncoming(const std::string& id, const std::string& state, const std::string& file,
                                 const std::string& reason) {
    // Keeps inbox, name and the starting time. An id with no row changes nothing and raises no
    // error.
    Impl::Statement s(*impl_, "UPDATE incoming SET state = ?2, file = ?3, reason = ?4 WHERE id = ?1");
    s.text(1, id).text(2, state).text(3, file).text(4, reason).step();
}

// Adds a new row even for a path journalled before, and returns its seq, the key for the later
// outgoing calls.
int64_t SyncJournal::beginOutgoing(const std::string& path, int64_t bytes) {
    Impl::Statement s(*impl_, "INSERT INTO outgoing(path, bytes, state, at) VALUES (?1, ?2, 'sending', ?3)");
    s.text(1, path).integer(2, bytes).text(3, journalTime()).step();
    // The row id of the last insert is seq itself, as seq is the INTEGER PRIMARY KEY.
    return impl_->lib.last_insert_rowid(impl_->db);
}

// Records the outcome but leaves placed empty, so the entry still counts as unfinished until
// placeOutgoing.
void SyncJournal::settleOutgoing(int64_t seq, const std::string& state, int64_t number, const std::string& reply,
                                 const std::string& reason) {
    Impl::Statement s(*impl_, "UPDATE outgoing SET state = ?2, number = ?3, reply = ?4, reason = ?5 WHERE seq = ?1");
    s.integer(1, seq).text(2, state).integer(3, number).text(4, reply).text(5, reason).step();
}

// A text that is not empty takes the entry off the unfinished list; an empty one would keep it
// there.
void SyncJournal::placeOutgoing(int64_t seq, const std::string& placed) {
    Impl::Statement s(*impl_, "UPDATE outgoing SET placed = ?2 WHERE seq = ?1");
    s.integer(1, seq).text(2, placed).step();
}

void SyncJournal::forgetOutgoing(int64_t seq) {
    // The state condition protects a settled entry: once settleOutgoing has stored another state,
    // this deletes nothing.
    Impl::Statement s(*impl_, "DELETE FROM outgoing WHERE seq = ?1 AND state = 'sending'");
    s.integer(1, seq).step();
}

std::vector<OutgoingEntry> SyncJournal::unfinishedOutgoing() {
    // An empty placed covers two cases, which the caller tells apart by state: still 'sending',
    // with no outcome recorded, or settled but not yet placed. Ordering by seq gives the order in
    // which they were begun.
    Impl::Statement s(*impl_, (std::string(kOutgoingColumns) + "WHERE placed = '' ORDER BY seq").c_str());
    std::vector<OutgoingEntry> entries;
    while (s.step()) entries.push_back(readOutgoing(s));
    return entries;
}

// Finds the entry whatever its state, finished ones included; nullopt if seq is unknown or was
// forgotten.
std::optional<OutgoingEntry> SyncJournal::outgoing(int64_t seq) {
    Impl::Statement s(*impl_, (std::string(kOutgoingColumns) + "WHERE seq = ?1").c_str());
    s.integer(1, seq);
    if (!s.step()) return std::nullopt;
    return readOutgoing(s);
}

#endif

}  // namespace tarvik::cli
