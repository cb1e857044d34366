/*
 * Drives a SOAP client for a service whose replies start with a two-character status. A service
 * call runs inside Traced, which reports its start and end, and its Call method hands the
 * operation to Attempts, which repeats failed or empty attempts. The reply is then split: "00"
 * lets the payload through, and another status is raised as error 1. Authenticate stores token_
 * and esnif_, which the later operations send, so it has to succeed before they carry a session. A
 * synchronisation keeps its reply in pendingText_, and the ListPending methods read entries out of
 * it.
 */
#include "client/tarvik_ws.hpp"

#include <string>
#include <type_traits>

#include "client/call_trace.hpp"
#include "client/reply_convention.hpp"
#include "util/base64.hpp"
#include "util/numtext.hpp"

namespace tarvik {
namespace {

constexpr int32_t kCannotCreateObject = 429;  // "ActiveX component can't create object"
// Two minutes, in the milliseconds that the time-out properties take.
constexpr int32_t kInitTimeoutMs = 120000;

// A reply whose status is not "00": error 1 with the whole reply as source and
// description.
[[noreturn]] void raiseReply(const BStr& reply) {
    throw AutomationError(errnum::kReplyStatus, reply, reply);
}

// The payload of a successful reply, cut from the reply itself; any other
// reply fails with error 1.
BStr acceptedPayload(BStr reply) {
    // The parts are views into reply, so none is read once erase has shifted the text; only the
    // number payloadAt is used. For "00|ABC" it is 3 and leaves "ABC"; for a bare "00" it is 2 and
    // leaves an empty text.
    const ReplyParts<char16_t> parts = splitReply(reply);
    if (!parts.ok()) raiseReply(reply);
    reply.erase(0, parts.payloadAt);
    return reply;
}

BStr decimal(int32_t v) { return fromUtf8(std::to_string(v)); }

// A call's arguments, each copied once (a braced list is copied again into
// the vector).
template <typename... Texts>
std::vector<BStr> argumentsOf(const Texts&... texts) {
    std::vector<BStr> args;
    args.reserve(sizeof...(texts));
    (args.emplace_back(texts), ...);
    return args;
}

}  // namespace

TarvikWS::TarvikWS(SoapClientFactory factory, Sleeper sleeper)
    : factory_(std::move(factory)), sleeper_(std::move(sleeper)) {
    Basico::InitBase64Tables();
}

// ---- connection settings ----

SoapClientPtr TarvikWS::soap() {
    // The client is made on first use. A missing factory and one that returns null end in the same
    // error, and soap_ stays empty then, so the next use asks the factory again.
    if (!soap_) {
        SoapClientPtr created = factory_ ? factory_() : nullptr;
        if (!created)
            throw AutomationError(kCannotCreateObject, u"ActiveX component can't create object");
        soap_ = std::move(created);
        // A trace set before the client existed had nothing to hook, so it is attached here.
        if (trace_) CallTrace::attach(trace_, *soap_);
    }
    return soap_;
}

// The client being replaced is detached first, since it may live on elsewhere and would keep
// reporting to this trace. A null client is allowed: the next soap() then makes a new one.
void TarvikWS::setSoap(SoapClientPtr client) {
    if (trace_ && soap_ && soap_ != client) CallTrace::detach(*soap_);
    soap_ = std::move(client);
    if (trace_ && soap_) CallTrace::attach(trace_, *soap_);
}

void TarvikWS::setTrace(std::shared_ptr<CallTrace> trace) {
    // Detaching depends on the old trace_ and attaching on the new one, so the assignment has to
    // stand between them.
    if (soap_ && trace_) CallTrace::detach(*soap_);
    trace_ = std::move(trace);
    if (soap_ && trace_) CallTrace::attach(trace_, *soap_);
}

// Runs body between the trace's begin and end, whichever way body leaves: with a result, with an
// AutomationError, which end receives, or with another exception, reported as unknown. Exceptions
// travel on unchanged. Without a trace only body runs.
template <typename Body>
auto TarvikWS::Traced(const char* method, const Body& body) {
    if (!trace_) return body();
    // The local copy keeps begin and end on the same trace, and that trace alive, even if trace_
    // is replaced while body runs.
    const std::shared_ptr<CallTrace> trace = trace_;
    trace->begin(method);
    try {
        // A void result cannot be held in a variable until end has run, so the two cases are
        // separated at compile time.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            trace->end(nullptr);
        } else {
            auto result = body();
            trace->end(nullptr);
            return result;
        }
    } catch (const AutomationError& e) {
        trace->end(&e);
        throw;
    } catch (...) {
        trace->end(nullptr, true);
        throw;
    }
}

