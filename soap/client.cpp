#include "soap/client.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "soap/binding.hpp"
#include "soap/errors.hpp"
#include "soap/url_text.hpp"
#include "soap/xml_text.hpp"

namespace tarvik::soap {

namespace {

std::filesystem::path pathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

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

HttpResponse Client::exchange(HttpRequest& request, bool description) {
    if (trace_) {
        std::string t = request.method + " " + shownUrl(request.url) + "\n";
        for (const auto& [name, value] : request.headers) {
            const std::string lower = lowerAscii(name);
            if (lower == "authorization" || lower == "proxy-authorization") continue;
            t += name + ": " + value + "\n";
        }
        t += "\n";
        t += request.body;
        trace(description ? TraceKind::DescriptionRequest : TraceKind::Request, std::move(t));
    }
    try {
        HttpResponse r = transport_->send(request, settings_);
        if (trace_)
            trace(description ? TraceKind::DescriptionReply : TraceKind::Reply,
                  std::to_string(r.status) + "\n\n" + r.body);
        return r;
    } catch (const AutomationError& e) {
        if (trace_) trace(TraceKind::Failure, toUtf8(e.description()));
        throw;
    }
}

std::string Client::fetch(const std::string& location) {
    if (isNetworkUrl(location)) {
        HttpRequest req;
        req.method = "GET";
        req.url = location;
        req.redirects = Redirects::SameScheme;
        HttpResponse r = exchange(req, true);
        if (r.status != 200)
            fail(Err::WsdlUnreadable, "The service description " + shownUrl(location) + " could not be fetched (HTTP " +
                                          std::to_string(r.status) + ")");
        return std::move(r.body);
    }
    std::string path = location;
    if (isFileUrl(location)) {
        path = filePathOfUrl(location).value_or(std::string());
        if (path.empty()) fail(Err::WsdlUnreadable, "The file URL " + shownUrl(location) + " names no local file");
    } else if (location.find("://") != std::string::npos) {
        fail(Err::WsdlUnreadable, "The service description " + shownUrl(location) +
                                      " is neither a file nor an http or https URL");
    }
    // The system reads a name up to its first NUL: one inside would open
    // another file than the one named.
    if (path.find('\0') != std::string::npos)
        fail(Err::WsdlUnreadable, "The service description " + shownUrl(location) + " holds a NUL character in its name");
    std::error_code ec;
    if (std::filesystem::is_directory(pathOf(path), ec))
        fail(Err::WsdlUnreadable, "The service description " + path + " is a folder, not a file");
    std::ifstream in(pathOf(path), std::ios::binary);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    if (!in || in.bad()) fail(Err::WsdlUnreadable, "The service description file " + path + " cannot be read");
    return s.str();
}

void Client::init(const BStr& wsdlLocation, const BStr& serviceName, const BStr& portName, const BStr& wsmlFile) {
    port_.reset();
    if (!wsmlFile.empty())
        fail(Err::WsmlNotSupported, "A WSML file (" + toUtf8(wsmlFile) + ") is not supported; pass the empty text");
    const std::string location = toUtf8(wsdlLocation);
    if (location.empty()) fail(Err::WsdlUnreadable, "No service description was given");
    Definitions defs = parseWsdl(location, [this](const std::string& where) { return fetch(where); });
    port_ = std::make_unique<BoundPort>(resolvePort(defs, toUtf8(serviceName), toUtf8(portName), shownUrl(location)));
}

std::string Client::endpoint() const {
    if (!endPointOverride_.empty()) return toUtf8(endPointOverride_);
    return port_ ? port_->address : std::string();
}

BStr Client::invoke(const BStr& operation, const std::vector<BStr>& arguments) {
    if (!port_) fail(Err::NotInitialised, "The SOAP client has not been initialised from a service description");
    const std::string name = toUtf8(operation);
    const BoundOperation* op = port_->find(name);
    if (!op) fail(Err::UnknownOperation, "The port '" + port_->port + "' has no operation '" + name + "'");
    HttpRequest req;
    req.url = endpoint();
    req.headers = requestHeaders(*op);
    req.body = buildEnvelope(*op, arguments);
    // Reading the reply counts against the call's time-out, as its transfer does.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(settings_.timeoutMs > 0 ? settings_.timeoutMs : 120000);
    HttpResponse r = exchange(req, false);
    return readReply(*op, r.status, r.body, shownUrl(req.url), secretsRaw(), deadline);
}

void Client::setProperty(const BStr& name, const Value& value) {
    const std::string key = lowerAscii(toUtf8(name));
    auto millis = [&]() -> int32_t {
        if (value.isEmpty()) invalidValue(name, "a number of milliseconds");
        try {
            return value.toInt32();
        } catch (const AutomationError&) {
            invalidValue(name, "a number of milliseconds");
        }
    };
    auto text = [&]() { return value.toText(); };
    if (key == "timeout") {
        timeout_ = millis();
        settings_.timeoutMs = timeout_;
    } else if (key == "connecttimeout") {
        connectTimeout_ = millis();
        settings_.connectTimeoutMs = connectTimeout_;
    } else if (key == "proxyserver") {
        BStr v = text();
        const std::string s = toUtf8(v);
        // "host:port", "[v6]:port"; no port means 80; "" or ":" no proxy.
        std::string host = s, port;
        const size_t bracket = s.rfind(']');
        const size_t colon = s.rfind(':');
        if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
            host = s.substr(0, colon);
            port = s.substr(colon + 1);
        }
        // A value with user information in it is not repeated: it may hold a password.
        if (s.find('@') != std::string::npos)
            invalidValue(name, "a server and port as host:port, without user information (ProxyUser and "
                               "ProxyPassword carry the proxy's credentials)");
        const std::string form = "a server and port as host:port (port 1 to 65535), not '" + s + "'";
        if (host.empty() && !port.empty()) invalidValue(name, form);
        if (port.empty()) port = "80";
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) < 1 ||
            std::stol(port) > 65535 || host.find_first_of(" /") != std::string::npos)
            invalidValue(name, form);
        proxyServer_ = std::move(v);
        settings_.proxy = host.empty() ? std::string() : host + ":" + port;
    } else if (key == "proxyuser") {
        proxyUser_ = text();
        settings_.proxyUser = toUtf8(proxyUser_);
    } else if (key == "proxypassword") {
        settings_.proxyPassword = toUtf8(text());
    } else if (key == "authuser") {
        authUser_ = text();
        settings_.authUser = toUtf8(authUser_);
    } else if (key == "authpassword") {
        settings_.authPassword = toUtf8(text());
    } else if (key == "endpointurl") {
        BStr v = text();
        if (!v.empty() && !isNetworkUrl(toUtf8(v))) invalidValue(name, "an http or https URL");
        endPointOverride_ = std::move(v);
    } else if (key == "cafile") {
        caFile_ = text();
        settings_.caFile = toUtf8(caFile_);
    } else if (key == "maxreplybytes") {
        int32_t limit = 0;
        if (value.isEmpty()) invalidValue(name, "a number of bytes");
        try {
            limit = value.toInt32();
        } catch (const AutomationError&) {
            invalidValue(name, "a number of bytes");
        }
        settings_.maxReplyBytes = limit > 0 ? limit : TransportSettings::kDefaultMaxReplyBytes;
    } else {
        fail(Err::UnknownProperty, "The connector property '" + toUtf8(name) + "' is not known");
    }
}

Value Client::getProperty(const BStr& name) {
    const std::string key = lowerAscii(toUtf8(name));
    if (key == "timeout") return Value(timeout_);
    if (key == "connecttimeout") return Value(connectTimeout_);
    if (key == "proxyserver") return Value(proxyServer_);
    if (key == "proxyuser") return Value(proxyUser_);
    if (key == "authuser") return Value(authUser_);
    if (key == "proxypassword" || key == "authpassword") return Value(BStr());
    if (key == "endpointurl") return Value(fromUtf8(endpoint()));
    if (key == "cafile") return Value(caFile_);
    if (key == "maxreplybytes") return Value(static_cast<int32_t>(settings_.maxReplyBytes));
    fail(Err::UnknownProperty, "The connector property '" + toUtf8(name) + "' is not known");
}

SoapClientPtr makeClient() { return makeClient(makeDefaultTransport()); }

SoapClientPtr makeClient(std::unique_ptr<Transport> transport) {
    return std::make_shared<Client>(std::move(transport));
}

SoapClientFactory clientFactory() {
    return [] { return makeClient(); };
}

}  // namespace tarvik::soap
