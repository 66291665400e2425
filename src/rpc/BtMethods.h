#pragma once

namespace quarn {
class Engine;
}

namespace quarn::rpc {

class Dispatcher;

// Installs the BitTorrent methods; registerMethods calls it after the core ones.
void registerBtMethods(Dispatcher& dispatcher, Engine& engine);

}  // namespace quarn::rpc