// An empty argument keeps the stored value, so Init with two empty texts initialises again from
// the last description and port. The new values stay stored even when the client's init fails.
void TarvikWS::Init(const BStr& wsdl, const BStr& port) {
    Traced("Init", [&] {
        if (!wsdl.empty()) wsdlFile_ = wsdl;
        if (!port.empty()) portName_ = port;
        SoapClientPtr client = soap();
        client->init(wsdlFile_, BStr(), portName_, BStr());
        // A time-out that cannot be set is the caller's error; the attempt
        // limit and the pause then keep their values.
        client->setProperty(u"Timeout", Value(kInitTimeoutMs));
        client->setProperty(u"ConnectTimeout", Value(kInitTimeoutMs));
        // These overwrite what SetReintentos and SetSleepReintentos set, so a caller's own values
        // must be given after Init. The same holds for SetTimeout.
        reintentos_ = 10;
        sleepReintentos_ = 3;
    });
}

void TarvikWS::SetTimeout(int16_t segundos) {
    // Computed in 32 bits because 33 seconds already exceed 16 as milliseconds; the largest
    // argument, 32767, gives 32767000. A negative argument is passed on as a negative number.
    const int32_t milliseconds = int32_t{segundos} * 1000;
    SoapClientPtr client = soap();
    client->setProperty(u"Timeout", Value(milliseconds));
    client->setProperty(u"ConnectTimeout", Value(milliseconds));
}

// With zero or less Attempts tries nothing and returns an empty reply: Authenticate then answers
// false, and the other operations raise error 1 with empty texts.
void TarvikWS::SetReintentos(int16_t cuantos) { reintentos_ = cuantos; }

void TarvikWS::SetSleepReintentos(int16_t segundos) { sleepReintentos_ = segundos; }

// The two texts are joined by a colon without a check: "proxy" and "8080" give "proxy:8080", and
// two empty texts give ":".
void TarvikWS::SetProxy(const BStr& proxyServer, const BStr& proxyPort) {
    BStr value;
    value.reserve(proxyServer.size() + 1 + proxyPort.size());
    value += proxyServer;
    value += u':';
    value += proxyPort;
    soap()->setProperty(u"ProxyServer", Value(std::move(value)));
}

// ---- retrying callers ----

template <typename Attempt>
auto TarvikWS::Attempts(const char16_t* operation, const Attempt& attempt) {
    // The reply has the type the attempt returns, BStr or std::string, and starts empty, which
    // lets the loop begin.
    decltype(attempt(std::declval<SoapClient&>())) reply;
    int16_t tries = 0;
    // An empty reply uses up an attempt and is repeated at once, while a failure is followed by
    // the pause. With a limit of 3, failures 1 and 2 pause and failure 3 throws; a third empty
    // reply is returned empty for the caller to judge. Exceptions other than AutomationError are
    // not retried.
    while (reply.empty() && tries < reintentos_) {
        ++tries;
        if (trace_) trace_->attemptBegin(operation, tries);
        try {
            // Asked for inside the try, so a client that cannot be created counts as a failed
            // attempt and is tried again.
            SoapClientPtr client = soap();
            reply = attempt(*client);
            if (trace_) trace_->attemptEnd(nullptr, reply.empty());
        } catch (const AutomationError& failure) {
            if (trace_) trace_->attemptEnd(&failure, false);
            // The loop goes on only while reply is empty, so a failed attempt must leave nothing
            // in it.
            reply.clear();
            // The last failure is raised anew from its number and description alone; its source is
            // not passed on.
            if (tries >= reintentos_) throw AutomationError(failure.number(), failure.description());
            Basico::SleepSeconds(sleepReintentos_, sleeper_);
        }
    }
    return reply;
}

BStr TarvikWS::Retry(const char16_t* operation, const Arguments& arguments) {
    return Attempts(operation, [&](SoapClient& client) { return client.invoke(operation, arguments()); });
}

