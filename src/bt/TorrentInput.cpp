/*
 * Turns torrent bytes and magnet links into libtorrent add parameters, then shapes those
 * parameters by the per-download options. loadTorrent bounds the parse with fixed limits and
 * refuses any file path or symlink target that leaves the download directory; parseMagnet lowers
 * the scheme before libtorrent parses it. The apply and drop functions edit params in place,
 * keeping trackers and their tiers as parallel vectors that are erased together from the back.
 * Renames from the torrent's own names and from index-out go into renamed_files, and each target
 * parent directory is then checked once under the save path.
 */
#include "bt/TorrentInput.h"

#include <algorithm>
#include <exception>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <set>
#include <string>

#include "bt/LtCompat.h"
#include "core/Error.h"
#include "core/FileHelpers.h"
#include "core/Log.h"
#include "core/OpenBeneath.h"
#include "core/Options.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/Uri.h"

namespace quarn {

namespace bt {

namespace {

// libtorrent's default buffer limit (10 MB) refuses real torrents with very
// many files; the others bound what a hostile torrent costs in memory and time.
constexpr compat::LoadTorrentLimits kLoadLimits{
    .max_buffer_size = 67108864,
    .max_pieces = 0x200000,
    .max_decode_depth = 100,
    .max_decode_tokens = 3000000,
    .max_duplicate_filenames = 500,
    .max_directory_depth = 100,
};

// Treats the hash bytes as raw chars so toHex encodes each one; this serves both the v1 and v2
// hash types, which both expose data() and size().
template <typename Hash>
std::string hexOf(const Hash& hash) {
    return toHex(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// The 1-based index before the first '=' and the text after it, or nothing.
struct IndexedValue {
    int index = 0;
    std::string_view value;
};

// Rejects an entry without '=', with an index that does not parse, or with one outside
// 1..fileCount. For "2=a/b" with three files it yields index 2 and value "a/b"; only the first '='
// splits, so the value may hold more.
std::optional<IndexedValue> indexed(std::string_view entry, int fileCount) {
    auto equals = entry.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto index = parseNonNegative(entry.substr(0, equals));
    if (!index || *index < 1 || *index > fileCount) return std::nullopt;
    return IndexedValue{static_cast<int>(*index), entry.substr(equals + 1)};
}

// Names the file that would land outside the download directory, if any.
std::optional<std::string> escapingFile(const lt::file_storage& files) {
    // Checks each file path and, for a symlink entry, its target too, so a link kept inside the
    // directory cannot point out of it; the reported text shows both.
    for (lt::file_index_t i : files.file_range()) {
        std::string path = files.file_path(i);
        if (!isSafeRelativePath(path)) return path;
        if (files.file_flags(i) & lt::file_storage::flag_symlink) {
            std::string target = files.symlink(i);
            if (!isSafeRelativePath(target)) return path + " -> " + target;
        }
    }
    return std::nullopt;
}

}  // namespace

bool isMagnetLink(std::string_view text) {
    return istartsWith(text, "magnet:");
}

bool looksLikeTorrent(std::string_view bytes) {
    // Only a bencoded dictionary starts with 'd'; the "4:info" search is a hint, and the bytes may
    // still fail to load.
    return bytes.size() >= 3 && bytes.front() == 'd' && bytes.find("4:info") != std::string_view::npos;
}

lt::add_torrent_params loadTorrent(std::string_view bytes) {
    lt::add_torrent_params params;
    try {
        // Both libtorrent's system errors and any other exception become BadTorrent, so callers
        // see one error code whatever the parser threw.
        params = compat::loadTorrentBuffer(bytes, kLoadLimits);
    } catch (const lt::system_error& e) {
        fail(ErrorCode::BadTorrent, "Invalid torrent file: {}", e.code().message());
    } catch (const std::exception& e) {
        fail(ErrorCode::BadTorrent, "Invalid torrent file: {}", e.what());
    }
    // A load can succeed without usable metadata; that case is reported with libtorrent's own
    // missing-info message.
    if (!params.ti || !params.ti->is_valid())
        fail(ErrorCode::BadTorrent, "Invalid torrent file: {}",
             lt::error_code(lt::errors::torrent_missing_info).message());
    if (auto file = escapingFile(params.ti->files()))
        fail(ErrorCode::BadTorrent, "Invalid torrent file: {} leaves the download directory", *file);
    return params;
}

lt::add_torrent_params parseMagnet(std::string_view text) {
    // libtorrent knows the scheme in lower case only; a scheme's case means nothing.
    std::string link(text);
    // Rewrites the first seven characters, so "MAGNET:?xt=..." becomes "magnet:?xt=..."; text
    // without the scheme passes unchanged and libtorrent reports the error.
    if (isMagnetLink(link)) link.replace(0, 7, "magnet:");
    lt::add_torrent_params params;
    lt::error_code ec;
    lt::parse_magnet_uri(link, params, ec);
    if (ec) fail(ErrorCode::BadMagnet, "Invalid magnet link: {}", ec.message());
    return params;
}

std::string infoHashText(const lt::info_hash_t& hashes) {
    // An all-zero hash counts as absent, so a v2-only torrent yields the 64-digit v2 hex and a
    // magnet without any hash yields an empty string.
    if (!hashes.v1.is_all_zeros()) return hexOf(hashes.v1);
    if (!hashes.v2.is_all_zeros()) return hexOf(hashes.v2);
    return "";
}

std::string magnetLink(const lt::add_torrent_params& params) {
    lt::add_torrent_params link;
    // Prefers the metadata's hashes and name when it is loaded, and copies only trackers and web
    // seeds, so nothing else in params enters the link.
    link.info_hashes = params.ti ? params.ti->info_hashes() : params.info_hashes;
    link.name = params.ti ? params.ti->name() : params.name;
    link.trackers = params.trackers;
    link.url_seeds = params.url_seeds;
    return lt::make_magnet_uri(link);
}

std::vector<lt::download_priority_t> filePriorities(const Options& options, int fileCount,
                                                    const lt::file_storage* files) {
    // A negative count gives an empty vector; otherwise every file, pad files included, starts at
    // default priority.
    std::vector<lt::download_priority_t> priorities(static_cast<std::size_t>(std::max(fileCount, 0)),
                                                    lt::default_priority);
    if (auto selected = options.get("select-file"); !selected.empty()) {
        // Any select-file value first turns every file off, then turns back on only the listed
        // indexes.
        std::fill(priorities.begin(), priorities.end(), lt::dont_download);
        // Selecting only padding would wait for ever on nothing to download.
        if (files) {
            for (const std::string& piece : split(selected, ',')) {
                // Each comma piece is checked alone so the error names that piece; a piece whose
                // indexes are all pad files is refused, for example "4" when file 4 is padding.
                auto indexes = parseSelectFile(piece, fileCount);
                bool real = std::any_of(indexes.begin(), indexes.end(), [&](std::int32_t index) {
                    return !files->pad_file_at(lt::file_index_t{index - 1});
                });
                if (!real && indexes.size() == 1)
                    fail(ErrorCode::BadInput, "Invalid select-file entry {}: index {} is padding, not a file",
                         piece, indexes.front());
                if (!real)
                    fail(ErrorCode::BadInput,
                         "Invalid select-file entry {}: indexes {} are padding, not files", piece, piece);
            }
        }
        // parseSelectFile has already bounded each index to 1..fileCount, so index - 1 is a valid
        // position.
        for (std::int32_t index : parseSelectFile(selected, fileCount))
            priorities[static_cast<std::size_t>(index - 1)] = lt::default_priority;
    }
    // bt-file-priority runs after select-file, so "2=off" turns off a selected file and "5=high"
    // turns back on one that was left out.
    for (const std::string& entry : split(options.get("bt-file-priority"), ',')) {
        auto item = indexed(entry, fileCount);
        if (!item) fail(ErrorCode::BadInput, "Invalid bt-file-priority entry {}", entry);
        auto word = trim(item->value);
        lt::download_priority_t priority;
        if (word == "off") {
            priority = lt::dont_download;
        } else if (word == "normal") {
            priority = lt::default_priority;
        } else if (word == "high") {
            // Priority 6 lies between default (4) and top (7) on libtorrent's 0 to 7 scale.
            priority = lt::download_priority_t{6};
        } else if (word == "top") {
            priority = lt::top_priority;
        } else {
            fail(ErrorCode::BadInput, "Invalid file priority {}", word);
        }
        // A later entry for the same index overrides an earlier one.
        priorities[static_cast<std::size_t>(item->index - 1)] = priority;
    }
    return priorities;
}

void applyTrackerOptions(lt::add_torrent_params& params, const Options& options) {
    auto& trackers = params.trackers;
    auto& tiers = params.tracker_tiers;
    // Pads tiers with 0 so every tracker has a tier even when the params came without tiers.
    tiers.resize(trackers.size(), 0);
    auto excluded = split(options.get("bt-exclude-tracker"), ',');
    // A "*" entry removes every existing tracker; other entries must match a URL exactly.
    bool all = std::find(excluded.begin(), excluded.end(), "*") != excluded.end();
    // Walks from the back so that erasing index i leaves the indexes still to visit, all below i,
    // unchanged.
    for (std::size_t i = trackers.size(); i-- > 0;) {
        if (all || std::find(excluded.begin(), excluded.end(), trackers[i]) != excluded.end()) {
            trackers.erase(trackers.begin() + static_cast<std::ptrdiff_t>(i));
            tiers.erase(tiers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // Added trackers start one tier past the highest kept tier, each in its own tier: with kept
    // tiers 0 and 1, two new URLs get 2 and 3.
    int nextTier = tiers.empty() ? 0 : *std::max_element(tiers.begin(), tiers.end()) + 1;
    for (const std::string& url : split(options.get("bt-tracker"), ',')) {
        // A URL already present, whether kept from the torrent or listed twice in bt-tracker, is
        // not added again.
        if (std::find(trackers.begin(), trackers.end(), url) != trackers.end()) continue;
        trackers.emplace_back(url);
        tiers.push_back(nextTier++);
    }
}

void dropRefusedUrls(lt::add_torrent_params& params, http::UrlSource source, std::string_view gid) {
    // A torrent loaded another way may still carry its lists in the metadata,
    // where libtorrent would take them from too.
    if (params.ti && (!params.ti->trackers().empty() || !params.ti->web_seeds().empty())) {
        // Copies the metadata rather than editing the shared object; its trackers, with their
        // tiers, and its web seeds move into the params lists and are cleared from the copy, so
        // the refusal checks below see every URL.
        auto copy = std::make_shared<lt::torrent_info>(*params.ti);
        for (const auto& entry : copy->trackers()) {
            if (std::find(params.trackers.begin(), params.trackers.end(), entry.url) != params.trackers.end())
                continue;
            // Resizes tiers before each push so both vectors stay the same length even when tiers
            // started shorter.
            params.tracker_tiers.resize(params.trackers.size(), 0);
            params.trackers.push_back(entry.url);
            params.tracker_tiers.push_back(entry.tier);
        }
        for (const auto& seed : copy->web_seeds())
            if (std::find(params.url_seeds.begin(), params.url_seeds.end(), seed.url) ==
                params.url_seeds.end())
                params.url_seeds.push_back(seed.url);
        copy->clear_trackers();
        copy->clear_web_seeds();
        params.ti = std::move(copy);
    }
    auto& trackers = params.trackers;
    auto& tiers = params.tracker_tiers;
    for (std::size_t i = trackers.size(); i-- > 0;) {
        // urlRefusal gives a reason only for a refused URL; the logged URL goes through redactUri.
        auto reason = http::urlRefusal(trackers[i], source);
        if (!reason) continue;
        log::warn("{}: not using tracker {}: {}", gid, redactUri(trackers[i]), *reason);
        trackers.erase(trackers.begin() + static_cast<std::ptrdiff_t>(i));
        // The bound check covers a tiers vector shorter than trackers, which happens when no
        // resize ran above.
        if (i < tiers.size()) tiers.erase(tiers.begin() + static_cast<std::ptrdiff_t>(i));
    }
    auto& seeds = params.url_seeds;
    for (std::size_t i = seeds.size(); i-- > 0;) {
        auto reason = http::urlRefusal(seeds[i], source);
        if (!reason) continue;
        log::warn("{}: not using web seed {}: {}", gid, redactUri(seeds[i]), *reason);
        seeds.erase(seeds.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void applyIndexOut(lt::add_torrent_params& params, const Options& options, bool* told) {
    // Without metadata the file names are unknown, so neither renaming nor the directory check can
    // run.
    if (!params.ti) return;
    int fileCount = params.ti->num_files();
    // The torrent's own names make no hidden file in the download directory
    // and hold no control byte; hidden files inside its top directory stay.
    const lt::file_storage& files = params.ti->files();
    bool dotted = false;
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        const std::string path = files.file_path(i);
        bool dot = false;
        // remoteRelativePath reports through dot when it dropped a leading dot; only names it
        // actually changes are stored as renames.
        std::string safe = remoteRelativePath(path, &dot);
        dotted = dotted || dot;
        if (safe != path) params.renamed_files[i] = std::move(safe);
    }
    // Logs at most once per call, and once over several calls when the caller passes the same told
    // flag to each.
    if (dotted && !(told && *told)) {
        if (told) *told = true;
        log::notice("The torrent {} names a hidden file; saving it without the leading dot",
                    printable(files.name()));
    }
    // index-out lines come after the torrent's own renames, so a user path for the same index
    // replaces the adjusted one.
    for (const std::string& line : split(options.get("index-out"), '\n')) {
        auto item = indexed(line, fileCount);
        if (!item) fail(ErrorCode::BadInput, "Invalid index-out entry {}", line);
        // Unlike the torrent's own names, a user path that would escape is refused, not rewritten.
        if (!isSafeRelativePath(item->value))
            fail(ErrorCode::BadInput, "index-out path {} must stay inside the download directory",
                 item->value);
        params.renamed_files[lt::file_index_t{item->index - 1}] = std::string(item->value);
    }
    // libtorrent opens the files itself: the directories they go to are
    // judged now, on what is there, by the rules every download open follows.
    std::set<std::string> parents;
    // Pad files are skipped, and each distinct parent directory is checked once using the renamed
    // path if any; files "a/x" and "a/y" check "a" once.
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        auto renamed = params.renamed_files.find(i);
        const std::string relative =
            renamed != params.renamed_files.end() ? renamed->second : files.file_path(i);
        const std::string parent = pathText(toPath(relative).parent_path());
        if (!parents.insert(parent).second) continue;
        // Running out of descriptors is reported as FileIoError, apart from a directory that
        // cannot be used, which is CannotCreateFile.
        if (auto ec = checkDirectoriesBeneath(params.save_path, parent, false))
            fail(isOutOfDescriptors(ec) ? ErrorCode::FileIoError : ErrorCode::CannotCreateFile,
                 "Cannot save {}: {}", joinPath(params.save_path, relative), ec.message());
    }
}

bool isMultiFile(const lt::torrent_info& info) {
    const lt::file_storage& files = info.files();
    int count = 0;
    // Returns as soon as a second non-pad file appears; a single-file v2 torrent with a trailing
    // pad counts one.
    for (lt::file_index_t i : files.file_range())
        if (!files.pad_file_at(i) && ++count > 1) return true;
    return false;
}

Json describeTorrent(const lt::add_torrent_params& params) {
    // Dereferences params.ti without a check, so callers must pass loaded metadata.
    const lt::torrent_info& info = *params.ti;
    const lt::file_storage& files = info.files();
    const lt::info_hash_t hashes = info.info_hashes();
    Json list = Json::array();
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        // Indexes are 1-based over all files, pad files included, so the listed indexes may skip
        // numbers but match what select-file takes.
        list.push_back({{"index", std::to_string(static_cast<int>(i) + 1)},
                        {"path", pathText(toPath(files.file_path(i)))},
                        {"length", std::to_string(files.file_size(i))}});
    }
    // Numbers are sent as strings, and a missing hash as an empty string.
    return Json{{"name", info.name()},
                {"mode", isMultiFile(info) ? "multi" : "single"},
                {"infoHashV1", hashes.has_v1() ? hexOf(hashes.v1) : ""},
                {"infoHashV2", hashes.has_v2() ? hexOf(hashes.v2) : ""},
                {"totalLength", std::to_string(files.total_size())},
                {"files", std::move(list)}};
}

}  // namespace bt

std::vector<std::int32_t> parseSelectFile(std::string_view text, int fileCount) {
    std::vector<std::int32_t> indexes;
    // Each piece is "n" or "a-b"; with four files "3-1", "0" and "5" are refused.
    for (const std::string& rawPiece : split(text, ',')) {
        std::string_view piece = rawPiece;
        auto dash = piece.find('-');
        auto first = parseNonNegative(piece.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : parseNonNegative(piece.substr(dash + 1));
        if (!first || !last || *first < 1 || *last < *first || *last > fileCount)
            fail(ErrorCode::BadInput, "Invalid select-file entry {} for {} file(s)", piece, fileCount);
        for (auto index = *first; index <= *last; ++index)
            indexes.push_back(static_cast<std::int32_t>(index));
    }
    // Overlapping pieces such as "1-3,2" collapse to 1, 2, 3.
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

}  // namespace quarn
