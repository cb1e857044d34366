/*
 * Answers the platform's named operations from memory, each reply being "00|" and a payload or
 * else a status constant. call() checks the name and argument count, takes the mutex and
 * dispatches; Authenticate opens a session tied to one user and one esnif, and the other
 * operations must present its token with that same esnif. Messages wait in one queue per company
 * in ascending number, an order the lookups rely on. With a state path set, a change to the
 * messages goes to the store first and to memory after, so a store that throws leaves memory
 * unchanged.
 */
#include "sim/platform.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tarvik::sim {

namespace {

// The order of the parts is the order of the arguments: call() compares only their count, and the
// methods then read them by position. Apart from Authenticate, each entry must begin with token
// and esnif, because call() passes a[0] and a[1] to checkSession().
const std::vector<Operation> kOperations = {
    {"Authenticate", {"user", "pass", "esnif"}},
    {"SendMessage",
     {"token", "esnif", "typeMessage", "esnifSender", "esnifRecipient", "format", "message",
      "reserved"}},
    {"GetPendingMessages", {"token", "esnif", "fromText"}},
    {"GetMessage", {"token", "esnif", "trkId"}},
    {"GetEntregueseAdmitase",
     {"token", "esnif", "tipoDoc", "nifConsignatario", "numEntregueseAdmitase", "refMatricula"}},
    {"GetImportManifest", {"token", "esnif", "portOfCall"}},
    {"GetEscala", {"token", "esnif", "portOfCall"}},
    {"GenericWS", {"token", "esnif", "function", "params", "fields", "records"}},
};

std::string ok(std::string_view payload) {
    std::string r = "00|";
    r.append(payload);
    return r;
}

// Turns 24 random bytes into 48 hex digits, high half first, so the byte 0x3f becomes "3f".
std::string randomToken() {
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what it has got.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for tokens");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Collects the differences of all positions instead of stopping at the first, so the time taken
// does not tell how many leading characters match. Different lengths do return at once.
bool sameInConstantTime(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

const std::vector<Operation>& operations() { return kOperations; }

// Names match exactly, case included. The pointer leads into a constant table and stays valid
// while the program runs; an unknown name gives null.
const Operation* findOperation(std::string_view name) {
    for (const auto& op : kOperations)
        if (op.name == name) return &op;
    return nullptr;
}

// Local time as 14 digits of fixed width, for example "20240305070809" for 5 March 2024, 07:08:09.
// The width and the year-first order let pendingMessages() compare dates as plain text.
std::string dateText(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool isDateText(std::string_view text) {
    if (text.size() != 14 || !isDigits(text)) return false;
    auto field = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    int y = field(0, 4), mo = field(4, 2), d = field(6, 2);
    int h = field(8, 2), mi = field(10, 2), s = field(12, 2);
    // The month is checked here before it indexes the table of days below. A leap second (60) is
    // refused, and so is a year below 100.
    if (y < 100 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not, so "20000229000000" passes and "19000229000000" fails
    // with a maxDay of 28.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    int maxDay = days[mo - 1] + (mo == 2 && leap ? 1 : 0);
    return d <= maxDay;
}

// Checks the form without decoding. "QQ==" passes, "QQ=A" fails for data after the padding, and
// "A===" fails for three pads. Line breaks count as foreign characters; an empty text passes.
bool isBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t pads = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/';
        if (c == '=') {
            ++pads;
        } else if (!alpha || pads > 0) {
            return false;  // a foreign character, or data after the padding
        }
    }
    return pads <= 2;
}

// nextNumber_ reads the member config_, since the parameter has been moved from by then. Members
// are initialised in the order of their declaration, so config_ must stay declared before
// nextNumber_.
Platform::Platform(Config config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)), nextNumber_(config_.firstMessageNumber) {
    // Creates an empty queue for each company; sendMessage() knows a recipient by the presence of
    // its queue.
    for (const auto& c : config_.companies) queues_[c.esnif];
    if (config_.statePath.empty()) return;
    store_ = std::make_unique<StateStore>(config_.statePath, config_.warning);
    // Numbers go on from the highest ever given, whatever the config's first
    // number says; messages for companies the config no longer has stay in
    // the file, out of sight.
    nextNumber_ = std::max(nextNumber_, store_->nextNumber());
    for (auto& row : store_->load()) {
        // Done before the row can be skipped, so numbers held by unlisted companies are not given
        // again. With a counter at 1200 and a row numbered 1250, the next number is 1251.
        nextNumber_ = std::max(nextNumber_, row.number + 1);
        auto q = queues_.find(row.recipient);
        if (q == queues_.end()) continue;
        StoredMessage m;
        m.number = row.number;
        m.type = std::move(row.type);
        m.format = std::move(row.format);
        m.sender = std::move(row.sender);
        m.body = std::move(row.body);
        m.received = std::move(row.received);
        m.fetched = row.fetched;
        // Rows are appended as they come, so load() must yield them by ascending number for the
        // binary searches below to work.
        q->second.push_back(std::move(m));
    }
}

Platform::~Platform() = default;

// An empty clock means the system time. The HORA function gets here after call() has released the
// mutex, so a supplied clock must bear concurrent calls.
std::time_t Platform::now() const { return clock_ ? clock_() : std::time(nullptr); }

// A wrong name or argument count throws, while a refusal by the platform comes back as a status
// text. user, when given, receives the session's user; Authenticate leaves it untouched.
std::string Platform::call(std::string_view operation, const std::vector<std::string>& a, std::string* user) {
    const Operation* op = findOperation(operation);
    if (!op) throw std::invalid_argument("unknown operation " + std::string(operation));
    if (a.size() != op->parts.size())
        throw std::invalid_argument(op->name + " takes " + std::to_string(op->parts.size()) +
                                    " arguments, not " + std::to_string(a.size()));
    // The session and message methods called from here take no lock themselves and rely on this
    // one. It is a unique_lock because it is released early further down.
    std::unique_lock lock(mutex_);
    if (op->name == "Authenticate") return authenticate(a[0], a[1], a[2]);

    if (std::string fail = checkSession(a[0], a[1], user); !fail.empty()) return fail;
    const std::string& esnif = a[1];
    if (op->name == "SendMessage") return sendMessage(a);
    if (op->name == "GetPendingMessages") return pendingMessages(esnif, a[2]);
    if (op->name == "GetMessage") return getMessage(esnif, a[2]);
    // The rest read the config, which never changes: without the lock.
    lock.unlock();
    if (op->name == "GetEntregueseAdmitase") return entregueseAdmitase(a);
    if (op->name == "GetImportManifest" || op->name == "GetEscala") {
        const auto& table = op->name == "GetEscala" ? config_.portCalls : config_.importManifests;
        auto it = table.find(a[2]);
        return it == table.end() ? status::kUnknownPortCall : ok(it->second);
    }
    return genericWS(a);
}

std::string Platform::authenticate(const std::string& user, const std::string& pass,
                                   const std::string& esnif) {
    auto u = std::find_if(config_.users.begin(), config_.users.end(),
                          [&](const User& x) { return x.name == user; });
    // The digest is computed for unknown users too: the answer takes as long.
    std::string digest = sha256Hex(pass);
    if (u == config_.users.end() || !sameInConstantTime(digest, u->passwordSha256))
        return status::kBadLogin;
    // Checked after the password, so only a caller with the right login learns that the company is
    // not allowed.
    if (std::find(u->esnifs.begin(), u->esnifs.end(), esnif) == u->esnifs.end())
        return status::kNotAllowed;

    std::time_t t = now();
    // Each successful login sweeps out expired sessions of all users; otherwise a token that is
    // never presented again would stay in memory.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (it->second.expires != 0 && it->second.expires <= t)
            it = endSession(it);
        else
            ++it;
    }
    // Bounded per user: one user's logins, however many, end only that
    // user's oldest sessions.
    auto& own = userSessions_[user];
    // A limit of 0 counts as 1. Tokens are appended, so the front is the oldest: with a limit of 3
    // and three sessions, one ends and the new one makes three again. The find must succeed, which
    // holds because sessions_ and the user's list change together.
    while (own.size() >= std::max<std::size_t>(config_.maxSessionsPerUser, 1))
        endSession(sessions_.find(own.front()));
    std::string token = randomToken();
    // An expiry of 0 means the session does not expire. Otherwise a login at 1000 with a lifetime
    // of 600 is refused from 1600 on.
    Session s{user, esnif, config_.tokenLifetimeSeconds > 0 ? t + config_.tokenLifetimeSeconds : 0};
    sessions_[token] = s;
    own.push_back(token);
    return ok(token);
}

Platform::Sessions::iterator Platform::endSession(Sessions::iterator it) {
    // A user's list stays when it empties: there is one per configured user
    // at most.
    if (auto list = userSessions_.find(it->second.user); list != userSessions_.end()) {
        auto& tokens = list->second;
        if (auto t = std::find(tokens.begin(), tokens.end(), it->first); t != tokens.end()) tokens.erase(t);
    }
    // Comes last, because the user and token read above belong to the erased entry. The returned
    // iterator lets the sweep in authenticate() go on.
    return sessions_.erase(it);
}

// An empty result means the session is accepted. An expired session is ended on the spot and
// answers like an unknown token.
std::string Platform::checkSession(const std::string& token, const std::string& esnif, std::string* user) {
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return status::kBadToken;
    if (it->second.expires != 0 && it->second.expires <= now()) {
        endSession(it);
        return status::kBadToken;
    }
    // Set before the company check, so the caller learns whose token it was even when the esnif
    // does not match.
    if (user) *user = it->second.user;
    if (it->second.esnif != esnif) return status::kTokenCompany;
    return {};
}

std::string Platform::sendMessage(const std::vector<std::string>& a) {
    const std::string &esnif = a[1], &type = a[2], &sender = a[3], &recipient = a[4],
                      &format = a[5], &body = a[6];
    if (sender != esnif) return status::kSenderMismatch;
    auto q = queues_.find(recipient);
    if (q == queues_.end()) return status::kUnknownRecipient;
    // Type and format go into the pending list between "." separators, one
    // entry per ",": none of these may appear in them.
    auto badField = [](const std::string& f) { return f.find_first_of(",.\r\n") != std::string::npos; };
    if (badField(type) || badField(format)) return status::kBadTypeOrFormat;
    if (!isBase64(body)) return status::kNotBase64;
    // Fetched messages stay in the queue and count towards this limit until they are removed or
    // cleared.
    if (q->second.size() >= config_.maxMessagesPerCompany) return status::kQueueFull;
    StoredMessage m;
    m.number = nextNumber_;
    m.type = type;
    m.format = format;
    m.sender = sender;
    m.body = body;
    m.received = dateText(now());
    // Stored before it is acknowledged: a reply with its number means the
    // message survives a crash. A failure to store throws (a SOAP fault) and
    // leaves everything as it was.
    if (store_)
        store_->addMessage({recipient, m.number, m.type, m.format, m.sender, m.body, m.received, false},
                           nextNumber_ + 1);
    ++nextNumber_;
    q->second.push_back(std::move(m));
    // m has been moved from, so the number is read from the stored copy.
    return ok(std::to_string(q->second.back().number));
}

std::string Platform::pendingMessages(const std::string& esnif, const std::string& from) {
    if (!isDateText(from)) return status::kBadDate;
    std::string payload;
    for (const auto& m : queues_[esnif]) {
        // The comparison is by text and includes the given second itself.
        if (m.fetched || m.received < from) continue;
        payload += std::to_string(m.number) + "_1." + m.type + "." + m.format + "." + m.sender;
        payload += ',';
    }
    // The list ends with the current date, and with nothing pending the date is the whole payload.
    // An entry looks like "1001_1.TYPE.FORMAT.SENDER,".
    payload += dateText(now());
    return ok(payload);
}

std::string Platform::getMessage(const std::string& esnif, const std::string& trkId) {
    // A tracking id is the message number followed by "_1".
    if (trkId.size() < 3 || trkId.compare(trkId.size() - 2, 2, "_1") != 0)
        return status::kUnknownMessage;
    std::string digits = trkId.substr(0, trkId.size() - 2);
    // Any 18 digits fit in an int64_t, so stoll cannot overflow.
    if (!isDigits(digits) || digits.size() > 18) return status::kUnknownMessage;
    int64_t number = std::stoll(digits);
    // A queue is in the order of the numbers (each message gets the next
    // one): a backlog's message is found without walking it.
    auto& queue = queues_[esnif];
    const auto m = std::lower_bound(queue.begin(), queue.end(), number,
                                    [](const StoredMessage& stored, int64_t n) { return stored.number < n; });
    // The search stops at the first number not below the wanted one, and removals leave gaps: in
    // 5, 7, 9 a search for 6 lands on 7 and must be refused.
    if (m == queue.end() || m->number != number) return status::kUnknownMessage;
    // Only the first fetch is written to the store; later ones return the same body again.
    if (!m->fetched && store_) store_->markFetched(number);
    m->fetched = true;
    return ok(m->body);
}

std::string Platform::entregueseAdmitase(const std::vector<std::string>& a) const {
    const std::string &tipo = a[2], &nif = a[3], &number = a[4], &ref = a[5];
    for (const auto& d : config_.deliveryOrders) {
        // An empty reference matches any order, and the first match in config order wins.
        if (d.tipoDoc == tipo && d.nif == nif && d.number == number &&
            (ref.empty() || ref == d.reference))
            return ok(d.text);
    }
    return status::kNoDocument;
}

std::string Platform::genericWS(const std::vector<std::string>& a) const {
    const std::string &function = a[2], &params = a[3];
    // Texts from the config come first, so an entry named ECHO, HORA or LISTAESCALAS replaces the
    // built-in function.
    if (auto it = config_.genericTexts.find(function); it != config_.genericTexts.end())
        return ok(it->second);
    if (function == "ECHO") return ok(params);
    if (function == "HORA") return ok(dateText(now()));
    if (function == "LISTAESCALAS") {
        std::string list;
        for (const auto& [code, text] : config_.portCalls) {
            if (!list.empty()) list += '\n';
            list += code;
            list += ';';
            // Only the first line of the text is listed; without a line break, find gives npos and
            // substr takes it whole.
            list += text.substr(0, text.find('\n'));
        }
        return ok(list);
    }
    return status::kUnknownFunction;
}

void Platform::clearMessages() {
    std::lock_guard lock(mutex_);
    if (store_) store_->clearMessages();
    // The queues are emptied but kept, so the companies remain valid recipients. nextNumber_ is
    // not reset, so numbering goes on.
    for (auto& [esnif, q] : queues_) q.clear();
}

// Returns a copy made under the lock, which the caller can read while the live queue changes.
std::vector<StoredMessage> Platform::queue(const std::string& esnif) const {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(esnif);
    return it == queues_.end() ? std::vector<StoredMessage>{} : it->second;
}

Platform::QueueCounts Platform::counts(const std::string& esnif) const {
    std::lock_guard lock(mutex_);
    QueueCounts c;
    // The conditional selects the counter itself, not its value, so the increment lands in c.
    if (auto it = queues_.find(esnif); it != queues_.end())
        for (const auto& m : it->second) (m.fetched ? c.fetched : c.pending)++;
    return c;
}

// total receives the number of all matches, not just those on the page. match runs while the mutex
// is held, so a slow one delays the operations that need it.
std::vector<StoredMessage> Platform::queuePage(const std::string& esnif,
                                               const std::function<bool(const StoredMessage&)>& match,
                                               std::size_t offset, std::size_t limit, std::size_t& total) const {
    std::lock_guard lock(mutex_);
    std::vector<StoredMessage> page;
    total = 0;
    auto it = queues_.find(esnif);
    if (it == queues_.end()) return page;
    const auto& queue = it->second;
    // Without a filter the total is the queue's size and the page can start straight at the
    // offset.
    if (!match) {
        total = queue.size();
        for (std::size_t i = offset; i < queue.size() && page.size() < limit; ++i) page.push_back(queue[i]);
        return page;
    }
    for (const auto& m : queue) {
        if (!match(m)) continue;
        // total++ must stand first so that it counts every match. With offset 2, limit 2 and five
        // matches, the third and fourth are copied and total ends at 5.
        if (total++ >= offset && page.size() < limit) page.push_back(m);
    }
    return page;
}

bool Platform::removeMessage(const std::string& esnif, int64_t number) {
    std::lock_guard lock(mutex_);
    auto it = queues_.find(esnif);
    if (it == queues_.end()) return false;
    auto& queue = it->second;
    const auto m = std::lower_bound(queue.begin(), queue.end(), number,
                                    [](const StoredMessage& stored, int64_t n) { return stored.number < n; });
    if (m == queue.end() || m->number != number) return false;
    // The store goes first: if it throws, the message is still in the queue.
    if (store_) store_->removeMessage(number);
    queue.erase(m);
    return true;
}

// A plain lookup that ends no session; a token without one gives an empty string.
std::string Platform::userOfToken(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    return it == sessions_.end() ? std::string() : it->second.user;
}

}  // namespace tarvik::sim
