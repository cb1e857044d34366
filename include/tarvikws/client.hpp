/// @file
/// @brief The C++ API: tarvikws::Client, one connection to the platform, with
/// UTF-8 texts, std::chrono durations and dates, bodies as bytes and one
/// exception type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tarvikws/error.hpp>

namespace tarvikws {

/// @brief A date and time as the platform gives them: local time, to the
/// second, with no time zone (the platform's date texts carry none).
using DateTime = std::chrono::local_seconds;

/// @brief One entry of the pending list: a message that waits for the caller.
///
/// The platform writes each entry as "TRACKINGID.TYPE.FORMAT.SENDER"
/// ("1001_1.IFTMIN.EDIFACT.A12345674"); the fields are the entry's pieces
/// between its "." characters, as they stand. Only the tracking id has a
/// meaning for the client; a piece the entry does not have is empty, and
/// whatever follows a fourth "." is in @ref entry only.
struct PendingMessage {
    /// The whole entry, as the platform wrote it.
    std::string entry;
    /// The text before the entry's first "."; what message() takes. Empty
    /// when the entry holds no "." (or starts with one).
    std::string trackingId;
    /// The message type the sender gave (the piece after the tracking id).
    std::string type;
    /// The format the sender gave (the third piece).
    std::string format;
    /// The sending company's identifier (the fourth piece).
    std::string sender;
};

/// @brief The messages that wait, and the platform's last synchronisation.
struct PendingList {
    /// The entries, in the order of the platform's reply.
    std::vector<PendingMessage> messages;
    /// The last synchronisation as the platform wrote it: a 14-digit date text
    /// (yyyymmddhhmmss). A reply without one leaves the value of the Client's
    /// previous synchronisation (empty on a new Client).
    std::string lastSyncText;
    /// @ref lastSyncText as a date and time (30 December 1899, 00:00:00 on a
    /// new Client).
    DateTime lastSync;
};

/// @brief What one traced event shows.
enum class TraceKind {
    DescriptionRequest,  ///< the request for the service description (or a document it imports)
    DescriptionReply,    ///< its reply: status and body
    Request,             ///< a SOAP request: method, URL, headers (credentials left out) and body
    Reply,               ///< its reply: status and body
    Failure,             ///< the transport failure of the request traced last
};

/// @brief Receives each traced event, on the calling thread, with every
/// password and the security token already reading "********".
using TraceSink = std::function<void(TraceKind kind, std::string_view text)>;

/// @brief One connection to the platform's web service, in the caller's
/// terms: UTF-8 texts, std::chrono durations and dates, bodies as bytes.
///
/// It drives the same engine as the COM component, member for member
/// (docs/com-reference.md): every call is tried again on failure up to the
/// attempt limit (setRetries()), with the pause of setRetryPause() between
/// attempts, and a reply whose status is not "00" fails with the Error
/// "ReplyStatus" carrying the whole reply. Every failure is a tarvikws::Error;
/// attempt() gives the non-throwing form of any call.
///
/// A Client belongs to one thread at a time: calls block that thread until
/// the reply has come (within the time-out) and take no lock. Move it, do not
/// share it.
///
/// A text argument must be UTF-8 (InvalidArgument otherwise); a text the
/// platform sends is given in UTF-8.
class Client {
public:
    /// @brief A client with our SOAP client (libcurl on Linux), not yet
    /// initialised: the time-out, proxy and connector settings may be made
    /// before init(), and then also govern the fetch of the service description.
    Client();
    /// @brief Releases the connection and everything the Client holds.
    ~Client();
    /// @brief Takes over other's connection and state; other may then only be destroyed or assigned to.
    Client(Client&& other) noexcept;
    /// @brief Takes over other's connection and state, releasing this one's.
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// @name Connection settings
    /// @{

    /// @brief Reads the service description and selects its port.
    ///
    /// Then sets both time-outs to 120 s, the attempt limit to 10 and the
    /// pause between attempts to 3 s; until init() has succeeded no call
    /// reaches the platform.
    /// @param wsdl path or http(s) URL of the service description (empty:
    ///   the one given before, at first "TarvikWS.wsdl")
    /// @param port the port of the description (empty: the one given
    ///   before, at first "rpcrouter")
    void init(std::string_view wsdl, std::string_view port = "rpcrouter");

