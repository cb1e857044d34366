/*
 * Binds one port of a service description and calls its operations. init reads the description and
 * sets port_, and until it has succeeded a call is refused. The invoke methods take one path:
 * operation finds the bound operation, envelope writes the arguments between cached fixed text,
 * and call sends the result through exchange and hands the response to a reader. Description
 * fetches go through exchange too, so the trace and progress sinks see both. request_,
 * envelopeRoom_, views_ and last_ are reused without a lock, so calls on one client must not
 * overlap.
 */
#include "soap/client.hpp"

#include "soap/binding.hpp"
#include "soap/description_fetch.hpp"
#include "soap/errors.hpp"
#include "soap/http_policy.hpp"
#include "soap/url_text.hpp"
#include "soap/xml_text.hpp"

namespace tarvik::soap {

namespace {

[[noreturn]] void invalidValue(const BStr& name, const std::string& what) {
    fail(Err::InvalidPropertyValue, "The connector property '" + toUtf8(name) + "' takes " + what);
}

}  // namespace

Client::Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
Client::~Client() = default;

bool Client::setTrace(TraceSink sink, std::vector<std::string> secrets) {
    trace_ = std::move(sink);
    secrets_.clear();
    for (std::string& secret : secrets)
        if (!secret.empty()) secrets_.push_back(std::move(secret));
    return true;
}

bool Client::setProgress(ProgressSink sink) {
    progress_ = std::move(sink);
    return true;
}

bool Client::setExchangeReport(ProgressSink sink) {
    report_ = std::move(sink);
    return true;
}

std::vector<std::string> Client::secretsRaw() const {
    std::vector<std::string> all = secrets_;
    if (!settings_.authPassword.empty()) all.push_back(settings_.authPassword);
    if (!settings_.proxyPassword.empty()) all.push_back(settings_.proxyPassword);
    return all;
}

void Client::trace(TraceKind kind, std::string text) const {
    if (trace_) trace_(kind, maskSecrets(text, secretsRaw()));
}

std::optional<std::vector<BStr>> Client::operationNames() const {
    std::vector<BStr> names;
    if (port_)
        for (const BoundOperation& op : port_->operations) names.push_back(fromUtf8(op.name));
    return names;
}

HttpResponse Client::exchange(HttpRequest& request, bool description, const TransportSettings& settings) {
    if (trace_) {
        std::string t = request.method + " " + shownUrl(request.url) + "\n";
        for (const auto& [name, value] : request.headers) {
            const std::string lower = lowerAscii(name);
            // Left out whole rather than masked: basic authentication carries user and password in
            // Base64, where a search for the raw password would not find it.
            if (lower == "authorization" || lower == "proxy-authorization") continue;
            t += name + ": " + value + "\n";
        }
        t += "\n";
        t += request.body;
        trace(description ? TraceKind::DescriptionRequest : TraceKind::Request, std::move(t));
    }
    // The transport's figures paced: the first, then one per interval.
    struct Pace {
        bool reported = false;
        std::chrono::steady_clock::time_point last;
    };
    // The call operator of this lambda is const, so the pace sits behind a shared pointer; copies
    // of the callback then also share one pace. The sink is a copy and stays usable if progress_
    // is replaced meanwhile.
    if (progress_)
        request.progress = [sink = progress_, pace = std::make_shared<Pace>()](const TransferProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            // With the 100 ms interval, figures at 0, 40 and 100 ms give reports at 0 and 100.
            // Those at 40 are dropped, not held back for later.
            if (pace->reported && now - pace->last < kProgressInterval) return;
            pace->reported = true;
            pace->last = now;
            sink(p);
        };
    try {
        HttpResponse r = transport_->send(request, settings);
        // The final figures skip the pacing, so the last report is complete even when the one
        // before it came under 100 ms earlier.
        if (progress_ || report_) {
            const auto sent = static_cast<int64_t>(request.body.size());
            const auto received = static_cast<int64_t>(r.body.size());
            const TransferProgress final{sent, sent, received, received, r.status};
            if (progress_) progress_(final);
            if (report_) report_(final);
        }
        if (trace_)
            trace(description ? TraceKind::DescriptionReply : TraceKind::Reply,
                  std::to_string(r.status) + "\n\n" + r.body);
        return r;
    } catch (const AutomationError& e) {
        if (trace_) trace(TraceKind::Failure, toUtf8(e.description()));
        throw;
    }
}

void Client::init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName, const BStr& wsmlFile) {
    // prepared_ is keyed by, and last_ points to, operations inside port_, so both are emptied
    // before it goes. A new operation could otherwise land at an old address and be given the old
    // envelope text. Since this comes before the checks, a failed init leaves the client
    // uninitialised, not on its former port.
    prepared_.clear();
    last_ = nullptr;
    port_.reset();
    if (!wsmlFile.empty())
        fail(Err::WsmlNotSupported, "A WSML file (" + toUtf8(wsmlFile) + ") is not supported; pass the empty text");
    const std::string location = toUtf8(wsdlLocation);
    if (location.empty()) fail(Err::WsdlUnreadable, "No service description was given");
    // The description and its imports under one time-out and one size limit.
    Definitions defs = readDescription(location, settings_, [this](HttpRequest& request, const TransportSettings& s) {
        return exchange(request, true, s);
    });
    // Assigned only once everything has resolved. The operations are not changed after this, which
    // keeps the pointers in prepared_ and last_ good.
    port_ = std::make_unique<BoundPort>(resolvePort(defs, toUtf8(serviceName), toUtf8(portName), shownUrl(location)));
}