// Every attempt of a call sends the same arguments (Token and Esnif do not
// change during a call), so they are made once per call.
BStr TarvikWS::CallAuthenticate(const BStr& user, const BStr& pass, const BStr& esnif) {
    const std::vector<BStr> args = argumentsOf(user, pass, esnif);
    // The written return type hands back args itself; a deduced one would copy the vector at each
    // attempt.
    return Retry(u"Authenticate", [&]() -> const std::vector<BStr>& { return args; });
}

// The own esnif_ goes out twice, second and again just before the recipient, and an empty text
// closes the list. The arguments are views of members and of the caller's texts, which must stay
// unchanged until the last attempt is over.
std::string TarvikWS::CallSendMessage(const BStr& esnifRecepient, const BStr& typeMessage, const BStr& format,
                                      const BStr& message) {
    // The message's Base64 text is written straight into each attempt's
    // envelope.
    const std::vector<CallArgument> args{BStrView(token_),          BStrView(esnif_),  BStrView(typeMessage),
                                         BStrView(esnif_),          BStrView(esnifRecepient), BStrView(format),
                                         Base64Argument{BStrView(message)}, BStrView()};
    return Attempts(u"SendMessage", [&](SoapClient& client) { return client.invokeUtf8(u"SendMessage", args); });
}

BStr TarvikWS::CallGetPendingMessages(double from) {
    // The date text is formed within each attempt: a failure to form it is
    // a failed attempt.
    std::vector<BStr> args;
    // args lives outside the lambda because the returned reference is still read after the lambda
    // has ended.
    return Retry(u"GetPendingMessages", [&]() -> const std::vector<BStr>& {
        args = argumentsOf(token_, esnif_, Basico::DateToText(from));
        return args;
    });
}

// Calls the same operation as CallGetPendingMessages, but sends the caller's date text as given.
BStr TarvikWS::CallGetPendingMessagesStringDate(const BStr& sFrom) {
    const std::vector<BStr> args = argumentsOf(token_, esnif_, sFrom);
    return Retry(u"GetPendingMessages", [&]() -> const std::vector<BStr>& { return args; });
}

// There are two outcomes. With decoded set, message is already filled and the returned text is a
// mere placeholder; otherwise the whole checked reply is returned for ReadMessage. The caller must
// look at decoded first.
std::string TarvikWS::CallGetMessage(const BStr& trkId, TextRoom& message, bool& decoded) {
    const std::vector<CallArgument> args{BStrView(token_), BStrView(esnif_), BStrView(trkId)};
    return Attempts(u"GetMessage", [&](SoapClient& client) -> std::string {
        Utf8Result result = client.invokeUtf8Result(u"GetMessage", args);
        // The payload's characters are checked by the pass that decodes it;
        // anything else is checked first, inside the attempt, so that a
        // reply the client refuses is tried again as always.
        if (result.unchecked() && DecodeUnchecked(result, message)) {
            decoded = true;
            client.recycle(std::move(result.buffer));
            return std::string(kReplyPayloadAt, '0');  // not empty: the attempt succeeded
        }
        return result.take();
    });
}

BStr TarvikWS::CallGetEntregueseAdmitase(const BStr& tipoDoc, const BStr& nifConsignatario,
                                         const BStr& numEntregueseAdmitase,
                                         const BStr& refMatricula) {
    const std::vector<BStr> args =
        argumentsOf(token_, esnif_, tipoDoc, nifConsignatario, numEntregueseAdmitase, refMatricula);
    return Retry(u"GetEntregueseAdmitase", [&]() -> const std::vector<BStr>& { return args; });
}

BStr TarvikWS::CallGetImportManifest(const BStr& portOfCall) {
    const std::vector<BStr> args = argumentsOf(token_, esnif_, portOfCall);
    return Retry(u"GetImportManifest", [&]() -> const std::vector<BStr>& { return args; });
}

BStr TarvikWS::CallGetEscala(const BStr& portOfCall) {
    const std::vector<BStr> args = argumentsOf(token_, esnif_, portOfCall);
    return Retry(u"GetEscala", [&]() -> const std::vector<BStr>& { return args; });
}

