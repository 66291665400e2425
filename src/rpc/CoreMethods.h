#pragma once

// The bodies of the core RPC methods, one function per method; registerMethods
// binds them to their names. Each takes the parameter array as the
// Dispatcher hands it over.

#include "core/Json.h"

namespace quarn {
class Engine;
}

namespace quarn::rpc::methods {

// Adding downloads.
Json addUri(Engine& engine, const Json& params);
Json addTorrent(Engine& engine, const Json& params);
Json addMetalink(Engine& engine, const Json& params);

// Status methods.
Json tellStatus(Engine& engine, const Json& params);
Json getUris(Engine& engine, const Json& params);
Json getFiles(Engine& engine, const Json& params);
Json getServers(Engine& engine, const Json& params);
Json tellActive(Engine& engine, const Json& params);
Json tellWaiting(Engine& engine, const Json& params);
Json tellStopped(Engine& engine, const Json& params);
Json getGlobalStat(Engine& engine);
Json getVersion();
Json getSessionInfo();

// Option methods.
Json getOption(Engine& engine, const Json& params);
Json changeOption(Engine& engine, const Json& params);
Json getGlobalOption(Engine& engine);
Json changeGlobalOption(Engine& engine, const Json& params);

// Control methods.
Json remove(Engine& engine, const Json& params, bool force);
Json pause(Engine& engine, const Json& params, bool force);
Json pauseAll(Engine& engine, bool force);
Json unpause(Engine& engine, const Json& params);
Json unpauseAll(Engine& engine);
Json changePosition(Engine& engine, const Json& params);
Json changeUri(Engine& engine, const Json& params);
Json purgeDownloadResult(Engine& engine);
Json removeDownloadResult(Engine& engine, const Json& params);
Json shutdown(Engine& engine, bool force);
Json saveSession(Engine& engine);

}  // namespace quarn::rpc::methods
