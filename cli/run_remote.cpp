// The remote commands: the TarvikWS object's settings, Init and login, then
// one runner per command.
#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "cli/files.hpp"
#include "cli/message_files.hpp"
#include "cli/output.hpp"
#include "cli/pending_fields.hpp"
#include "cli/pending_list.hpp"
#include "cli/runners.hpp"
#include "cli/transfer_progress.hpp"
#include "client/tarvik_ws.hpp"
#include "soap/errors.hpp"
#include "soap/transport.hpp"
#include "util/basico.hpp"
#include "util/value.hpp"

namespace tarvik::cli {

namespace {

// What an empty reply means: no attempt made at all, or empty replies only.
std::string emptyReplyText(const TarvikWS& ws, const std::string& what) {
    // The setting counts attempts, not repeats after the first one: 1 means a single request, and
    // 0 or less means that nothing was sent, which needs a different explanation from an empty
    // reply.
    if (ws.reintentos() <= 0)
        return "no request was sent for " + what + ": --retries is " + std::to_string(ws.reintentos()) +
               ", and it takes at least 1 attempt";
    return "the platform's reply to " + what + " was empty, at each of " + std::to_string(ws.reintentos()) +
           " attempts";
}

// True for one or more ASCII digits. Empty text is refused, so a caller may rely on at least one
// character.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void reportFetchFailure(Output& output, JsonWriter& failed, const std::string& id, int32_t number,
                        const std::string& source, const std::string& description) {
    if (output.json()) {
        failed.beginObject().key("id").value(output.clean(id)).key("error").beginObject();
        errorMembers(failed, number, output.clean(source), output.clean(description));
        failed.endObject().endObject();
        return;
    }
    output.error(number, source, description, source == "tarvikws", listingText(id));
}

void printPayload(Context& ctx, const BStr& payload) {
    if (ctx.output.json()) ctx.output.jsonValue("payload", toUtf8(payload));
    else ctx.output.write(ctx.output.clean(payload));
}

}  // namespace

namespace {

// The attempts of the call that failed last: how many, over how long.
struct LastAttempts {
    std::string operation;
    int attempts = 0;
    double seconds = 0;
};

// Between the client and the TarvikWS object that retries: says once, on
// standard error whatever the output, that a call is being tried again and
// how to change that; with progress (a terminal, --verbose) reports each
// failed attempt, one line each, and the progress of a transfer above 1 MB.
// It keeps the attempts of a call that failed for the final error, and
// passes everything else through unchanged. The message calls (invokeUtf8)
// keep their own path: progress shows for large bodies, which must not be
// turned into UTF-16 for it.
class ProgressClient : public ForwardingSoapClient {
public:
    ProgressClient(SoapClientPtr inner, Output& output, const TarvikWS* const& ws, bool progress, bool terminal,
                   bool& noticed, LastAttempts& last)
        : ForwardingSoapClient(std::move(inner)),
          output_(output),
          ws_(ws),
          progress_(progress),
          noticed_(noticed),
          last_(last),
          transfer_(output.err(), terminal) {
        if (progress_) this->inner().setProgress([this](const TransferProgress& p) { transfer_.update(p); });
    }

    void init(const BStr& w, const BStr& s, const BStr& p, const BStr& m) override {
        transfer_.begin("description");
        try {
            inner().init(w, s, p, m);
        } catch (...) {
            transfer_.end();
            throw;
        }
        transfer_.end();
    }
    BStr invoke(const BStr& operation, const std::vector<BStr>& arguments) override {
        return attempt(operation, [&] { return inner().invoke(operation, arguments); });
    }
    std::string invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        return attempt(operation, [&] { return inner().invokeUtf8(operation, arguments); });
    }
    Utf8Result invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) override {
        return attempt(operation, [&] { return inner().invokeUtf8Result(operation, arguments); });
    }
    // The inner client's progress is this one's own, for its display.
    bool setProgress(ProgressSink) override { return false; }