std::string Client::endpoint() const {
    if (!endPointOverride_.empty()) return toUtf8(endPointOverride_);
    return port_ ? port_->address : std::string();
}

const BoundOperation& Client::operation(const BStr& operation) const {
    if (!port_) fail(Err::NotInitialised, "The SOAP client has not been initialised from a service description");
    // The shortcut compares the name exactly as asked for: after a call to "Add", asking for "add"
    // misses it and goes through find. last_ is tested because lastName_ outlives a reset of the
    // port.
    if (last_ && operation == lastName_) return *last_;
    const std::string name = toUtf8(operation);
    const BoundOperation* op = port_->find(name);
    if (!op) fail(Err::UnknownOperation, "The port '" + port_->port + "' has no operation '" + name + "'");
    lastName_ = operation;
    last_ = op;
    return *op;
}

// An entry lasts until the next init. The map's elements do not move when it grows, so the
// reference stays valid while other operations are added. If envelopeParts fails, nothing is
// stored.
const Client::Prepared& Client::prepared(const BoundOperation& op) {
    auto it = prepared_.find(&op);
    if (it == prepared_.end()) it = prepared_.emplace(&op, Prepared{envelopeParts(op), requestHeaders(op)}).first;
    return it->second;
}

std::string Client::envelope(const BoundOperation& op, const std::vector<CallArgument>& arguments) {
    // A wrong count fails before anything else, as writing the envelope
    // afresh checks it.
    if (arguments.size() != op.params.size()) return writeEnvelope(op, arguments);
    // Written into the room of the last large envelope, which is let go
    // when this one needs far less.
    std::string out = envelopeRoom_.take();
    writeEnvelope(prepared(op).envelope, op, arguments, out);
    return out;
}

template <typename Read>
auto Client::call(const BoundOperation& op, std::string body, Read&& read) {
    HttpRequest& req = request_;
    // The envelope, and a progress callback, are the call's own, whatever
    // its outcome.
    struct Release {
        HttpRequest& r;
        ~Release() {
            // Assigning a new string frees the memory, which clear would keep. This matters when
            // the exchange throws, for on success the body has already been offered to
            // envelopeRoom_.
            r.body = std::string();
            // exchange sets the callback only when there is a progress sink. One left here would
            // go on reporting to a sink that setProgress has since removed.
            r.progress = nullptr;
        }
    } release{req};
    if (endPointOverride_.empty()) req.url = port_->address;
    else req.url = toUtf8(endPointOverride_);
    req.headers = prepared(op).headers;
    req.body = std::move(body);
    // Reading the reply counts against the call's time-out, as its transfer does.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(requestTimeoutMs(settings_));
    HttpResponse r = exchange(req, false, settings_);
    // Has to follow the exchange, which still needs the body for the trace and the byte counts.
    envelopeRoom_.keep(std::move(req.body));  // a large envelope's room, for the next call
    auto result = read(r, req.url, deadline);
    // Comes after read has returned: a reader that hands the body on as its result has taken it
    // out by then. If read throws, the body is dropped and not recycled.
    transport_->recycle(std::move(r.body));  // what the reader left of the body
    return result;
}

BStr Client::invoke(const BStr& operation, const std::vector<BStr>& arguments) {
    const BoundOperation& op = this->operation(operation);
    views_.assign(arguments.begin(), arguments.end());
    std::string body = envelope(op, views_);
    // The views refer to the caller's arguments and must not be used past the writing. clear
    // leaves the vector's own room for the next call.
    views_.clear();
    return call(op, std::move(body), [&](HttpResponse& r, const std::string& url, auto deadline) {
        return readReplyInPlace(op, r.status, r.body, url, secretsRaw(), deadline);
    });
}