BStr TarvikWS::CallGenericWS(const BStr& pFunction, const BStr& pParams, const BStr& pFldS,
                             const BStr& pRegS) {
    const std::vector<BStr> args = argumentsOf(token_, esnif_, pFunction, pParams, pFldS, pRegS);
    return Retry(u"GenericWS", [&]() -> const std::vector<BStr>& { return args; });
}

// ---- authentication ----

namespace {

// The text with every occurrence of the password, as it stands and as XML
// escapes it, replaced by asterisks.
BStr withoutPassword(BStr text, const BStr& password) {
    auto hide = [&text](const BStr& secret) {
        // The step of 8 is the mask's length, so the search never looks inside a mask just
        // written. With the password "*", "a*b" becomes "a********b" and the search resumes at the
        // "b"; without the step it would never end.
        for (size_t pos = 0; (pos = text.find(secret, pos)) != BStr::npos; pos += 8)
            text.replace(pos, secret.size(), u"********");
    };
    // An empty text is found at every position, so hiding it would insert masks without end.
    if (password.empty()) return text;
    hide(password);
    BStr escaped;
    for (char16_t c : password) {
        switch (c) {
            case u'&': escaped += u"&amp;"; break;
            case u'<': escaped += u"&lt;"; break;
            case u'>': escaped += u"&gt;"; break;
            case u'"': escaped += u"&quot;"; break;
            case u'\'': escaped += u"&apos;"; break;
            default: escaped += c;
        }
    }
    // The second pass is needed only where escaping changed something: "a&b" is also hidden as
    // "a&amp;b".
    if (escaped != password) hide(escaped);
    return text;
}

}  // namespace

// A server that echoes the password in a fault or in a refusal never puts it
// into an error the caller may show or log: whatever SOAP client the object
// drives, the password is masked in the error's source and description.
bool TarvikWS::Authenticate(const BStr& user, const BStr& pass, const BStr& esnif) {
    return Traced("Authenticate", [&] {
        // Must precede the first attempt, whose trace lines could already show the password.
        if (trace_) trace_->maskPassword(pass);
        BStr reply;
        try {
            reply = CallAuthenticate(user, pass, esnif);
        } catch (const AutomationError& e) {
            if (e.hasSource())
                throw AutomationError(e.number(), withoutPassword(e.source(), pass),
                                      withoutPassword(e.description(), pass));
            throw AutomationError(e.number(), withoutPassword(e.description(), pass));
        }
        // token_ and esnif_ change together and only on "00", so a failed login leaves the earlier
        // session's values in place. The token is copied because parts only views the local reply.
        if (const ReplyParts<char16_t> parts = splitReply(reply); parts.ok()) {
            token_ = BStr(parts.payload);
            esnif_ = esnif;
            if (trace_) trace_->maskToken(token_);
            return true;
        }
        // No reply after the last attempt is answered with false, whereas a reply with another
        // status raises an error.
        if (reply.empty()) return false;
        raiseReply(withoutPassword(reply, pass));
    });
}

// ---- message submission ----

void TarvikWS::SendMessage(const BStr& esnifRecepient, const BStr& typeMessage,
                           const BStr& message, const BStr& format, int32_t& result) {
    Traced("SendMessage", [&] {
        // The converted reply needs a name of its own, as parts views it until the number has been
        // read.
        const BStr reply = fromUtf8(CallSendMessage(esnifRecepient, typeMessage, format, message));
        const ReplyParts<char16_t> parts = splitReply(reply);
        if (!parts.ok()) {
            // Set before the throw, so that a caller who catches the refusal finds -1. When the
            // call itself fails, result keeps the value it had.
            result = -1;
            raiseReply(reply);
        }
        result = textToInt32(parts.payload);
    });
}

int32_t TarvikWS::SendMessage(const BStr& esnifRecepient, const BStr& typeMessage,
                              const BStr& message, const BStr& format) {
    int32_t result = 0;
    // A refusal leaves here as an exception, so callers of this overload never see the -1.
    SendMessage(esnifRecepient, typeMessage, message, format, result);
    return result;
}

// ---- pending-message synchronisation ----

