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

// Local commands.
void runEncode(Context& ctx);
void runDecode(Context& ctx);
void runDateText(Context& ctx);
void runTextDate(Context& ctx);

void runSim(Context& ctx);

// Sets up the TarvikWS object of a remote command (settings, Init, login)
// and runs it.
void runRemote(const CommandSpec& command, Context& ctx);

}  // namespace tarvik::cli