    /// @brief The time-out of each exchange and of its connection set-up.
    /// @param timeout whole seconds, at most 32767 (Overflow beyond); zero
    ///   or negative: 120 s
    void setTimeout(std::chrono::seconds timeout);
    /// @brief The time-out of the connection set-up alone.
    /// @param timeout zero or negative: 120 s
    void setConnectTimeout(std::chrono::milliseconds timeout);
    /// @brief How many times each call is tried in all (init() sets 10).
    /// @param attempts at most 32767 (Overflow beyond); 0 or less: no call
    ///   reaches the platform
    void setRetries(int attempts);
    /// @brief The pause between two attempts of a call (init() sets 3 s).
    /// @param pause whole seconds, at most 32767; negative: no pause
    void setRetryPause(std::chrono::seconds pause);
    /// @brief The HTTP proxy for the calls (and a later init()'s fetch).
    /// @param host its host name or address (empty with an empty port: no proxy)
    /// @param port its port (empty: 80)
    void setProxy(std::string_view host, std::string_view port);
    /// @brief Sets a connector property of the SOAP client ("CAFile",
    /// "EndPointURL", "ProxyUser", "AuthPassword", ...; README.md lists them)
    /// to a text. Names are case-insensitive.
    /// @param name the property
    /// @param value its new value
    void setProperty(std::string_view name, std::string_view value);
    /// @brief Sets a numeric connector property ("Timeout", "MaxReplyBytes", ...).
    /// @param name the property
    /// @param value its new value
    void setProperty(std::string_view name, std::int32_t value);
    /// @brief A connector property in its text form (passwords read back empty).
    /// @param name the property
    std::string property(std::string_view name);
    /// @brief Sends every exchange with the service from now on to sink
    /// (empty: none): the description's fetch by a later init(), and each
    /// attempt of each call.
    ///
    /// The login's password, the connector passwords and the security token
    /// read "********" wherever they show, as they stand or escaped (the
    /// login's reply is handed on once its token is known).
    /// @param sink receives the events
    void setTrace(TraceSink sink);
    /// @brief The attempt limit now in force.
    int retries() const noexcept;
    /// @brief The pause between attempts now in force.
    std::chrono::seconds retryPause() const noexcept;
    /// @}

    /// @name Authentication
    /// @{

    /// @brief Logs in and keeps the security token and the company for the
    /// calls that follow.
    ///
    /// A refused login fails with "ReplyStatus" ("10|Invalid user or
    /// password"). The password appears in no error, trace or description,
    /// also where a fault of the service echoes it.
    /// @param user the user's name
    /// @param password the user's password
    /// @param esnif the company on whose behalf the calls are made
    /// @return true when logged in; false when every attempt gave an empty
    ///   reply (or none was made: before init(), or with no attempts set)
    [[nodiscard]] bool login(std::string_view user, std::string_view password, std::string_view esnif);
    /// @brief The security token of the last successful login (empty before one).
    std::string token() const;
    /// @}

    /// @name Messages
    /// @{

    /// @brief Sends a message to another company.
    /// @param recipient the receiving company's identifier
    /// @param type the message type ("IFTMIN", ...)
    /// @param body the message's bytes, sent as they are
    /// @param format the body's format ("EDIFACT", "XML", ...)
    /// @return the number the platform gave the message
    std::int32_t send(std::string_view recipient, std::string_view type, std::span<const std::byte> body,
                      std::string_view format);
    /// @brief Sends a message whose bytes a string holds (any bytes, text or not).
    /// @param recipient the receiving company's identifier
    /// @param type the message type
    /// @param body the message's bytes, sent as they are
    /// @param format the body's format
    /// @return the number the platform gave the message
    std::int32_t send(std::string_view recipient, std::string_view type, std::string_view body,
                      std::string_view format);

    /// @brief The messages that wait since a date text, sent as it stands.
    /// @param fromText a 14-digit date text (yyyymmddhhmmss); the platform
    ///   judges it
    PendingList pending(std::string_view fromText);
    /// @brief The messages that wait since a date and time.
    /// @param from years 100 to 9999 (TypeMismatch outside)
    PendingList pending(DateTime from);

    /// @brief Fetches a message's body by its tracking id.
    /// @param trackingId a PendingMessage::trackingId
    /// @return the body's bytes, as the sender sent them
    std::string message(std::string_view trackingId);
    /// @brief Fetches a message's body by its number (the tracking id "NUMBER").
    /// @param number the message's number
    /// @return the body's bytes, as the sender sent them
    std::string messageByNumber(std::int32_t number);
    /// @}

    /// @name Port documents and the generic call
    /// Each returns the platform's payload as UTF-8 text.
    /// @{

    /// @brief A delivery or admission order.
    /// @param documentType the order's document type
    /// @param consigneeTaxId the consignee's tax identifier
    /// @param orderNumber the order's number
    /// @param registration the registration reference (empty: any)
    std::string deliveryOrder(std::string_view documentType, std::string_view consigneeTaxId,
                              std::string_view orderNumber, std::string_view registration);
    /// @brief The import manifest of a port call.
    /// @param portOfCall the port call's code
    std::string importManifest(std::string_view portOfCall);
    /// @brief A port call.
    /// @param portOfCall the port call's code
    std::string portCall(std::string_view portOfCall);
    /// @brief Any other function of the platform, through its generic operation.
    /// @param function the function's name
    /// @param params its parameters
    /// @param fields the fields asked for
    /// @param records the records asked for
    std::string generic(std::string_view function, std::string_view params = {}, std::string_view fields = {},
                        std::string_view records = {});
    /// @}

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

/// @brief The 14-digit date text (yyyymmddhhmmss) of a date and time, as the
/// platform writes it.
/// @param when years 100 to 9999 (TypeMismatch outside)
std::string dateText(DateTime when);
/// @brief The date and time of a 14-digit date text.
/// @param text yyyymmddhhmmss; anything else, or no valid date, fails with TypeMismatch
DateTime parseDateText(std::string_view text);

/// @brief The version of the library, "MAJOR.MINOR.PATCH.TWEAK".
std::string_view version() noexcept;

}  // namespace tarvikws