private:
    // One attempt of a call: its progress shown, and a failed one reported
    // when another follows.
    template <typename Call>
    auto attempt(const BStr& operation, Call&& call) -> decltype(call()) {
        const int limit = ws_ ? ws_->reintentos() : 0;
        if (++attempt_ == 1) started_ = std::chrono::steady_clock::now();
        if (progress_) transfer_.begin(terminalText(toUtf8(operation)));
        try {
            auto reply = call();
            if (progress_) transfer_.end();
            if (reply.empty() && attempt_ < limit) {
                report(operation, "the reply was empty", "trying again at once");
            } else {
                finish(operation, reply.empty());
            }
            return reply;
        } catch (const AutomationError& e) {
            if (progress_) transfer_.end();
            if (attempt_ < limit) {
                const int pause = ws_->sleepReintentos();
                report(operation, toUtf8(e.description()),
                       pause > 0 ? "next in " + std::to_string(pause) + " s" : "next at once");
            } else {
                finish(operation, true);
            }
            throw;
        }
    }

    void report(const BStr& operation, const std::string& what, const std::string& next) {
        const int limit = ws_->reintentos();
        const std::string name = terminalText(toUtf8(operation));
        if (!noticed_) {
            noticed_ = true;
            const int pause = ws_->sleepReintentos();
            output_.err() << "tarvikws: " << name << " failed; trying again, " << limit << " attempts in all, "
                          << (pause > 0 ? std::to_string(pause) + " s apart" : std::string("at once"))
                          << " (--retries N and --pause S change this)\n";
        }
        if (progress_)
            output_.err() << "tarvikws: " << name << ": attempt " << attempt_ << " of " << limit
                          << " failed: " << terminalText(output_.clean(what)) << "; " << next << '\n';
        output_.err().flush();
    }

    // The call is over: a failure keeps its attempts for the final error.
    void finish(const BStr& operation, bool failed) {
        if (failed) {
            last_.operation = toUtf8(operation);
            last_.attempts = attempt_;
            last_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        }
        attempt_ = 0;
    }

    Output& output_;
    const TarvikWS* const& ws_;
    bool progress_;
    bool& noticed_;
    LastAttempts& last_;
    int attempt_ = 0;
    std::chrono::steady_clock::time_point started_;
    TransferDisplay transfer_;
};

// The connector settings that have no setter of the engine's own.
void setConnectorProperties(TarvikWS& ws, const Options& o, const std::string& proxyPassword,
                            const std::string& httpPassword) {
    SoapClientPtr client = ws.soap();
    if (o.caFile) client->setProperty(u"CAFile", Value(fromUtf8(*o.caFile)));
    if (o.endpoint) client->setProperty(u"EndPointURL", Value(fromUtf8(*o.endpoint)));
    if (o.keepAlive) client->setProperty(u"KeepAlive", Value(*o.keepAlive));
    if (o.proxyUser) {
        client->setProperty(u"ProxyUser", Value(fromUtf8(*o.proxyUser)));
        client->setProperty(u"ProxyPassword", Value(fromUtf8(proxyPassword)));
    }
    if (o.httpUser) {
        client->setProperty(u"AuthUser", Value(fromUtf8(*o.httpUser)));
        client->setProperty(u"AuthPassword", Value(fromUtf8(httpPassword)));
    }
}