int16_t TarvikWS::ParsePendingList(BStr reply) {
    // The bare "00" has no separator to skip: the payload cut fails.
    if (!splitReply(reply).separated) throwError(errnum::kInvalidArgument);
    // The old list is given up only from here on; a reply that is too short has failed above and
    // left it intact. The reply is moved before any view is taken, because the entries are
    // measured against the stored text.
    pendingText_ = std::move(reply);
    pendingEntries_.clear();
    const BStrView text(pendingText_);
    const BStrView payload = splitReply(text).payload;
    int16_t count = 0;
    const std::optional<BStrView> last = SplitPendingPayload(payload, [&](BStrView entry) {
        // Entries are kept as offset and length within the whole reply, not within the payload:
        // one at the payload's start is stored at 3. This spares a copy of each entry.
        pendingEntries_.emplace_back(static_cast<size_t>(entry.data() - text.data()), entry.size());
        count = add16(count, 1);
    });
    // When the split yields no last part, both values keep those of an earlier synchronisation.
    if (last) {
        lastSyncText_.assign(last->data(), last->size());
        lastSync_ = Basico::TextToDate(*last);
    }
    return count;
}

// A refusal sets -1 and keeps the previous list. On success result is assigned only after the list
// has been parsed.
void TarvikWS::ReadPendingReply(BStr reply, int16_t& result) {
    if (!splitReply(reply).ok()) {
        result = -1;
        raiseReply(reply);
    }
    result = ParsePendingList(std::move(reply));
}

// Counts from 0 and checks nothing, so callers test the range first. The view holds only until the
// next synchronisation replaces pendingText_.
BStrView TarvikWS::pendingEntry(size_t index) const {
    const auto& [at, length] = pendingEntries_[index];
    return BStrView(pendingText_).substr(at, length);
}

void TarvikWS::GetPendingMessages(double from, int16_t& result) {
    Traced("GetPendingMessages", [&] { ReadPendingReply(CallGetPendingMessages(from), result); });
}

int16_t TarvikWS::GetPendingMessages(double from) {
    int16_t result = 0;
    GetPendingMessages(from, result);
    return result;
}

void TarvikWS::GetPendingMessagesStringDate(const BStr& sFrom, int16_t& result) {
    Traced("GetPendingMessagesStringDate",
           [&] { ReadPendingReply(CallGetPendingMessagesStringDate(sFrom), result); });
}

int16_t TarvikWS::GetPendingMessagesStringDate(const BStr& sFrom) {
    int16_t result = 0;
    GetPendingMessagesStringDate(sFrom, result);
    return result;
}

int16_t TarvikWS::ListPendingCount() const {
    return narrow16(static_cast<int64_t>(pendingEntries_.size()));
}

BStr TarvikWS::ListPendingFullItem(int16_t pos) const {
    // Positions count from 1. A negative one is compared as 0, since its cast to size_t would be
    // huge. With two entries, 3 raises the item error here, while 0 and -1 pass on to the
    // subscript error below.
    if (static_cast<size_t>(pos > 0 ? pos : 0) > pendingEntries_.size())
        throw AutomationError(errnum::kItemOutOfRange, u"Item fuera de rango", BStr());
    if (pos < 1) throwError(errnum::kSubscript);
    return BStr(pendingEntry(static_cast<size_t>(pos - 1)));
}

BStr TarvikWS::ListPendingTrkIdItem(int16_t pos) const {
    // Unlike ListPendingFullItem, both ends of the range raise the subscript error here. Testing
    // pos < 1 first keeps negative values away from the cast.
    if (pos < 1 || static_cast<size_t>(pos) > pendingEntries_.size()) throwError(errnum::kSubscript);
    return GetTrkId(BStr(pendingEntry(static_cast<size_t>(pos - 1))));
}

// ---- message retrieval ----

BStr TarvikWS::GetMessage(const BStr& trkId) {
    BStrRoom message;
    GetMessage(trkId, message);
    return message.take();
}

void TarvikWS::GetMessage(const BStr& trkId, TextRoom& message) {
    Traced("GetMessage", [&] {
        bool decoded = false;
        std::string reply = CallGetMessage(trkId, message, decoded);
        // message is filled and the buffer has gone back to the client, so the placeholder reply
        // must not be read.
        if (decoded) return;
        ReadMessage(reply, message);
        // The reply's room, for the client's next reply.
        soap()->recycle(std::move(reply));
    });
}

