// tarvikws::Client: each member converts its arguments (UTF-8 to the engine's
// UTF-16, bytes to the characters of the code page, durations to seconds),
// calls the one member of the engine that does the work, and converts the
// result back. An automation error leaves as a tarvikws::Error with the same
// number, source and description.
#include "tarvikws/client.hpp"

#include <utility>

#include "client/tarvik_ws.hpp"
#include "soap/client.hpp"
#include "soap/xml_text.hpp"
#include "util/ansi.hpp"
#include "util/automation.hpp"
#include "util/basico.hpp"
#include "util/oadate.hpp"
#include "util/utf8.hpp"
#include "util/value.hpp"

namespace tarvikws {

namespace detail {
Error toError(const tarvik::AutomationError& e);
}  // namespace detail

namespace {

using tarvik::AutomationError;
using tarvik::BStr;
using tarvik::BStrView;

// Runs f, turning the engine's errors into ours.
template <typename F>
auto guarded(F&& f) {
    try {
        return f();
    } catch (const AutomationError& e) {
        throw detail::toError(e);
    }
}

// A text argument in the engine's form. Text that is not UTF-8 is refused
// rather than sent altered (a password with a Latin-1 byte, say); the error
// names the argument, never its value.
BStr text(std::string_view utf8, const char* what) {
    if (!tarvik::utf8::isValid(utf8))
        throw detail::toError(AutomationError(tarvik::errnum::kInvalidArgument,
                                              tarvik::fromUtf8(std::string(what) + " is not UTF-8")));
    return tarvik::fromUtf8(utf8);
}

std::string utf8(BStrView s) { return tarvik::toUtf8(s); }

// Bytes as the engine carries them: one character of the code page each.
BStr bodyText(const unsigned char* bytes, size_t n) {
    const tarvik::AnsiCodePage& cp = tarvik::ansiCodePage();
    BStr out(n, u'\0');
    cp.toChars(bytes, n, out.data());
    return out;
}

std::string bodyBytes(BStrView body) {
    const tarvik::AnsiCodePage& cp = tarvik::ansiCodePage();
    std::string out(body.size(), '\0');
    cp.toBytes(body.data(), body.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

int16_t seconds16(std::chrono::seconds s) { return tarvik::narrow16(s.count()); }

double dateValue(DateTime when) {
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss time(when - day);
    if (!ymd.ok() || int(ymd.year()) < 100 || int(ymd.year()) > 9999) tarvik::throwError(tarvik::errnum::kTypeMismatch);
    tarvik::DateParts parts;
    parts.year = int(ymd.year());
    parts.month = static_cast<int>(unsigned(ymd.month()));
    parts.day = static_cast<int>(unsigned(ymd.day()));
    parts.hour = static_cast<int>(time.hours().count());
    parts.minute = static_cast<int>(time.minutes().count());
    parts.second = static_cast<int>(time.seconds().count());
    return tarvik::fromDateParts(parts);
}

DateTime dateTime(double value) {
    const tarvik::DateParts p = tarvik::toDateParts(value);
    const std::chrono::local_days day{std::chrono::year(p.year) / p.month / p.day};
    return day + std::chrono::hours(p.hour) + std::chrono::minutes(p.minute) + std::chrono::seconds(p.second);
}

// The pieces of an entry between its "." characters.
PendingMessage pendingMessage(std::string entry) {
    PendingMessage m;
    std::string* fields[] = {&m.trackingId, &m.type, &m.format, &m.sender};
    size_t start = 0;
    for (size_t k = 0; k < 4 && start <= entry.size(); ++k) {
        const size_t dot = entry.find('.', start);
        if (dot == std::string::npos) {
            // The last piece runs to the end; an entry without any "." has
            // no tracking id (the text before a ".") and no other piece.
            if (k > 0) *fields[k] = entry.substr(start);
            break;
        }
        *fields[k] = entry.substr(start, dot - start);
        start = dot + 1;
    }
    m.entry = std::move(entry);
    return m;
}

}  // namespace

struct Client::Engine {
    tarvik::TarvikWS ws{tarvik::soap::clientFactory()};
    // The caller's trace, and what the SOAP client masks in it and in the
    // errors it raises: the login's password and the token it gave.
    TraceSink sink;
    std::vector<std::string> secrets;
    // During a login its events wait for the token, so that its reply shows
    // the token masked too.
    bool holding = false;
    std::vector<std::pair<TraceKind, std::string>> held;

    void applyTrace() {
        tarvik::TraceSink forward;
        if (sink)
            forward = [this](tarvik::TraceKind kind, std::string_view text) {
                const auto k = static_cast<TraceKind>(kind);
                if (holding) held.emplace_back(k, std::string(text));
                else sink(k, text);
            };
        ws.soap()->setTrace(std::move(forward), secrets);
    }

    void release(const std::string& token) {
        holding = false;
        std::vector<std::pair<TraceKind, std::string>> events;
        events.swap(held);
        for (const auto& [kind, text] : events)
            if (sink) sink(kind, token.empty() ? text : tarvik::soap::maskSecrets(text, {token}));
    }

    PendingList list() const {
        PendingList out;
        const int16_t count = ws.ListPendingCount();
        out.messages.reserve(static_cast<size_t>(count));
        for (int16_t pos = 1; pos <= count; ++pos) out.messages.push_back(pendingMessage(utf8(ws.ListPendingFullItem(pos))));
        out.lastSyncText = utf8(ws.LastSyncString());
        out.lastSync = dateTime(ws.LastSyncDate());
        return out;
    }
};

Client::Client() : engine_(guarded([] { return std::make_unique<Engine>(); })) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

void Client::init(std::string_view wsdl, std::string_view port) {
    guarded([&] { engine_->ws.Init(text(wsdl, "the service description's location"), text(port, "the port")); });
}

void Client::setTimeout(std::chrono::seconds timeout) {
    guarded([&] { engine_->ws.SetTimeout(seconds16(timeout)); });
}

void Client::setConnectTimeout(std::chrono::milliseconds timeout) {
    guarded([&] { engine_->ws.soap()->setProperty(u"ConnectTimeout", tarvik::Value(tarvik::narrow32(timeout.count()))); });
}

void Client::setRetries(int attempts) {
    guarded([&] { engine_->ws.SetReintentos(tarvik::narrow16(attempts)); });
}

void Client::setRetryPause(std::chrono::seconds pause) {
    guarded([&] { engine_->ws.SetSleepReintentos(seconds16(pause)); });
}

void Client::setProxy(std::string_view host, std::string_view port) {
    guarded([&] { engine_->ws.SetProxy(text(host, "the proxy's host"), text(port, "the proxy's port")); });
}

void Client::setProperty(std::string_view name, std::string_view value) {
    guarded([&] {
        engine_->ws.soap()->setProperty(text(name, "the property's name"), tarvik::Value(text(value, "the property's value")));
    });
}

void Client::setProperty(std::string_view name, std::int32_t value) {
    guarded([&] { engine_->ws.soap()->setProperty(text(name, "the property's name"), tarvik::Value(value)); });
}

std::string Client::property(std::string_view name) {
    return guarded([&] { return utf8(engine_->ws.soap()->getProperty(text(name, "the property's name")).toText()); });
}

int Client::retries() const noexcept { return engine_->ws.reintentos(); }

std::chrono::seconds Client::retryPause() const noexcept { return std::chrono::seconds(engine_->ws.sleepReintentos()); }

void Client::setTrace(TraceSink sink) {
    guarded([&] {
        engine_->sink = std::move(sink);
        engine_->applyTrace();
    });
}

bool Client::login(std::string_view user, std::string_view password, std::string_view esnif) {
    Engine& e = *engine_;
    return guarded([&] {
        const BStr u = text(user, "the user"), p = text(password, "the password"), c = text(esnif, "the company");
        // The password is a secret of the SOAP client from here on: masked in
        // the trace and in any fault text that echoes it (and so is the token
        // of a login before, which may still be valid).
        e.secrets = {std::string(password)};
        if (const std::string before = utf8(e.ws.getTokenSeguridad()); !before.empty()) e.secrets.push_back(before);
        e.holding = static_cast<bool>(e.sink);
        e.applyTrace();
        bool ok = false;
        try {
            ok = e.ws.Authenticate(u, p, c);
        } catch (...) {
            e.release(utf8(e.ws.getTokenSeguridad()));
            throw;
        }
        const std::string token = utf8(e.ws.getTokenSeguridad());
        if (!token.empty()) e.secrets.push_back(token);
        e.release(token);
        e.applyTrace();
        return ok;
    });
}

std::string Client::token() const { return utf8(engine_->ws.getTokenSeguridad()); }

std::int32_t Client::send(std::string_view recipient, std::string_view type, std::span<const std::byte> body,
                          std::string_view format) {
    return guarded([&] {
        return engine_->ws.SendMessage(text(recipient, "the recipient"), text(type, "the message type"),
                                       bodyText(reinterpret_cast<const unsigned char*>(body.data()), body.size()),
                                       text(format, "the format"));
    });
}

std::int32_t Client::send(std::string_view recipient, std::string_view type, std::string_view body,
                          std::string_view format) {
    return send(recipient, type, std::as_bytes(std::span(body.data(), body.size())), format);
}

PendingList Client::pending(std::string_view fromText) {
    return guarded([&] {
        engine_->ws.GetPendingMessagesStringDate(text(fromText, "the date text"));
        return engine_->list();
    });
}

PendingList Client::pending(DateTime from) {
    return guarded([&] {
        engine_->ws.GetPendingMessages(dateValue(from));
        return engine_->list();
    });
}

std::string Client::message(std::string_view trackingId) {
    return guarded([&] { return bodyBytes(engine_->ws.GetMessage(text(trackingId, "the tracking id"))); });
}

std::string Client::messageByNumber(std::int32_t number) {
    return guarded([&] { return bodyBytes(engine_->ws.GetMessageByLong(number)); });
}

std::string Client::deliveryOrder(std::string_view documentType, std::string_view consigneeTaxId,
                                  std::string_view orderNumber, std::string_view registration) {
    return guarded([&] {
        return utf8(engine_->ws.GetEntregueseAdmitase(text(documentType, "the document type"),
                                                      text(consigneeTaxId, "the consignee's tax id"),
                                                      text(orderNumber, "the order number"),
                                                      text(registration, "the registration")));
    });
}

std::string Client::importManifest(std::string_view portOfCall) {
    return guarded([&] { return utf8(engine_->ws.GetImportManifest(text(portOfCall, "the port call"))); });
}

std::string Client::portCall(std::string_view portOfCall) {
    return guarded([&] { return utf8(engine_->ws.GetEscala(text(portOfCall, "the port call"))); });
}

std::string Client::generic(std::string_view function, std::string_view params, std::string_view fields,
                            std::string_view records) {
    return guarded([&] {
        return utf8(engine_->ws.GetGenericWS(text(function, "the function"), text(params, "the parameters"),
                                             text(fields, "the fields"), text(records, "the records")));
    });
}

std::string dateText(DateTime when) {
    return guarded([&] { return utf8(tarvik::Basico::DateToText(dateValue(when))); });
}

DateTime parseDateText(std::string_view s) {
    return guarded([&] { return dateTime(tarvik::Basico::TextToDate(text(s, "the date text"))); });
}

std::string_view version() noexcept { return TARVIKWS_VERSION; }

}  // namespace tarvikws