std::string secondsText(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

// How the failed call's attempts went: "3 attempts of GetEscala took 4.1 s
// (--retries N and --pause S change them)"; empty when no call failed.
std::string attemptsText(const LastAttempts& last, const TarvikWS& ws) {
    if (last.attempts == 0) return {};
    std::string text = std::to_string(last.attempts) + (last.attempts == 1 ? " attempt of " : " attempts of ") +
                       last.operation + " took " + secondsText(last.seconds) + " s";
    text += ws.reintentos() > 1 ? " (--retries N and --pause S change them)" : " (--retries N gives more)";
    return text;
}

bool isHttpUrl(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        if (url.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    return starts("http://") || starts("https://");
}

// scheme://host[:port] of an HTTP URL.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What a description that is not XML turned out to be: a web page, and the
// simulator's console in particular (its page is served at the simulator's
// root, its description at /TarvikWS.wsdl). Fetched again to look at it.
std::string malformedRemedy(Context& ctx, const ConnectorSecrets& secrets) {
    const Options& o = ctx.o;
    if (!isHttpUrl(o.wsdl) || !ctx.services.sendDescriptionRequest) return {};
    soap::TransportSettings settings;
    settings.timeoutMs = settings.connectTimeoutMs = 10000;
    settings.maxReplyBytes = 1 << 20;
    if (o.proxy) settings.proxy = o.proxy->first + ":" + o.proxy->second;
    if (o.proxyUser) settings.proxyUser = *o.proxyUser, settings.proxyPassword = secrets.proxyPassword;
    if (o.httpUser) settings.authUser = *o.httpUser, settings.authPassword = secrets.httpPassword;
    if (o.caFile) settings.caFile = *o.caFile;
    soap::HttpRequest request;
    request.method = "GET";
    request.url = o.wsdl;
    request.redirects = soap::Redirects::SameScheme;
    std::string page;
    try {
        page = lowered(ctx.services.sendDescriptionRequest(request, settings).body.substr(0, 64 * 1024));
    } catch (...) {
        return {};
    }
    const size_t start = page.find_first_not_of(" \t\r\n\xef\xbb\xbf");
    if (start == std::string::npos ||
        (page.compare(start, 14, "<!doctype html") != 0 && page.compare(start, 5, "<html") != 0))
        return {};
    const std::string given = o.wsdlOrigin.empty() ? std::string("--wsdl") : o.wsdlOrigin;
    if (page.find("tarvikws simulator") != std::string::npos || page.find("/tarvikws.wsdl") != std::string::npos) {
        const std::string wsdl = originOf(o.wsdl) + "/TarvikWS.wsdl";
        return soap::shownUrl(o.wsdl) + " is the simulator's console, a web page; its service description is " +
               soap::shownUrl(wsdl) + ": give that with " + given;
    }
    return soap::shownUrl(o.wsdl) + " is a web page (HTML), not a service description; give the description's URL "
           "(it usually ends in .wsdl or ?wsdl) with " + given;
}

// What to do about a failure of Init or of a call.
std::string remedyFor(Context& ctx, const AutomationError& e, bool initialised, TarvikWS& ws,
                      const LastAttempts& last, const ConnectorSecrets& secrets) {
    const Options& o = ctx.o;
    const std::string attempts = initialised ? attemptsText(last, ws) : std::string();
    auto withAttempts = [&](std::string text) {
        if (!attempts.empty()) text += (text.empty() ? "" : "; ") + attempts;
        return text;
    };
    const int32_t n = e.number();
    if (!initialised && n == soap::errorNumber(soap::Err::WsdlUnreadable)) {
        if (o.wsdlOrigin.empty())
            return "no service description was given: name it with --wsdl URL, TARVIK_WSDL or a profile's wsdl "
                   "(tarvikws sim prints the simulator's)";
        return "check the service description named by " + o.wsdlOrigin + " (" + soap::shownUrl(o.wsdl) + ")";
    }
    if (!initialised && n == soap::errorNumber(soap::Err::WsdlMalformed)) return malformedRemedy(ctx, secrets);
    if (n == soap::errorNumber(soap::Err::ConnectionRefused)) {
        std::string url = o.wsdl;
        if (initialised) {
            try {
                url = toUtf8(ws.soap()->getProperty(u"EndPointURL").toText());
            } catch (...) {
            }
        }
        std::string where = initialised ? std::string(o.endpoint ? "--endpoint" : "the description's endpoint")
                                        : (o.wsdlOrigin.empty() ? std::string("--wsdl") : o.wsdlOrigin);
        return withAttempts("nothing listens at " + soap::shownUrl(url) +
                            ": is the platform, or the simulator (tarvikws sim), running there? Else check " +
                            where);
    }
    if (n == soap::errorNumber(soap::Err::Timeout)) {
        std::string text = "the platform did not answer in time: --timeout S gives it longer";
        if (o.timeout) text += " (now " + std::to_string(*o.timeout) + " s)";
        return withAttempts(text);
    }
    if (n == errnum::kReplyStatus) return {};
    return withAttempts({});
}

// What a refusal's text says is wrong, word by word: the user, the company
// (the esnif), the password, each or none. Words in English, Spanish and
// Portuguese; a stem matches its longer forms ("users", "passwords").
struct Blamed {
    bool user = false, company = false, password = false;
};

Blamed blamedBy(std::string_view text) {
    static constexpr std::string_view kUser[] = {"user", "username", "usuario", "usu\xc3\xa1rio", "utilizador"};
    static constexpr std::string_view kCompany[] = {"compan", "compa\xc3\xb1", "empresa", "esnif", "nif", "cif"};
    static constexpr std::string_view kPassword[] = {"password", "passwd", "pwd", "pass", "contrase", "clave",
                                                     "senha"};
    // Stems that also match longer words; the others match whole words.
    auto matches = [](std::string_view word, std::string_view key) {
        if (key == "nif" || key == "cif" || key == "pass" || key == "pwd") return word == key;
        return word.compare(0, key.size(), key) == 0;
    };
    Blamed b;
    const std::string lower = lowered(text);
    size_t i = 0;
    while (i < lower.size()) {
        auto letter = [&](size_t k) {
            const auto c = static_cast<unsigned char>(lower[k]);
            return std::isalpha(c) || c >= 0x80;
        };
        if (!letter(i)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < lower.size() && letter(end)) ++end;
        const std::string_view word(lower.data() + i, end - i);
        for (auto key : kUser) b.user = b.user || matches(word, key);
        for (auto key : kCompany) b.company = b.company || matches(word, key);
        for (auto key : kPassword) b.password = b.password || matches(word, key);
        i = end;
    }
    return b;
}

// A refused login: the platform's status and text, what was sent, and
// which of user, company and password the platform's text points at when
// it points at any.
std::string loginRemedy(const Options& o, const AutomationError& e) {
    const std::string reply = toUtf8(e.description());
    const size_t bar = reply.find('|');
    const std::string user = o.user.value_or("");
    std::string text = "the platform refused the login of " + user +
                       (o.esnif.empty() ? std::string() : " for " + o.esnif);
    if (bar != std::string::npos) {
        text += " with status " + reply.substr(0, bar);
        if (bar + 1 < reply.size()) text += ": " + reply.substr(bar + 1);
    }
    const std::string passwordFrom =
        "the password (" +
        (o.passwordFile ? "--password-file " + *o.passwordFile : std::string("TARVIK_PASSWORD or the terminal")) +
        ")";
    const std::string company = o.esnif.empty() ? std::string("--esnif (none was given)") : "--esnif " + o.esnif;
    // The text after the status; a reply without "|" is all text.
    const Blamed b = blamedBy(bar == std::string::npos ? reply : reply.substr(bar + 1));
    if (b.company && !b.password) {
        // "User may not act for this company": the user and password were
        // taken; the company is not one of the user's.
        text += b.user ? "; the platform says " + user + " may not act for the company: check " + company +
                             " (or --user)"
                       : "; the platform says the company is wrong: check " + company;
    } else if (b.user && b.password && !b.company) {
        text += "; the platform says the user or the password is wrong (it does not say which): check --user " +
                user + " and " + passwordFrom;
    } else if (b.password && !b.user && !b.company) {
        text += "; the platform says the password is wrong: check " + passwordFrom;
    } else if (b.user && !b.password && !b.company) {
        text += "; the platform says the user is wrong: check --user " + user;
    } else {
        text += "; check --user, --esnif and " + passwordFrom;
    }
    return text;
}

}  // namespace

ConnectorSecrets obtainConnectorSecrets(Context& ctx, bool login) {
    const Options& o = ctx.o;
    ConnectorSecrets secrets;
    if (login && o.user) {
        secrets.password = obtainSecret({o.passwordFile, "TARVIK_PASSWORD", "Password for " + *o.user + ": ",
                                         "password", "--password-file", &ctx.in},
                                        ctx.services);
        ctx.redactor.add(secrets.password);
    }
    if (o.proxyUser) {
        secrets.proxyPassword = obtainSecret({o.proxyPasswordFile, "TARVIK_PROXY_PASSWORD",
                                              "Proxy password for " + *o.proxyUser + ": ", "proxy password",
                                              "--proxy-password-file", &ctx.in},
                                             ctx.services);
        ctx.redactor.add(secrets.proxyPassword);
    }
    if (o.httpUser) {
        secrets.httpPassword = obtainSecret({o.httpPasswordFile, "TARVIK_HTTP_PASSWORD",
                                             "HTTP password for " + *o.httpUser + ": ", "HTTP password",
                                             "--http-password-file", &ctx.in},
                                            ctx.services);
        ctx.redactor.add(secrets.httpPassword);
    }
    return secrets;
}

void runRemote(const CommandSpec& command, Context& ctx, const ConnectorSecrets* given) {
    const Options& o = ctx.o;
    const Services& services = ctx.services;
    // Everything that can be refused locally is checked before anything goes
    // to the platform.
    ConnectorSecrets secrets = given ? *given : obtainConnectorSecrets(ctx, true);
    std::string& password = secrets.password;
    const std::string& proxyPassword = secrets.proxyPassword;
    const std::string& httpPassword = secrets.httpPassword;
    if (command.prepare) command.prepare(ctx);

    // The trace masks the session token as well as the passwords; the
    // output shows the token (login prints it).
    Redactor traceRedactor = ctx.redactor;
    // The login's exchange is held back until its token is known, so that
    // its reply shows the token masked too.
    struct HeldTrace {
        bool holding = false;
        std::vector<std::pair<TraceKind, std::string>> events;
    } heldTrace;
    auto releaseTrace = [&] {
        heldTrace.holding = false;
        for (const auto& [kind, text] : heldTrace.events) ctx.output.trace(kind, text, traceRedactor, o.traceBodies);
        heldTrace.events.clear();
    };
    const TarvikWS* progressOf = nullptr;
    PendingListClient* pendingList = nullptr;
    // --quiet: no word that a call is tried again either.
    bool noticed = o.quiet;
    LastAttempts lastAttempts;
    const bool terminal = services.stderrIsTerminal && services.stderrIsTerminal();
    const bool progress = !o.quiet && (o.verbose || (!o.json && terminal));
    SoapClientFactory factory = services.makeClient;
    {
        const std::vector<std::string> secrets = ctx.redactor.secrets();
        Output* output = &ctx.output;
        const Redactor* traceMasks = &traceRedactor;
        const bool whole = o.traceBodies;
        TraceSink sink;
        if (o.trace)
            sink = [output, traceMasks, whole, held = &heldTrace](TraceKind kind, std::string_view text) {
                if (held->holding) held->events.emplace_back(kind, std::string(text));
                else output->trace(kind, text, *traceMasks, whole);
            };
        factory = [make = services.makeClient, sink, secrets, progress, terminal, output, &progressOf,
                   &pendingList, &noticed, &lastAttempts]() {
            SoapClientPtr client = make();
            if (client && sink && !client->setTrace(sink, secrets))
                throw UsageError{"--trace is not available with this SOAP client", {}};
            if (client)
                client = std::make_shared<ProgressClient>(client, *output, progressOf, progress, terminal, noticed,
                                                          lastAttempts);
            if (client) {
                auto reader = std::make_shared<PendingListClient>(client);
                pendingList = reader.get();
                client = reader;
            }
            return client;
        };
    }

    TarvikWS ws(factory);
    bool initialised = false;
    try {
        ctx.ws = &ws;
        progressOf = &ws;
        // The connector settings go in before Init, so that they govern the
        // description's fetch as well; Init resets the time-outs to its own, so
        // they are given again after it.
        auto applyTimeouts = [&] {
            if (o.timeout) ws.SetTimeout(*o.timeout);
            if (o.connectTimeoutMs) ws.soap()->setProperty(u"ConnectTimeout", Value(*o.connectTimeoutMs));
        };
        applyTimeouts();
        if (o.proxy) ws.SetProxy(fromUtf8(o.proxy->first), fromUtf8(o.proxy->second));
        setConnectorProperties(ws, o, proxyPassword, httpPassword);
        ws.Init(fromUtf8(o.wsdl), fromUtf8(o.port));
        initialised = true;
        ctx.pendingList = pendingList;
        applyTimeouts();
        ws.SetReintentos(o.retries.value_or(kDefaultRetries));
        ws.SetSleepReintentos(o.pause.value_or(kDefaultPause));

        if (o.user) {
            BStr pass = fromUtf8(password);
            heldTrace.holding = o.trace;
            bool accepted = false;
            try {
                try {
                    accepted = ws.Authenticate(fromUtf8(*o.user), pass, fromUtf8(o.esnif));
                } catch (const AutomationError& e) {
                    // A reply whose status is not "00" is the platform's refusal.
                    if (e.number() == errnum::kReplyStatus) throw LoginRefused{e};
                    throw;
                }
            } catch (...) {
                std::fill(pass.begin(), pass.end(), u'\0');
                releaseTrace();
                throw;
            }
            std::fill(pass.begin(), pass.end(), u'\0');
            std::fill(password.begin(), password.end(), '\0');
            traceRedactor.add(toUtf8(ws.getTokenSeguridad()));
            releaseTrace();
            if (!accepted) throw CommandError{errnum::kReplyStatus, emptyReplyText(ws, "Authenticate")};
        }

        try {
            command.run(ctx);
        } catch (const AutomationError& e) {
            // An empty reply fails with error 1 and no text at all: say why.
            if (e.number() != errnum::kReplyStatus || !e.description().empty() || !e.source().empty()) throw;
            throw CommandError{errnum::kReplyStatus, emptyReplyText(ws, command.name)};
        }
    } catch (const LoginRefused& refused) {
        ctx.remedy = loginRemedy(o, refused.error);
        throw;
    } catch (const AutomationError& e) {
        // --quiet: the error alone, without the attempts' account.
        if (o.quiet) lastAttempts.attempts = 0;
        ctx.remedy = remedyFor(ctx, e, initialised, ws, lastAttempts, secrets);
        throw;
    } catch (const CommandError& e) {
        if (o.quiet) lastAttempts.attempts = 0;
        if (e.number == errnum::kReplyStatus) ctx.remedy = attemptsText(lastAttempts, ws);
        throw;
    }
}

// The login itself has been done by runRemote before this runs; what is left is to print the
// token.
void runLogin(Context& ctx) {
    const BStr token = ctx.ws->getTokenSeguridad();
    if (ctx.output.json()) ctx.output.jsonValue("token", toUtf8(token));
    else ctx.output.line("", toUtf8(token));
}

// The first three arguments go to SendMessage, so the input is looked for at index 3. Reading it
// here means that an unreadable file is refused before the login.
void prepareSend(Context& ctx) { ctx.body = readInput(ctx.o.args, 3, ctx.in); }

void runSend(Context& ctx) {
    const auto& a = ctx.o.args;
    // The argument order differs from the command line: the body goes third, before the last
    // argument.
    const int32_t number = ctx.ws->SendMessage(fromUtf8(a[0]), fromUtf8(a[1]),
                                               bodyFromBytes(ctx.body, ctx.o.has("--raw")), fromUtf8(a[2]));
    if (ctx.output.json()) {
        JsonWriter w;
        w.beginObject().key("number").value(number).endObject();
        ctx.output.json(w);
    } else {
        ctx.output.number(number);
    }
}

namespace {

// FROM of pending and fetch: a 14-digit date text as it is, or an ISO 8601
// date-time as its date text. Anything else is refused before the call.
std::string fromText(const std::string& from, const char* command) {
    // The ISO form is tried first: 2011-03-14T16:30:45 becomes 20110314163045.
    if (auto date = parseIsoDateTime(from)) return toUtf8(Basico::DateToText(*date));
    bool dateText = from.size() == 14 && allDigits(from);
    if (dateText) {
        // Fourteen digits need not form a date, so the text is converted once as a test and the
        // result dropped.
        try {
            Basico::TextToDate(fromUtf8(from));
        } catch (const AutomationError&) {
            dateText = false;
        }
    }
    if (!dateText)
        throw UsageError{std::string(command) +
                             " takes FROM as a 14-digit date text (yyyymmddhhmmss, 20110314163045) or an "
                             "ISO 8601 date-time (2011-03-14T16:30:45, 2011-03-14)",
                         command};
    return from;
}

// The pending list, of any length (see PendingListClient); the engine makes
// the call and keeps the last synchronisation.
PendingEntries listPending(Context& ctx) {
    PendingListClient& reader = *ctx.pendingList;
    reader.listen();
    try {
        if (ctx.body.empty()) ctx.ws->GetPendingMessages(0.0);
        else ctx.ws->GetPendingMessagesStringDate(fromUtf8(ctx.body));
    } catch (...) {
        reader.take();
        throw;
    }
    // The engine returns only after a reply it could read, which the
    // reader kept.
    std::optional<BStr> reply = reader.take();
    if (!reply) throw CommandError{kInternalError, "the pending list's reply went missing"};
    return PendingEntries(std::move(*reply));
}

}  // namespace

void preparePending(Context& ctx) {
    if (!ctx.o.args.empty()) ctx.body = fromText(ctx.o.args[0], "pending");
}

void runPending(Context& ctx) {
    TarvikWS& ws = *ctx.ws;
    Output& output = ctx.output;
    const PendingEntries entries = listPending(ctx);
    if (output.json()) {
        JsonWriter w;
        w.beginObject().key("count").value(static_cast<int64_t>(entries.size())).key("entries").beginArray();
        entries.forEach([&](BStrView entry) {
            const EntryFields fields = entryFields(toUtf8(entry));
            w.beginObject().key("entry").value(output.clean(entry));
            auto field = [&](const char* name, const std::optional<std::string>& value) {
                w.key(name);
                if (value) w.value(output.clean(*value));
                else w.null();
            };
            field("trkId", fields.trkId);
            field("type", fields.type);
            field("format", fields.format);
            field("sender", fields.sender);
            w.endObject();
        });
        w.endArray();
        w.key("lastSync").value(output.clean(ws.LastSyncString()));
        w.key("lastSyncDate").value(output.clean(formatIsoDateTime(ws.LastSyncDate())));
        w.endObject();
        output.json(w);
    } else {
        // Written a block at a time: a backlog has many short lines.
        std::string block;
        entries.forEach([&](BStrView entry) {
            block += listingText(output.clean(entry));
            block += '\n';
            if (block.size() >= 64 * 1024) {
                output.write(block);
                block.clear();
            }
        });
        output.write(block + "last sync: " + listingText(output.clean(ws.LastSyncString())) + "\n");
    }
}

// The names and the types of fetch, from its options.
NameTemplate fetchNames(const Options& o) {
    if (auto name = o.value("--name")) return NameTemplate(*name);
    return NameTemplate();
}

void prepareFetch(Context& ctx) {
    if (auto since = ctx.o.value("--since")) ctx.body = fromText(*since, "fetch");
    // Refused here, before the list is asked for.
    fetchNames(ctx.o);
    typeFilter(ctx.o.values("--type"));
    const std::string dir = ctx.o.value("--out").value_or(".");
    const std::filesystem::path folder(std::u8string(reinterpret_cast<const char8_t*>(dir.data()), dir.size()));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        throw CommandError{kFileNotFound, "cannot write in " + dir + ": it is not a folder"};
    // A folder that cannot take a file fails here, before anything is asked
    // for: a message, once fetched, is no longer pending.
    NewFile probe(dir, "probe");
}

namespace {

// How one message of fetch ended.
enum class Fetched { Written, Failed, Stop };

// Fetches one message into dir. Its file is created before the message is
// asked for, so a folder that cannot take it costs nothing; a message that
// arrived and cannot be written is kept in the state folder. A failure the
// next messages would meet as well (the folder cannot take files, or is
// full) stops the fetch.
// The suffix to try first for each name that was taken before in this run
// (name.1, name.2, ...): a template that gives many messages one name.
using NextSuffixes = std::unordered_map<std::string, int>;

Fetched fetchOne(Context& ctx, BStrView entry, const EntryFields& fields, const NameTemplate& names,
                 NextSuffixes& suffixes, const std::string& dir, bool& firstWritten, JsonWriter& failed) {
    TarvikWS& ws = *ctx.ws;
    Output& output = ctx.output;
    const bool raw = ctx.o.has("--raw");
    const size_t dot = entry.find(u'.');
    // An entry without a tracking id is named by itself.
    const std::string id = dot == BStrView::npos || dot == 0 ? toUtf8(entry) : toUtf8(entry.substr(0, dot));
    if (dot == BStrView::npos || dot == 0) {
        reportFetchFailure(output, failed, id, errnum::kInvalidArgument, "tarvikws",
                           "the pending entry holds no tracking id");
        return Fetched::Failed;
    }
    const std::string name = names.name(fields);
    std::optional<NewFile> file;
    try {
        file.emplace(dir, name);
    } catch (const CommandError& e) {
        reportFetchFailure(output, failed, id, e.number, "tarvikws", e.description + "; the message still waits");
        return Fetched::Stop;
    }
    BStr body;
    try {
        body = ws.GetMessage(fromUtf8(id));
    } catch (const AutomationError& e) {
        reportFetchFailure(output, failed, id, e.number(), e.hasSource() ? toUtf8(e.source()) : "",
                           toUtf8(e.description()));
        return Fetched::Failed;
    }
    // The platform no longer lists the message: until it is kept, a signal
    // waits.
    SignalHold hold;
    std::string bytes = bodyToBytes(output.cleanBody(body), raw);
    body = BStr();
    std::string path;
    try {
        const auto next = suffixes.find(name);
        int suffix = next == suffixes.end() ? 0 : next->second;
        path = file->finish(bytes, &suffix);
        if (suffix > 0 || next != suffixes.end()) suffixes[name] = suffix + 1;
    } catch (const CommandError& e) {
        std::string description = e.description;
        try {
            description += "; the message is kept in " + keepInStateFolder(ctx.services.getenv, name, bytes);
        } catch (const CommandError& rescue) {
            description += "; nor could it be kept (" + rescue.description +
                           "): the platform no longer lists it as pending";
        }
        reportFetchFailure(output, failed, id, e.number, "tarvikws", description);
        return Fetched::Stop;
    }
    if (output.json()) {
        // The written list goes out as it grows.
        JsonWriter w;
        w.beginObject().key("id").value(output.clean(id)).key("file").value(output.clean(path));
        w.key("bytes").value(static_cast<int64_t>(bytes.size())).endObject();
        output.write((firstWritten ? "" : ",") + w.str());
        firstWritten = false;
    } else {
        output.write(listingText(output.clean(id)) + " -> " + listingText(output.clean(path)) + "\n");
    }
    return Fetched::Written;
}

}  // namespace

void runFetch(Context& ctx) {
    TarvikWS& ws = *ctx.ws;
    Output& output = ctx.output;
    const std::string dir = ctx.o.value("--out").value_or(".");
    const NameTemplate names = fetchNames(ctx.o);
    const std::vector<std::string> types = typeFilter(ctx.o.values("--type"));
    const PendingEntries entries = listPending(ctx);
    // Memory holds the list and one message at a time: each file is
    // reported as it is written, in text and in JSON.
    JsonWriter failed;
    failed.beginArray();
    const SignalsTaken signals;
    if (output.json()) output.write("{\"written\":[");
    bool firstWritten = true, anyFailed = false, stopped = false;
    size_t written = 0, left = 0, skipped = 0;
    NextSuffixes suffixes;
    entries.forEach([&](BStrView entry) {
        const EntryFields fields = entryFields(toUtf8(entry));
        // An entry of another type, or of none, is not asked for.
        if (!types.empty() && (!fields.type || std::find(types.begin(), types.end(), *fields.type) == types.end())) {
            ++skipped;
            return;
        }
        if (stopped) {
            ++left;
            return;
        }
        const Fetched how = fetchOne(ctx, entry, fields, names, suffixes, dir, firstWritten, failed);
        anyFailed = anyFailed || how != Fetched::Written;
        if (how == Fetched::Written) ++written;
        stopped = how == Fetched::Stop;
    });
    failed.endArray();
    if (output.json()) {
        std::string tail = "],\"failed\":" + failed.str();
        if (stopped) tail += ",\"notFetched\":" + std::to_string(left);
        if (!types.empty()) tail += ",\"skipped\":" + std::to_string(skipped);
        tail += ",\"lastSync\":" + jsonQuote(output.clean(ws.LastSyncString())) + "}\n";
        output.write(tail);
    } else if (stopped && left > 0) {
        output.err() << "tarvikws: fetch stopped; " << left
                     << (left == 1 ? " message was not asked for and still waits\n"
                                   : " messages were not asked for and still wait\n");
        output.err().flush();
    }
    // Some written and some failed is told apart from none written.
    if (anyFailed) ctx.status = written == 0 ? kExitFailure : kExitPartial;
}

void prepareCall(Context& ctx) {
    const auto& a = ctx.o.args;
    if (!ctx.o.user && std::find(a.begin() + 1, a.end(), "@token") != a.end())
        throw UsageError{"@token stands for the session token of the login: give --user (or a profile's user) to "
                         "log in first, or write @@token for the text @token itself",
                         "call"};
}

void runCall(Context& ctx) {
    const auto& a = ctx.o.args;
    SoapClientPtr client = ctx.ws->soap();
    const BStr operation = fromUtf8(a[0]);
    if (auto names = client->operationNames()) {
        if (std::find(names->begin(), names->end(), operation) == names->end()) {
            std::vector<std::string> utf8;
            for (const BStr& n : *names) utf8.push_back(toUtf8(n));
            std::string message = "the port has no operation '" + a[0] + "'";
            const std::string near = nearestWord(a[0], utf8);
            if (!near.empty()) message += " (did you mean " + near + "?)";
            throw UsageError{message, "call"};
        }
    }
    // "@token" is the session token of the login; an argument that starts
    // with "@@" goes with one "@" fewer, so that "@@token" sends "@token".
    std::vector<BStr> args;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "@token") {
            args.push_back(ctx.ws->getTokenSeguridad());
        } else if (a[i].compare(0, 2, "@@") == 0) {
            args.push_back(fromUtf8(std::string_view(a[i]).substr(1)));
        } else {
            args.push_back(fromUtf8(a[i]));
        }
    }
    const BStr result = client->invoke(operation, args);
    if (ctx.output.json()) {
        JsonWriter w;
        w.beginObject().key("operation").value(ctx.output.clean(a[0])).key("result").value(ctx.output.clean(result));
        w.endObject();
        ctx.output.json(w);
    } else {
        ctx.output.write(ctx.output.clean(result));
    }
}

