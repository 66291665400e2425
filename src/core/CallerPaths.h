#pragma once

#include <string_view>

namespace quarn {

class Options;

// Bounds on what options from outside the user's own command line and
// configuration file (an RPC call, an input or session file entry) may make
// the program write or read. A caller chooses its download directory, but
// the program's configuration and state stay out of its reach: what lands
// there changes what later runs do (a hook command in a planted
// configuration file runs with the user's rights).

// Refuses a value given over RPC that holds a control byte (below 0x20, or
// 0x7F): a line break would come back as another line of the session file.
// Throws Error BadInput in the words of the option's other value errors.
void refuseControlCharacters(std::string_view name, std::string_view value);

// Checks the path options among `layer`'s own values, the file that "dir"
// and "out" name together among them: an absolute "out" or one with a ".."
// component is refused, and so is every path that resolves (symbolic links
// followed) into the configuration directory or the state directory, or to
// the configuration, log, session or input file or the program itself, as
// `global` names them. A value naming the very file its own option already
// names in `global` passes. Throws Error BadInput naming the option.
void checkCallerPaths(const Options& layer, const Options& global);

// False when the download's "out" is the user's own, typed on the command
// line or in the configuration file (`global`); true for a name a caller,
// an input file, a document or the server picked.
bool isPickedName(const Options& task, const Options& global);

// The same for a directory a download is moved to.
void checkCallerDirectory(std::string_view dir, const Options& global);

}  // namespace quarn
