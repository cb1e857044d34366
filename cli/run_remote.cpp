// The remote commands: the TarvikWS object's settings, Init and login, then
// one runner per command.
#include <algorithm>

#include "cli/files.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"
#include "client/tarvik_ws.hpp"

namespace tarvik::cli {

namespace {

// What an empty reply means: no attempt made at all, or empty replies only.
std::string emptyReplyText(const TarvikWS& ws, const std::string& what) {
    if (ws.reintentos() <= 0)
        return "no request was sent for " + what + ": --retries is " + std::to_string(ws.reintentos()) +
               ", and it takes at least 1 attempt";
    return "the platform's reply to " + what + " was empty, at each of " + std::to_string(ws.reintentos()) +
           " attempts";
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void printPayload(Context& ctx, const BStr& payload) {
    if (ctx.output.json()) ctx.output.jsonValue("payload", toUtf8(payload));
    else ctx.output.write(ctx.output.clean(payload));
}

}  // namespace

void runRemote(const CommandSpec& command, Context& ctx) {
    const Options& o = ctx.o;
    const Services& services = ctx.services;
    // Everything that can be refused locally is checked before anything goes
    // to the platform.
    std::string password;
    if (o.user) {
        password = obtainSecret({o.passwordFile, "TARVIK_PASSWORD", "Password for " + *o.user + ": ", "password",
                                 "--password-file"},
                                services);
        ctx.redactor.add(password);
    }
    if (command.prepare) command.prepare(ctx);
    SoapClientFactory factory = services.makeClient;
    if (o.trace) {
        const std::vector<std::string> secrets = ctx.redactor.secrets();
        Output* output = &ctx.output;
        const Redactor* traceRedactor = &ctx.redactor;
        auto sink = [output, traceRedactor](TraceKind kind, std::string_view text) {
            output->trace(kind, text, *traceRedactor);
        };
        factory = [make = services.makeClient, sink, secrets]() {
            SoapClientPtr client = make();
            if (client && !client->setTrace(sink, secrets))
                throw UsageError{"--trace is not available with this SOAP client", {}};
            return client;
        };
    }

    TarvikWS ws(factory);
    ctx.ws = &ws;
    // The connector settings go in before Init, so that they govern the
    // description's fetch as well; Init resets the time-outs to its own, so
    // they are given again after it.
    auto applyTimeouts = [&] {
        if (o.timeout) ws.SetTimeout(*o.timeout);
    };
    applyTimeouts();
    if (o.proxy) ws.SetProxy(fromUtf8(o.proxy->first), fromUtf8(o.proxy->second));
    ws.Init(fromUtf8(o.wsdl), fromUtf8(o.port));
    applyTimeouts();
    if (o.retries) ws.SetReintentos(*o.retries);
    if (o.pause) ws.SetSleepReintentos(*o.pause);

    if (o.user) {
        BStr pass = fromUtf8(password);
        const bool accepted = ws.Authenticate(fromUtf8(*o.user), pass, fromUtf8(o.esnif));
        std::fill(pass.begin(), pass.end(), u'\0');
        std::fill(password.begin(), password.end(), '\0');
        if (!accepted) throw CommandError{errnum::kReplyStatus, emptyReplyText(ws, "Authenticate")};
    }

    try {
        command.run(ctx);
    } catch (const AutomationError& e) {
        // An empty reply fails with error 1 and no text at all: say why.
        if (e.number() != errnum::kReplyStatus || !e.description().empty() || !e.source().empty()) throw;
        throw CommandError{errnum::kReplyStatus, emptyReplyText(ws, command.name)};
    }
}

void runLogin(Context& ctx) {
    const BStr token = ctx.ws->getTokenSeguridad();
    if (ctx.output.json()) ctx.output.jsonValue("token", toUtf8(token));
    else ctx.output.line("", toUtf8(token));
}

void prepareSend(Context& ctx) { ctx.body = readInput(ctx.o.args, 3, ctx.in); }

void runSend(Context& ctx) {
    const auto& a = ctx.o.args;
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

void runPending(Context& ctx) {
    TarvikWS& ws = *ctx.ws;
    Output& output = ctx.output;
    const auto& a = ctx.o.args;
    const int16_t count = a.empty() ? ws.GetPendingMessages(0.0) : ws.GetPendingMessagesStringDate(fromUtf8(a[0]));
    if (output.json()) {
        JsonWriter w;
        w.beginObject().key("count").value(static_cast<int32_t>(count)).key("entries").beginArray();
        for (int pos = 1; pos <= count; ++pos) {
            const BStr entry = ws.ListPendingFullItem(static_cast<int16_t>(pos));
            w.beginObject().key("entry").value(output.clean(entry)).key("trkId");
            if (entry.find(u'.') == BStr::npos) w.null();
            else w.value(output.clean(ws.GetTrkId(entry)));
            w.endObject();
        }
        w.endArray();
        w.key("lastSync").value(output.clean(ws.LastSyncString()));
        w.key("lastSyncDate").value(output.clean(formatIsoDateTime(ws.LastSyncDate())));
        w.endObject();
        output.json(w);
    } else {
        for (int pos = 1; pos <= count; ++pos)
            output.write(listingText(output.clean(ws.ListPendingFullItem(static_cast<int16_t>(pos)))) + "\n");
        output.write("last sync: " + listingText(output.clean(ws.LastSyncString())) + "\n");
    }
}

void runGet(Context& ctx) {
    Output& output = ctx.output;
    JsonWriter w;
    if (output.json()) w.beginObject().key("messages").beginArray();
    for (const auto& id : ctx.o.args) {
        BStr msg;
        if (ctx.o.has("--long") && allDigits(id)) {
            // Leading zeros do not count towards the 32-bit range.
            const std::string digits = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
            if (digits.size() > 10) raise(errnum::kOverflow);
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

void runEntregue(Context& ctx) {
    const auto& a = ctx.o.args;
    printPayload(ctx, ctx.ws->GetEntregueseAdmitase(fromUtf8(a[0]), fromUtf8(a[1]), fromUtf8(a[2]), fromUtf8(a[3])));
}

void runManifest(Context& ctx) { printPayload(ctx, ctx.ws->GetImportManifest(fromUtf8(ctx.o.args[0]))); }

void runEscala(Context& ctx) { printPayload(ctx, ctx.ws->GetEscala(fromUtf8(ctx.o.args[0]))); }

void runGeneric(Context& ctx) {
    const auto& a = ctx.o.args;
    printPayload(ctx, ctx.ws->GetGenericWS(fromUtf8(a[0]), fromUtf8(a[1]), fromUtf8(a[2]), fromUtf8(a[3])));
}

}  // namespace tarvik::cli