// An error ends the command at the first failing id. In text mode the earlier bodies are already
// out by then; in JSON mode nothing is, because the document is printed at the end.
void runGet(Context& ctx) {
    Output& output = ctx.output;
    JsonWriter w;
    if (output.json()) w.beginObject().key("messages").beginArray();
    for (const auto& id : ctx.o.args) {
        BStr msg;
        // With --long an id that is not made of digits alone is still fetched as text. Zeros are
        // cut so that 000123 becomes 123, while 000 keeps its last digit and becomes 0.
        if (ctx.o.has("--long") && allDigits(id)) {
            // Leading zeros do not count towards the 32-bit range.
            const std::string digits = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
            // The largest 32-bit value, 2147483647, has ten digits, so a longer number overflows
            // for certain; stopping here also keeps std::stoll within its range.
            if (digits.size() > 10) throwError(errnum::kOverflow);
            msg = ctx.ws->GetMessageByLong(narrow32(std::stoll(digits)));
        } else {
            msg = ctx.ws->GetMessage(fromUtf8(id));
        }
        if (output.json())
            w.beginObject().key("id").value(output.clean(id)).key("body").value(output.clean(msg)).endObject();
        else
            output.write(bodyToBytes(output.cleanBody(msg), ctx.o.has("--raw")));
    }
    if (output.json()) {
        w.endArray().endObject();
        output.json(w);
    }
}

// Reads four arguments by index, so they must be present when this runs.
void runEntregue(Context& ctx) {
    const auto& a = ctx.o.args;
    printPayload(ctx, ctx.ws->GetEntregueseAdmitase(fromUtf8(a[0]), fromUtf8(a[1]), fromUtf8(a[2]), fromUtf8(a[3])));
}

void runManifest(Context& ctx) { printPayload(ctx, ctx.ws->GetImportManifest(fromUtf8(ctx.o.args[0]))); }

void runEscala(Context& ctx) { printPayload(ctx, ctx.ws->GetEscala(fromUtf8(ctx.o.args[0]))); }

void runGeneric(Context& ctx) {
    std::vector<BStr> a;
    for (const auto& arg : ctx.o.args) a.push_back(fromUtf8(arg));
    // Indexes 0 to 3 exist after this however few arguments were given; more than four would be
    // cut.
    a.resize(4);  // the ones left out are empty
    printPayload(ctx, ctx.ws->GetGenericWS(a[0], a[1], a[2], a[3]));
}

}  // namespace tarvik::cli
