// TarvikWS: the platform's web-service client. One object, one connection:
// its SOAP client, where the service description lies, the retry policy, the
// security token and sender identifier, and the pending list of the last
// synchronisation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/soap_client.hpp"
#include "util/automation.hpp"
#include "util/basico.hpp"
#include "util/codec_kernels.hpp"
#include "util/text_room.hpp"

namespace tarvik {

class CallTrace;

class TarvikWS {
public:
    // factory makes the SOAP client on first use; sleeper does the pauses.
    explicit TarvikWS(SoapClientFactory factory, Sleeper sleeper = Basico::realSleeper());

    // Connection settings.
    void Init(const BStr& wsdl, const BStr& port);
    void SetTimeout(int16_t segundos);
    void SetReintentos(int16_t cuantos);
    void SetSleepReintentos(int16_t segundos);
    void SetProxy(const BStr& proxyServer, const BStr& proxyPort);
    SoapClientPtr soap();                 // created first if absent
    void setSoap(SoapClientPtr client);   // by reference; null allowed
    SoapClientPtr GetSOAP() { return soap(); }

    // Writes the calls of this object to trace (null: none), from the SOAP
    // client it has or makes on.
    void setTrace(std::shared_ptr<CallTrace> trace);
    const std::shared_ptr<CallTrace>& trace() const { return trace_; }

    // Authentication.
    bool Authenticate(const BStr& user, const BStr& pass, const BStr& esnif);
    BStr getTokenSeguridad() const { return token_; }

    // Message submission. The second form leaves -1 in result when it fails on
    // the reply's status, as a COM caller's out-parameter receives it.
    int32_t SendMessage(const BStr& esnifRecepient, const BStr& typeMessage, const BStr& message,
                        const BStr& format);
    void SendMessage(const BStr& esnifRecepient, const BStr& typeMessage, const BStr& message,
                     const BStr& format, int32_t& result);

    // Pending-message synchronisation.
    int16_t GetPendingMessages(double from);
    void GetPendingMessages(double from, int16_t& result);
    int16_t GetPendingMessagesStringDate(const BStr& sFrom);
    void GetPendingMessagesStringDate(const BStr& sFrom, int16_t& result);
    int16_t ListPendingCount() const;
    BStr ListPendingFullItem(int16_t pos) const;
    BStr ListPendingTrkIdItem(int16_t pos) const;
    double LastSyncDate() const { return lastSync_; }
    BStr LastSyncString() const { return lastSyncText_; }

    // Message retrieval. The forms with a TextRoom write the message into
    // it, so that a caller with a buffer of its own (the DLL's BSTR) gets
    // the message without a copy.
    BStr GetMessage(const BStr& trkId);
    void GetMessage(const BStr& trkId, TextRoom& message);
    BStr GetMessageByLong(int32_t trkId);
    void GetMessageByLong(int32_t trkId, TextRoom& message);
    BStr GetTrkId(const BStr& s) const;

    // Port document queries and the generic call.
    BStr GetEntregueseAdmitase(const BStr& tipoDoc, const BStr& nifConsignatario,
                               const BStr& numEntregueseAdmitase, const BStr& refMatricula);
    BStr GetImportManifest(const BStr& portOfCall);
    BStr GetEscala(const BStr& portOfCall);
    BStr GetGenericWS(const BStr& pFunction, const BStr& pParams, const BStr& pFldS,
                      const BStr& pRegS);

    // Read-only views of the settings, for tools and tests.
    const BStr& wsdlFile() const { return wsdlFile_; }
    const BStr& portName() const { return portName_; }
    int16_t reintentos() const { return reintentos_; }
    int16_t sleepReintentos() const { return sleepReintentos_; }

