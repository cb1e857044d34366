/*
 * Turns an argument list into one command's work and an exit status. run parses the arguments,
 * answers help and version requests itself, and otherwise builds a Context around the parsed
 * options, the streams and the services, then starts the chosen command through runRemote or
 * directly. Commands report failure by throwing, and run turns what it catches into an error
 * message and a status; on success the status is the one left in the Context. runSim is one such
 * command: it copies its options into SimOptions and hands over to the service.
 */
#include "cli/app.hpp"


#include "cli/help.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/runners.hpp"

#ifndef TARVIK_VERSION
#error "TARVIK_VERSION comes from the build: the CMake project version"
#endif

namespace tarvik::cli {

void runSim(Context& ctx) {
    // Calling an empty std::function would throw std::bad_function_call, so it is tested first and
    // the user gets a message that says what to run instead.
    if (!ctx.services.runSim)
        throw CommandError{kInternalError, "the simulator is not part of this build; run tarvikws-sim on Linux"};
    SimOptions so;
    if (auto listen = ctx.o.value("--listen")) {
        const auto colon = listen->rfind(':');
        so.host = listen->substr(0, colon);
        so.port = std::stoi(listen->substr(colon + 1));
    }
    if (auto config = ctx.o.value("--config")) so.configFile = *config;
    if (auto state = ctx.o.value("--state")) so.stateFile = *state;
    if (auto compress = ctx.o.value("--compress")) so.compress = *compress;
    so.noControl = ctx.o.has("--no-control");
    if (auto hosts = ctx.o.value("--allow-host")) so.allowHosts = *hosts;
    so.printConfig = ctx.o.has("--print-config");
    if (auto record = ctx.o.value("--record")) so.recordFile = *record;
    if (auto upstream = ctx.o.value("--upstream")) so.upstream = *upstream;
    if (auto timeout = ctx.o.value("--upstream-timeout")) so.upstreamTimeout = *timeout;
    if (auto replay = ctx.o.value("--replay")) so.replayFile = *replay;
    so.background = ctx.o.has("--background");
    so.stderrTerminal = ctx.services.stderrIsTerminal && ctx.services.stderrIsTerminal();
    so.quiet = ctx.o.quiet;
    so.json = ctx.o.json;
    // The simulator's result becomes the exit status, since run returns ctx.status when a command
    // ends without an exception.
    ctx.status = ctx.services.runSim(so, ctx.output.out(), ctx.output.err());
}

namespace {

// A usage error on standard error with the usage it concerns, and with
// --json also as an error object on standard output.
int usageError(const UsageError& e, bool json, std::ostream& out, std::ostream& err, Output* output) {
    // There is no Output yet when parsing itself failed; the message is then used as it is.
    const std::string message = output ? output->clean(e.message) : e.message;
    const CommandSpec* c = e.command.empty() ? nullptr : findCommand(e.command);
    const std::string usage = "tarvikws [OPTIONS] " + (c ? synopsis(*c) : std::string("COMMAND [ARGS]"));
    err << "tarvikws: " << terminalText(message) << '\n' << "usage: " << usage << '\n';
    err << "Try 'tarvikws " << (c ? std::string(c->name) + " " : std::string()) << "--help'.\n";
    err.flush();
    if (json) {
        JsonWriter w;
        w.beginObject().key("error").beginObject();
        errorMembers(w, errnum::kInvalidArgument, "tarvikws", message);
        w.key("usage").value(usage).endObject().endObject();
        out << w.str() << '\n';
        out.flush();
    }
    return kExitUsage;
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const Services& services) {
    Parsed parsed;
    try {
        parsed = parseArguments(args, services);
        switch (parsed.action) {
        case Action::Help:
            if (parsed.helpFor) printCommandHelp(out, *parsed.helpFor, services);
            else printUsage(out, services);
            return kExitOk;
        case Action::Version:
            out << "tarvikws " << TARVIK_VERSION << '\n';
            return kExitOk;
        case Action::Run:
            break;
        }
    } catch (const UsageError& e) {
        // parsed was not filled when parseArguments threw, so whether to answer in JSON too is
        // read from the raw arguments.
        return usageError(e, wantsJson(args), out, err, nullptr);
    }

    const Options& o = parsed.options;
    Redactor redactor;
    Output output(out, err, redactor, o.json);
    output.setTerminal(services.stdoutIsTerminal && services.stdoutIsTerminal());
    Context ctx{o, in, output, services, redactor, nullptr, nullptr, {}, kExitOk, {}};
    // Stays a plain failure unless a handler below sets something more exact; the std::exception
    // handler relies on that.
    int status = kExitFailure;
    try {
        if (o.command->kind == Kind::Remote) {
            runRemote(*o.command, ctx);
        } else {
            // Commands of the other kinds run here without runRemote: prepare first, where there
            // is one, then run.
            if (o.command->prepare) o.command->prepare(ctx);
            o.command->run(ctx);
        }
        output.endOutput();
        if (!o.quiet) output.noteMasks();
        return ctx.status;
    } catch (const UsageError& e) {
        output.endOutput();
        const int status = usageError(e, o.json, out, err, &output);
        if (!o.quiet) output.noteMasks();
        return status;
    } catch (const LoginRefused& refused) {
        const AutomationError& e = refused.error;
        output.error(e.number(), e.hasSource() ? toUtf8(e.source()) : std::string(), toUtf8(e.description()), false,
                     {}, o.quiet ? std::string() : ctx.remedy);
        status = kExitLoginRefused;
    } catch (const AutomationError& e) {
        const std::string description = toUtf8(e.description());
        output.error(e.number(), e.hasSource() ? toUtf8(e.source()) : std::string(), description, false, {},
                     o.quiet ? std::string() : ctx.remedy);
        // Only the error number of a reply status gives 3; the other automation errors caught here
        // give 1.
        status = e.number() == errnum::kReplyStatus ? kExitReplyStatus : kExitFailure;
    } catch (const CommandError& e) {
        output.error(e.number, "tarvikws", e.description, true, {}, o.quiet ? std::string() : ctx.remedy);
        status = e.status;
    } catch (const std::exception& e) {
        output.error(kInternalError, "tarvikws", e.what(), true);
    }
    if (!o.quiet) output.noteMasks();
    return status;
}

}  // namespace tarvik::cli