std::string Client::invokeUtf8(const BStr& operation, const std::vector<CallArgument>& arguments) {
    const BoundOperation& op = this->operation(operation);
    return call(op, envelope(op, arguments), [&](HttpResponse& r, const std::string& url, auto deadline) {
        return readReplyUtf8InPlace(op, r.status, r.body, url, secretsRaw(), deadline);
    });
}

// The result may be checked after this returns, and that check uses op, which lives in port_. init
// must therefore not be called again, nor the client destroyed, until the result has been checked.
Utf8Result Client::invokeUtf8Result(const BStr& operation, const std::vector<CallArgument>& arguments) {
    const BoundOperation& op = this->operation(operation);
    return call(op, envelope(op, arguments), [&](HttpResponse& r, const std::string& url, auto deadline) {
        return readReplyUtf8Unchecked(op, r.status, r.body, url, secretsRaw(), deadline);
    });
}

namespace {

int32_t numberOf(const BStr& name, const Value& value, const char* what) {
    if (value.isEmpty()) invalidValue(name, what);
    try {
        return value.toInt32();
    } catch (const AutomationError&) {
        invalidValue(name, what);
    }
}

// A value as a switch: a boolean, a number (zero is false) or the texts
// "True" and "False" in any case, or a number's text, as automation converts
// them.
bool switchOf(const BStr& name, const Value& value) {
    const char* what = "True or False";
    if (value.isEmpty() || value.isNull()) invalidValue(name, what);
    if (const bool* b = std::get_if<bool>(&value.storage())) return *b;
    // Fractions are tested as they are: 0.4 is true, while the conversion to a whole number at the
    // end would make it 0 and so false.
    if (const double* d = std::get_if<double>(&value.storage())) return *d != 0;
    if (const float* f = std::get_if<float>(&value.storage())) return *f != 0;
    if (value.isText()) {
        const std::string text = toUtf8(value.text());
        if (equalsNoCase(text, "true")) return true;
        if (equalsNoCase(text, "false")) return false;
    }
    try {
        return value.toInt32() != 0;
    } catch (const AutomationError&) {
        invalidValue(name, what);
    }
}

// "host:port" or "[v6]:port" as the transport takes it, with 80 when no
// port is given; empty for "" and ":". Fails for anything else, without
// repeating a value that holds user information (it may hold a password).
std::string proxySetting(const BStr& name, const std::string& s) {
    const HostPort parts = splitHostPort(s);
    const std::string host(parts.host);
    std::string port(parts.port);
    // Has to come before form is built, as form quotes the value and would put a password into the
    // error.
    if (s.find('@') != std::string::npos)
        invalidValue(name, "a server and port as host:port, without user information (ProxyUser and "
                           "ProxyPassword carry the proxy's credentials)");
    const std::string form = "a server and port as host:port (port 1 to 65535), not '" + s + "'";
    // ":8080" is refused, whereas "" and ":" pass with port 80 filled in and come out as the empty
    // text, meaning no proxy.
    if (host.empty() && !port.empty()) invalidValue(name, form);
    if (port.empty()) port = "80";
    // The length and digit tests stand first so that stol sees one to five digits: it can neither
    // throw nor overflow, its largest result being 99999. Both "0" and "65536" then fail the
    // range.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) < 1 ||
        std::stol(port) > 65535 || host.find_first_of(" /") != std::string::npos)
        invalidValue(name, form);
    return host.empty() ? std::string() : host + ":" + port;
}

}  // namespace

