#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/io_context.hpp>
#include <memory>

namespace quarn::bt {

// The session's disk I/O. libtorrent's own opens a torrent's files by their
// paths and follows every link on the way; this one reaches every file, at
// every open, for reading as for writing, by the rules of every other
// download (core/OpenBeneath.h): beneath the save directory, no symbolic link
// followed below it, never one of the program's own files, and a picked name
// held by a link or by a file with other hard links is never written. Links
// a torrent declares in its file attributes are never made.
//
// libtorrent calls it on its network thread; the file work runs on threads
// of its own (a torrent's reads and hashes side by side with one write, a
// check, move or rename alone), and the answers are posted back to the
// network thread.
std::unique_ptr<lt::disk_interface> makeDiskIo(lt::io_context& ios, const lt::settings_interface& settings,
                                               lt::counters& counters);

}  // namespace quarn::bt