// False means only that the reply must take the checked way. Even a refusal is not raised here,
// because its text is still unchecked and the client's check may throw its own error or change it.
bool TarvikWS::DecodeUnchecked(const Utf8Result& result, TextRoom& message) {
    const std::string_view text = result.text();
    const std::optional<ReplyParts<char>> parts = splitReplyUtf8(text);
    if (!parts || !parts->ok()) return false;
    // The decoder sees the payload only, so the three characters before it are tested here. An "&"
    // as separator is ASCII and passes splitReplyUtf8, yet in XML it begins an escape.
    for (size_t i = 0; i < parts->payloadAt; ++i)
        if (!base64::isPlainText(text[i])) return false;
    return base64::decodePlainUtf8(text.substr(parts->payloadAt), message);
}

// Takes a checked reply and may use up its contents. A reply of fewer than three characters goes
// the text way: a bare "00" is accepted there with an empty payload.
void TarvikWS::ReadMessage(std::string& reply, TextRoom& message) {
    // Where the status and its separator are ASCII, the payload is decoded
    // straight from the UTF-8; otherwise the reply is read as text, as every
    // other reply is.
    if (const std::optional<ReplyParts<char>> parts = splitReplyUtf8(reply)) {
        // A refusal is converted whole, as the error carries the full reply.
        if (!parts->ok()) raiseReply(fromUtf8(reply));
        const size_t payloadAt = parts->payloadAt;
        Basico::DecodeBase64Utf8(std::move(reply), payloadAt, message);
        return;
    }
    BStr text = fromUtf8(reply);
    // Lets the UTF-8 form go before decoding, so that a large message is not held in both forms.
    reply = std::string();
    const ReplyParts<char16_t> parts = splitReply(text);
    if (!parts.ok()) raiseReply(text);
    // The payload decoded within the reply's own room.
    const size_t payloadAt = parts.payloadAt;
    message.assign(Basico::DecodeBase64Text(std::move(text), payloadAt));
}

BStr TarvikWS::GetMessageByLong(int32_t trkId) {
    BStrRoom message;
    GetMessageByLong(trkId, message);
    return message.take();
}

void TarvikWS::GetMessageByLong(int32_t trkId, TextRoom& message) {
    Traced("GetMessageByLong", [&] {
        // The number is written in decimal and gets a fixed ending: 1234 becomes "1234_1".
        BStr id = decimal(trkId);
        id += u"_1";
        GetMessage(id, message);
    });
}

// Cuts at the first dot: "1234_1.A.B" gives "1234_1", and a dot at the start gives an empty text.
// A text without a dot is an error.
BStr TarvikWS::GetTrkId(const BStr& s) const {
    const size_t dot = s.find(u'.');
    if (dot == BStr::npos) throwError(errnum::kInvalidArgument);
    return s.substr(0, dot);
}

// ---- port document queries and the generic call ----

BStr TarvikWS::GetEntregueseAdmitase(const BStr& tipoDoc, const BStr& nifConsignatario,
                                     const BStr& numEntregueseAdmitase,
                                     const BStr& refMatricula) {
    return Traced("GetEntregueseAdmitase", [&] {
        // The payload is cut inside the traced body, so that a refused reply is recorded as the
        // call's error and not as a success.
        return acceptedPayload(
            CallGetEntregueseAdmitase(tipoDoc, nifConsignatario, numEntregueseAdmitase, refMatricula));
    });
}

BStr TarvikWS::GetImportManifest(const BStr& portOfCall) {
    return Traced("GetImportManifest", [&] { return acceptedPayload(CallGetImportManifest(portOfCall)); });
}

BStr TarvikWS::GetEscala(const BStr& portOfCall) {
    return Traced("GetEscala", [&] { return acceptedPayload(CallGetEscala(portOfCall)); });
}

BStr TarvikWS::GetGenericWS(const BStr& pFunction, const BStr& pParams, const BStr& pFldS,
                            const BStr& pRegS) {
    // The trace names the call GetGenericWS, while its attempts carry the operation's name,
    // GenericWS.
    return Traced("GetGenericWS", [&] { return acceptedPayload(CallGenericWS(pFunction, pParams, pFldS, pRegS)); });
}

}  // namespace tarvik
