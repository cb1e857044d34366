// Envelope building and reply reading for message-sized texts (the platform
// carries messages as Base64 text, often hundreds of kilobytes).
#include <benchmark/benchmark.h>

#include "client/tarvik_ws.hpp"
#include "sim/envelope.hpp"
#include "soap/client.hpp"
#include "soap/binding.hpp"
#include "soap/xml_text.hpp"

namespace tarvik::soap {
namespace {

// The service's own description (rpc/encoded, port "rpcrouter").
BoundPort rpcPort() {
    const std::string text = sim::wsdlDocument("http://127.0.0.1:9/soap/rpcrouter");
    // The loader answers every location with the same text from memory, so neither "mem.wsdl" nor
    // the loopback address is ever opened. It captures text by reference and is used only within
    // this function.
    DocumentLoader loader = [&](const std::string&) { return text; };
    return resolvePort(parseWsdl("mem.wsdl", loader), "", "rpcrouter", "mem.wsdl");
}

BStr base64Text(size_t n) {
    static const char16_t digits[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    BStr s(n, u'A');
    // Since 7 and 64 share no factor, any 64 characters in a row use each digit once: i = 0, 1, 2
    // give A, H, O, and i = 10 gives 70 % 64 = 6, G. None of them needs escaping in XML.
    for (size_t i = 0; i < n; ++i) s[i] = digits[(i * 7) % 64];
    return s;
}

void BM_BuildEnvelope(benchmark::State& state) {
    const BoundPort port = rpcPort();
    // op refers to what find returned from port, so port stays alive for the whole run; the
    // description must contain GetMessage, as the result is dereferenced unchecked.
    const BoundOperation& op = *port.find("GetMessage");
    const std::vector<BStr> args{u"token-0123456789", u"B12345678", base64Text(static_cast<size_t>(state.range(0)))};
    for (auto _ : state) benchmark::DoNotOptimize(buildEnvelope(op, args));
    // Counts one byte per character of the payload, leaving out the envelope's own markup and the
    // two bytes a UTF-16 character takes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The 1 KiB run shows mostly the fixed cost of an envelope, the 1 MiB run the cost per character.
BENCHMARK(BM_BuildEnvelope)->Arg(1 << 10)->Arg(1 << 20);

void BM_ReadReply(benchmark::State& state) {
    const BoundPort port = rpcPort();
    const BoundOperation& op = *port.find("GetMessage");
    // Built once, outside the timed loop. readReply is handed this constant string directly, so no
    // copy is timed here, unlike in the in-place benchmarks below.
    const std::string body = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><m:R xmlns:m=\"u\">"
                             "<return>00|" + toUtf8(base64Text(static_cast<size_t>(state.range(0)))) +
                             "</return></m:R></s:Body></s:Envelope>";
    for (auto _ : state) benchmark::DoNotOptimize(readReply(op, 200, body, "http://svc"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadReply)->Arg(1 << 10)->Arg(1 << 20);

// A small call's reply as the simulator writes it: the per-call cost of
// reading, apart from the transport.
void BM_ReadSmallReply(benchmark::State& state) {
    const BoundPort port = rpcPort();
    const BoundOperation& op = *port.find("GetMessage");
    const std::string body = sim::responseEnvelope("GetEscala", "00|" + std::string(200, 'E'));
    for (auto _ : state) {
        // The in-place reader works on a buffer it may change, so each pass starts from a fresh
        // copy; that copy is part of the measured time.
        std::string buffer = body;
        benchmark::DoNotOptimize(readReplyInPlace(op, 200, buffer, "http://svc"));
    }
}
BENCHMARK(BM_ReadSmallReply);

// A message body's path: read in place as UTF-8 and written from UTF-8.
void BM_ReadReplyUtf8(benchmark::State& state) {
    const BoundPort port = rpcPort();
    const BoundOperation& op = *port.find("GetMessage");
    const std::string body = sim::responseEnvelope("GetMessage", "00|" + toUtf8(base64Text(static_cast<size_t>(state.range(0)))));
    for (auto _ : state) {
        // Copied afresh for the in-place reader, so the figure includes copying about 1 MiB per
        // pass.
        std::string buffer = body;
        benchmark::DoNotOptimize(readReplyUtf8InPlace(op, 200, buffer, "http://svc"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadReplyUtf8)->Arg(1 << 20);

void BM_WriteEnvelopeUtf8(benchmark::State& state) {
    const BoundPort port = rpcPort();
    const BoundOperation& op = *port.find("GetMessage");
    const std::string body = toUtf8(base64Text(static_cast<size_t>(state.range(0))));
    // The arguments are given as views, the first two UTF-16 and the payload UTF-8; body is a
    // named string so that its characters outlive the loop.
    const std::vector<CallArgument> args{BStrView(u"token-0123456789"), BStrView(u"B12345678"), std::string_view(body)};
    for (auto _ : state) benchmark::DoNotOptimize(writeEnvelope(op, args));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteEnvelopeUtf8)->Arg(1 << 10)->Arg(1 << 20);

// One small call through TarvikWS and our SOAP client with the reply handed
// back at once: the client's own cost per call, without the wire.
void BM_GetEscalaOffline(benchmark::State& state) {
    struct Canned : Transport {
        HttpResponse wsdl, reply;
        HttpResponse send(const HttpRequest& r, const TransportSettings&) override {
            // Chosen by method alone, with the URL ignored: a GET gets the service description,
            // anything else the canned reply. Returning by value copies the response, which adds a
            // little to each call.
            return r.method == "GET" ? wsdl : reply;
        }
    };
    auto ws = std::make_unique<TarvikWS>(
        [] {
            // The transport is filled before it is moved into the client, because the client owns
            // it from then on.
            auto t = std::make_unique<Canned>();
            t->wsdl.status = t->reply.status = 200;
            t->wsdl.body = sim::wsdlDocument("http://127.0.0.1:1/rpcrouter");
            t->reply.body = sim::responseEnvelope("GetEscala", "00|" + std::string(200, 'E'));
            return makeClient(std::move(t));
        },
        Basico::realSleeper());
    // Runs before the timed loop, so the cost of setting up stays out of the per-call figure.
    ws->Init(u"http://127.0.0.1:1/wsdl", u"");
    for (auto _ : state) benchmark::DoNotOptimize(ws->GetEscala(u"ESVLC2026001"));
}
BENCHMARK(BM_GetEscalaOffline);

void BM_MaskSecrets(benchmark::State& state) {
    // The first secret occurs once, at the front; "proxy-pw" never occurs, as "-" is not among the
    // digits, so the whole text has to be searched for it. The 20 characters of the pass element
    // are not in the byte count below.
    const std::string text = "<pass>hunter2</pass>" + toUtf8(base64Text(static_cast<size_t>(state.range(0))));
    const std::vector<std::string> secrets{"hunter2", "proxy-pw"};
    for (auto _ : state) benchmark::DoNotOptimize(maskSecrets(text, secrets));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskSecrets)->Arg(1 << 20);

}  // namespace
}  // namespace tarvik::soap

