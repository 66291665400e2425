#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/Gid.h"
#include "core/Options.h"

namespace quarn {
class Engine;
}

namespace quarn::media {

// What the command line of a one-shot run made, for what the run says about
// its recordings when it ends.
struct OneShotRun {
    std::string program;  // as it was invoked
    OptionPairs options;  // the command line's pairs
    // The downloads made from the command line's URIs, with the URIs of each.
    std::map<Gid, std::vector<std::string>> downloads;
};

// At the end of a one-shot run, for every recording it leaves unfinished: one
// that can go on has its full GID and the command that goes on printed; a
// failed one with nothing to go on from has its cache removed unless a chosen
// GID or a session file can bring it back. Main thread, once the engine has
// stopped.
void endOneShotRun(Engine& engine, const OneShotRun& run);

}  // namespace quarn::media
