// The commands' runners, by group: remote (run_remote.cpp), local
// (run_local.cpp) and the simulator (app.cpp).
#pragma once

#include "cli/context.hpp"

namespace tarvik::cli {

// Remote commands: ctx.ws is initialised and, with --user, logged in.
void prepareSend(Context& ctx);
void runLogin(Context& ctx);
void runSend(Context& ctx);
void runPending(Context& ctx);
void runGet(Context& ctx);
void runEntregue(Context& ctx);
void runManifest(Context& ctx);
void runEscala(Context& ctx);
void runGeneric(Context& ctx);
void preparePending(Context& ctx);
void prepareFetch(Context& ctx);
void runFetch(Context& ctx);
void prepareCall(Context& ctx);
void runCall(Context& ctx);

// The service description.
void runDescribe(Context& ctx);

// Local commands.
void runEncode(Context& ctx);
void runDecode(Context& ctx);
void runDateText(Context& ctx);
void runTextDate(Context& ctx);
void runCompletion(Context& ctx);
// The profiles of the config file (run_profile.cpp).
void runProfile(Context& ctx);
// The DLL's trace, readable (run_trace.cpp).
void runTrace(Context& ctx);

void runSim(Context& ctx);

// The passwords of the login (when login and --user), the proxy and the
// service's HTTP authentication, from their files, the environment or the
// terminal; each is added to the output's masks.
struct ConnectorSecrets {
    std::string password, proxyPassword, httpPassword;
};
ConnectorSecrets obtainConnectorSecrets(Context& ctx, bool login);

// Sets up the TarvikWS object of a remote command (settings, Init, login)
// and runs it.
// secrets, when given, are the ones obtained already (sync obtains them once
// for all its sessions).
void runRemote(const CommandSpec& command, Context& ctx, const ConnectorSecrets* secrets = nullptr);

}  // namespace tarvik::cli
