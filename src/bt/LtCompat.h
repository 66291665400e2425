#pragma once

// The BitTorrent code is written against the newer libtorrent 2.x interface;
// the installed 2.0.8 lacks a few of its names. Each difference is bridged
// here, once, so the rest of src/bt reads the same on either version.

#include <cstdint>
#include <ctime>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::bt::compat {

// 2.0.8's load_torrent_limits ends at max_decode_tokens and ignores
// max_buffer_size for in-memory data; the size, the number of renamed
// duplicate file names and the depth of the file tree are checked by
// loadTorrentBuffer itself.
struct LoadTorrentLimits {
    int max_buffer_size;
    int max_pieces;
    int max_decode_depth;
    int max_decode_tokens;
    int max_duplicate_filenames;
    int max_directory_depth;
};

// Throws std::exception with libtorrent's message (or ours for the limits it lacks).
lt::add_torrent_params loadTorrentBuffer(std::string_view bytes, const LoadTorrentLimits& limits);

// add_torrent_params has no comment or creation_date in 2.0.8; the metadata has them.
inline std::string comment(const lt::add_torrent_params& params) {
    return params.ti ? params.ti->comment() : std::string();
}
inline std::time_t creationDate(const lt::add_torrent_params& params) {
    return params.ti ? params.ti->creation_date() : 0;
}

// 2.0.8 has no announce_port: trackers are told the listen port. Skipped,
// and the session's status reports the listen port as the announced one.
inline constexpr bool announcesOtherPort = false;
inline void setAnnouncePort(lt::settings_pack&, int) {}
// 2.0.8 has no prefer_encrypted_connections; with both policies "enabled" it
// accepts either kind and keeps its own order of attempts. Skipped.
inline void setPreferEncryptedConnections(lt::settings_pack&, bool) {}
// 2.0.8 has no apply_filter_to_dht: the IP filter covers peers and, with
// apply_ip_filter_to_trackers, trackers; DHT nodes are not filtered. Skipped.
inline void setApplyFilterToDht(lt::settings_pack&, bool) {}

// 2.0.8's save_resume_data has no if_counters_changed, if_download_progress,
// if_config_changed, if_state_changed and if_metadata_changed (value 250);
// only_if_modified gives the same answer, resume_data_not_modified when
// nothing changed since the last save.
inline constexpr lt::resume_data_flags_t saveIfChanged =
    lt::torrent_handle::save_info_dict | lt::torrent_handle::only_if_modified;

}  // namespace quarn::bt::compat