// Each row gives the fields in Property's order. The functions capture nothing and so fit its
// plain function pointers. The texts are only descriptions: changing a default there changes no
// setting.
const std::vector<Client::Property>& Client::properties() {
    static const std::vector<Property> table = {
        {"Timeout", "milliseconds, whole request", "120000", "zero or negative: 120000",
         [](const Client& c) { return Value(c.settings_.timeoutMs); },
         [](Client& c, const BStr& n, const Value& v) {
             // numberOf throws before the assignment, so a refused value leaves the old one. Zero
             // and negative numbers are stored and read back as given.
             c.settings_.timeoutMs = numberOf(n, v, "a number of milliseconds");
         }},
        {"ConnectTimeout", "milliseconds, connection set-up", "120000", "zero or negative: 120000",
         [](const Client& c) { return Value(c.settings_.connectTimeoutMs); },
         [](Client& c, const BStr& n, const Value& v) {
             c.settings_.connectTimeoutMs = numberOf(n, v, "a number of milliseconds");
         }},
        {"ProxyServer", "`host:port`, `[v6address]:port`", "empty",
         "empty or `:` means no proxy; no port means 80. A value with user information (`user:pw@host`) is "
         "refused without being repeated; the credentials go in `ProxyUser` and `ProxyPassword`. Proxies from "
         "the environment are never used",
         [](const Client& c) { return Value(c.proxyServer_); },
         [](Client& c, const BStr& n, const Value& v) {
             BStr given = v.toText();
             // Checked first, so that a refused value changes neither field. "proxy" is stored for
             // the transport as "proxy:80" but reads back as "proxy".
             c.settings_.proxy = proxySetting(n, toUtf8(given));
             c.proxyServer_ = std::move(given);
         }},
        {"ProxyUser", "text", "empty", "HTTP basic authentication with the proxy",
         [](const Client& c) { return Value(fromUtf8(c.settings_.proxyUser)); },
         [](Client& c, const BStr&, const Value& v) { c.settings_.proxyUser = toUtf8(v.toText()); }},
        {"ProxyPassword", "text", "empty", "reads back empty", [](const Client&) { return Value(BStr()); },
         [](Client& c, const BStr&, const Value& v) { c.settings_.proxyPassword = toUtf8(v.toText()); }},
        {"AuthUser", "text", "empty", "HTTP basic authentication with the service",
         [](const Client& c) { return Value(fromUtf8(c.settings_.authUser)); },
         [](Client& c, const BStr&, const Value& v) { c.settings_.authUser = toUtf8(v.toText()); }},
        {"AuthPassword", "text", "empty", "reads back empty", [](const Client&) { return Value(BStr()); },
         [](Client& c, const BStr&, const Value& v) { c.settings_.authPassword = toUtf8(v.toText()); }},
        {"EndPointURL", "http or https URL", "the port's SOAP address",
         "setting it overrides the address; the empty text restores it",
         [](const Client& c) { return Value(fromUtf8(c.endpoint())); },
         [](Client& c, const BStr& n, const Value& v) {
             BStr url = v.toText();
             if (!url.empty() && !isNetworkUrl(toUtf8(url))) invalidValue(n, "an http or https URL");
             c.endPointOverride_ = std::move(url);
         }},
        {"CAFile", "path of a PEM file", "empty",
         "extra trusted CAs, on top of the system's store (tests, private platforms)",
         [](const Client& c) { return Value(fromUtf8(c.settings_.caFile)); },
         [](Client& c, const BStr&, const Value& v) { c.settings_.caFile = toUtf8(v.toText()); }},
        {"MaxReplyBytes", "bytes", "268435456 (256 MiB)",
         "the most a reply body may hold, counted after inflating a compressed one; zero or negative: "
         "268435456. Past it the transport stops reading and the call fails with `ReplyTooLarge`",
         [](const Client& c) { return Value(static_cast<int32_t>(c.settings_.maxReplyBytes)); },
         [](Client& c, const BStr& n, const Value& v) {
             const int32_t limit = numberOf(n, v, "a number of bytes");
             // Replaced here, unlike the time-outs, so setting 0 reads back as the default. Values
             // come from an int32 or are that default, which keeps the narrowing in the read
             // function lossless.
             c.settings_.maxReplyBytes = limit > 0 ? limit : TransportSettings::kDefaultMaxReplyBytes;
         }},
        {"KeepAlive", "True or False", "True",
         "False closes the connection after each call (and says `Connection: close`), for a server that serves "
         "one connection at a time (SOAP::Lite's HTTP daemon): there two objects that each keep a connection "
         "open make the second one's calls wait until they time out",
         [](const Client& c) { return Value(c.settings_.keepAlive); },
         [](Client& c, const BStr& n, const Value& v) { c.settings_.keepAlive = switchOf(n, v); }},
    };
    return table;
}

const Client::Property& Client::property(const BStr& name) {
    const std::string key = toUtf8(name);
    for (const Property& p : properties())
        if (equalsNoCase(p.name, key)) return p;
    fail(Err::UnknownProperty, "The connector property '" + key + "' is not known");
}

// The name is passed on as the caller spelled it, so an error shows that spelling.
void Client::setProperty(const BStr& name, const Value& value) { property(name).write(*this, name, value); }

Value Client::getProperty(const BStr& name) { return property(name).read(*this); }

SoapClientPtr makeClient() { return makeClient(makeDefaultTransport()); }

SoapClientPtr makeClient(std::unique_ptr<Transport> transport) {
    return std::make_shared<Client>(std::move(transport));
}

SoapClientFactory clientFactory() {
    return [] { return makeClient(); };
}

}  // namespace tarvik::soap
