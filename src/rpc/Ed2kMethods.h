#pragma once

namespace quarn {
class Engine;
}

namespace quarn::rpc {

class Dispatcher;

// The eD2k keyword searches and the eD2k network status.
void registerEd2kMethods(Dispatcher& dispatcher, Engine& engine);

}  // namespace quarn::rpc