    // Splits a pending-messages payload at ",": calls onEntry with every piece
    // followed by a "," and returns the last piece, or nothing when the walk
    // ends without one (an empty payload, or one of "," alone). At most as many
    // pieces as the payload has characters.
    template <class OnEntry>
    static std::optional<BStrView> SplitPendingPayload(BStrView payload, OnEntry&& onEntry) {
        const size_t length = payload.size();
        size_t start = 0;
        for (size_t step = 0; step < length; ++step) {
            const size_t found =
                start < length ? start + kernels::findUnit(payload.data() + start, length - start, u',') : length;
            const size_t comma = found < length ? found : BStrView::npos;
            if (comma == BStrView::npos)
                return start < length ? payload.substr(start) : BStrView();
            onEntry(payload.substr(start, comma - start));
            start = comma + 1;
        }
        return std::nullopt;
    }

private:
    // The arguments of one attempt.
    using Arguments = std::function<const std::vector<BStr>&()>;

    // The retry algorithm shared by every retrying caller: up to Reintentos
    // invocations of the operation, each with the arguments that `arguments`
    // gives it (made once for the call where nothing in them can change).
    BStr Retry(const char16_t* operation, const Arguments& arguments);
    // The same algorithm around any attempt: attempt(client) invokes the
    // operation and gives its reply (a text, or UTF-8 for the large ones).
    template <typename Attempt>
    auto Attempts(const char16_t* operation, const Attempt& attempt);
    // Runs body as the public member method, traced when a trace is on.
    template <typename Body>
    auto Traced(const char* method, const Body& body);

    // The retrying callers, one per remote use.
    BStr CallAuthenticate(const BStr& user, const BStr& pass, const BStr& esnif);
    // The message bodies travel as Base64 in UTF-8, the form the envelope
    // takes, so that no UTF-16 copy of them is kept: the request's body
    // given, the reply's taken.
    std::string CallSendMessage(const BStr& esnifRecepient, const BStr& typeMessage, const BStr& format,
                                const BStr& message);
    BStr CallGetPendingMessages(double from);
    BStr CallGetPendingMessagesStringDate(const BStr& sFrom);
    // A GetMessage call; where its reply's payload can be decoded in the
    // pass that checks it, decoded into message inside the attempt (decoded
    // then set, and the reply is no text to read).
    std::string CallGetMessage(const BStr& trkId, TextRoom& message, bool& decoded);
    BStr CallGetEntregueseAdmitase(const BStr& tipoDoc, const BStr& nifConsignatario,
                                   const BStr& numEntregueseAdmitase, const BStr& refMatricula);
    BStr CallGetImportManifest(const BStr& portOfCall);
    BStr CallGetEscala(const BStr& portOfCall);
    BStr CallGenericWS(const BStr& pFunction, const BStr& pParams, const BStr& pFldS,
                       const BStr& pRegS);

    // Fills the pending list and the last synchronisation values from a reply
    // whose status is "00"; the number of entries.
    int16_t ParsePendingList(BStr reply);
    // The reply of a pending-messages request turned into the list.
    void ReadPendingReply(BStr reply, int16_t& result);
    BStrView pendingEntry(size_t index) const;
    // A GetMessage reply turned into the message; reply is left empty, with
    // its room where it can keep it.
    static void ReadMessage(std::string& reply, TextRoom& message);
    // An unchecked GetMessage result decoded in the pass that checks it:
    // false, with message holding nothing to use, when it is not a success
    // whose characters are all plain and whose payload decodes (the caller
    // then checks it and reads it the ordinary way).
    static bool DecodeUnchecked(const Utf8Result& result, TextRoom& message);

    SoapClientFactory factory_;
    Sleeper sleeper_;
    SoapClientPtr soap_;
    std::shared_ptr<CallTrace> trace_;
    BStr wsdlFile_ = u"TarvikWS.wsdl";
    BStr portName_ = u"rpcrouter";
    BStr token_;
    BStr esnif_;
    // The pending list: the reply it was cut from, and where each entry
    // lies in it (one text for the whole list, not one per entry).
    BStr pendingText_;
    std::vector<std::pair<size_t, size_t>> pendingEntries_;
    BStr lastSyncText_;
    double lastSync_ = 0;
    int16_t reintentos_ = 0;
    int16_t sleepReintentos_ = 0;
};

}  // namespace tarvik
