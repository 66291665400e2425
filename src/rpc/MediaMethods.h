#pragma once

namespace quarn {
class Engine;
}

namespace quarn::rpc {

class Dispatcher;

// Installs "quarn.finishMedia" and "quarn.retryMedia"; registerMethods calls it
// after the BitTorrent methods.
void registerMediaMethods(Dispatcher& dispatcher, Engine& engine);

}  // namespace quarn::rpc
