#include "rpc/BtMethods.h"

#include "bt/TorrentInput.h"
#include "rpc/Dispatcher.h"
#include "rpc/Methods.h"

namespace quarn::rpc {

void registerBtMethods(Dispatcher& dispatcher, Engine& engine) {
    (void)engine;
    // Touches no download and no engine state: only describes the bytes sent.
    dispatcher.add("quarn.inspectTorrent", [](Json& params) {
        return bt::describeTorrent(bt::loadTorrent(base64Bytes(params, 0, "torrent")));
    });
}

}  // namespace quarn::rpc
