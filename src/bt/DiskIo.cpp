#include "bt/DiskIo.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/DownloadClaim.h"
#include "core/OpenBeneath.h"
#include "core/Path.h"
#include "core/Text.h"
#include "core/WriterLock.h"

namespace quarn::bt {
namespace {

using sp = lt::settings_pack;

constexpr int kBlockSize = lt::default_block_size;

// The opener's refusals keep their own words in libtorrent's alerts.
class RefusalCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "quarn.path"; }
    std::string message(int value) const override {
        return make_error_code(static_cast<PathRefusal>(value)).message();
    }
};

lt::error_code toLt(const std::error_code& ec) {
    static const RefusalCategory refusals;
    if (!ec) return {};
    if (ec.category() == pathRefusalCategory()) return {ec.value(), refusals};
    return {ec.value(), boost::system::generic_category()};
}

lt::error_code lastError() {
    return {errno, boost::system::generic_category()};
}

bool missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory;
}

// Reads until `size` bytes or the end of the file; the count read, or -1.
std::int64_t readFully(int fd, char* out, std::int64_t size, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, out + done, static_cast<std::size_t>(size - done), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool writeFully(int fd, const char* data, std::int64_t size, std::int64_t offset) {
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, static_cast<std::size_t>(size - done),
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

std::string parentOf(const std::string& relative) {
    return pathText(toPath(relative).parent_path());
}

std::string leafOf(const std::string& relative) {
    return pathText(toPath(relative).filename());
}

// Moves `from` in `fromDir` to `to` in `toDir`; a name already at `to` is
// never replaced.
std::error_code renameNoReplace(const Directory& fromDir, const std::string& from, const Directory& toDir,
                                const std::string& to) {
    if (::renameat2(fromDir.fd(), from.c_str(), toDir.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return {errno, std::generic_category()};
    if (::linkat(fromDir.fd(), from.c_str(), toDir.fd(), to.c_str(), 0) < 0)
        return {errno, std::generic_category()};
    ::unlinkat(fromDir.fd(), from.c_str(), 0);
    return {};
}

std::uint32_t readBigEndian(const unsigned char* at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) |
           std::uint32_t(at[3]);
}

void writeBigEndian(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// The bytes of pieces that reach into files not downloaded, kept aside in
// one hidden file of the save directory in libtorrent's layout, so that part
// files of earlier runs still serve: a header of the piece count, the piece
// length and each piece's slot, then the slots, each one piece long.
class PartFile {
public:
    PartFile(std::string dir, std::string name, int pieces, int pieceLength)
        : dir_(std::move(dir)),
          name_(std::move(name)),
          pieces_(pieces),
          pieceLength_(pieceLength),
          headerSize_((8 + static_cast<std::int64_t>(pieces) * 4 + 1023) & ~std::int64_t(1023)) {}
    ~PartFile() {
        flush();
        close();
    }

    const std::string& name() const { return name_; }
    bool empty() {
        load(false);
        return slots_.empty();
    }

    // no_such_file_or_directory when the piece is not held here.
    std::error_code read(int piece, int offset, char* out, int length) {
        if (auto ec = load(false)) return ec;
        auto slot = slots_.find(piece);
        if (slot == slots_.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
        const std::int64_t n = readFully(fd_, out, length, slotOffset(slot->second) + offset);
        if (n < 0) return {errno, std::generic_category()};
        std::memset(out + n, 0, static_cast<std::size_t>(length - n));
        return {};
    }

    std::error_code write(int piece, int offset, const char* data, int length) {
        if (auto ec = load(true)) return ec;
        auto slot = slots_.find(piece);
        if (slot == slots_.end()) {
            int next = 0;
            if (!free_.empty()) {
                next = free_.back();
                free_.pop_back();
            } else {
                next = slotCount_++;
            }
            slot = slots_.emplace(piece, next).first;
            dirty_ = true;
        }
        if (!writeFully(fd_, data, length, slotOffset(slot->second) + offset))
            return {errno, std::generic_category()};
        // The header follows each new piece: a run killed later still finds it.
        return flush();
    }

    // Hands `write` every byte held here of the torrent's range [begin,
    // begin + size), at its offset in that range.
    std::error_code exportRange(std::int64_t begin, std::int64_t size,
                                const std::function<std::error_code(std::int64_t, const char*, int)>& write) {
        if (auto ec = load(false)) return missing(ec) ? std::error_code{} : ec;
        std::vector<char> buffer(static_cast<std::size_t>(pieceLength_));
        for (const auto& [piece, slot] : slots_) {
            const std::int64_t start = static_cast<std::int64_t>(piece) * pieceLength_;
            const std::int64_t low = std::max(begin, start);
            const std::int64_t high = std::min(begin + size, start + pieceLength_);
            if (low >= high) continue;
            const auto length = static_cast<int>(high - low);
            const std::int64_t n = readFully(fd_, buffer.data(), length, slotOffset(slot) + (low - start));
            if (n < 0) return {errno, std::generic_category()};
            std::memset(buffer.data() + n, 0, static_cast<std::size_t>(length - n));
            if (auto ec = write(low - begin, buffer.data(), length)) return ec;
        }
        return {};
    }

    // Gives up the pieces no file kept aside needs any more.
    void dropWhere(const std::function<bool(int)>& unneeded) {
        if (load(false)) return;
        for (auto it = slots_.begin(); it != slots_.end();) {
            if (!unneeded(it->first)) {
                ++it;
                continue;
            }
            free_.push_back(it->second);
            it = slots_.erase(it);
            dirty_ = true;
        }
    }

    // Writes the header; a part file left with no piece goes.
    std::error_code flush() {
        if (!dirty_) return {};
        dirty_ = false;
        if (slots_.empty()) {
            close();
            Directory dir;
            if (auto ec = openDirectoryBeneath(dir_, "", false, dir))
                return missing(ec) ? std::error_code{} : ec;
            if (::unlinkat(dir.fd(), name_.c_str(), 0) < 0 && errno != ENOENT)
                return {errno, std::generic_category()};
            return {};
        }
        if (auto ec = load(true)) return ec;
        std::vector<unsigned char> header(static_cast<std::size_t>(headerSize_), 0);
        writeBigEndian(header.data(), static_cast<std::uint32_t>(pieces_));
        writeBigEndian(header.data() + 4, static_cast<std::uint32_t>(pieceLength_));
        for (int piece = 0; piece < pieces_; ++piece) {
            auto slot = slots_.find(piece);
            writeBigEndian(header.data() + 8 + 4 * piece,
                           slot == slots_.end() ? 0xffffffffu : static_cast<std::uint32_t>(slot->second));
        }
        if (!writeFully(fd_, reinterpret_cast<const char*>(header.data()), headerSize_, 0))
            return {errno, std::generic_category()};
        return {};
    }

    std::error_code remove() {
        close();
        slots_.clear();
        free_.clear();
        slotCount_ = 0;
        parsed_ = true;
        dirty_ = false;
        Directory dir;
        if (auto ec = openDirectoryBeneath(dir_, "", false, dir)) return missing(ec) ? std::error_code{} : ec;
        if (::unlinkat(dir.fd(), name_.c_str(), 0) < 0 && errno != ENOENT)
            return {errno, std::generic_category()};
        return {};
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Another save directory: the file moved there with the others.
    void moveTo(std::string dir) {
        flush();
        close();
        dir_ = std::move(dir);
    }

private:
    std::int64_t slotOffset(int slot) const {
        return headerSize_ + static_cast<std::int64_t>(slot) * pieceLength_;
    }

    std::error_code load(bool create) {
        if (fd_ >= 0) return {};
        BeneathMode how;
        how.flags = O_RDWR | (create ? O_CREAT : 0);
        how.makeDirectories = create;
        if (auto ec = openBeneath(dir_, name_, how, fd_)) {
            if (missing(ec)) {
                slots_.clear();
                free_.clear();
                slotCount_ = 0;
                parsed_ = true;
            }
            return ec;
        }
        if (parsed_) return {};
        parsed_ = true;
        std::vector<unsigned char> header(static_cast<std::size_t>(headerSize_));
        const std::int64_t n = readFully(fd_, reinterpret_cast<char*>(header.data()), headerSize_, 0);
        // A header of another layout holds nothing this torrent can use.
        if (n != headerSize_ || readBigEndian(header.data()) != static_cast<std::uint32_t>(pieces_) ||
            readBigEndian(header.data() + 4) != static_cast<std::uint32_t>(pieceLength_))
            return {};
        std::vector<bool> used;
        for (int piece = 0; piece < pieces_; ++piece) {
            const std::uint32_t slot = readBigEndian(header.data() + 8 + 4 * piece);
            if (slot >= static_cast<std::uint32_t>(pieces_)) continue;
            slots_[piece] = static_cast<int>(slot);
            if (used.size() <= slot) used.resize(slot + 1, false);
            used[slot] = true;
        }
        slotCount_ = static_cast<int>(used.size());
        for (int slot = 0; slot < slotCount_; ++slot)
            if (!used[static_cast<std::size_t>(slot)]) free_.push_back(slot);
        return {};
    }

    std::string dir_;
    std::string name_;
    int pieces_;
    int pieceLength_;
    std::int64_t headerSize_;
    int fd_ = -1;
    bool parsed_ = false;
    bool dirty_ = false;
    std::map<int, int> slots_;  // piece, slot
    std::vector<int> free_;
    int slotCount_ = 0;
};

// How a job uses its storage. Reads and hashes run side by side with one
// another and with a write, whose bytes they take from its block until it is
// done. Writes go one at a time: the file system takes each file's lock for
// a write, so two threads writing one file only wait for each other.
// Anything else (a check, a move, a rename, closing the files) has the
// storage alone, after every job before it and before every job after it.
enum class Access { Read, Write, Alone };

// Blocks queued for writing stay in memory until a thread writes them: at
// most this many bytes before libtorrent stops reading from the peers.
constexpr int kMostQueuedBytes = 4 << 20;

// The blocks that carry data to the disk threads, reused: every byte of a
// download passes through one, and the heap would grow and shrink by a block
// at a time otherwise.
class BlockPool {
public:
    BlockPool() = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() {
        for (char* block : free_) delete[] block;
    }
    char* take(int length) {
        if (length == kBlockSize) {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                char* block = free_.back();
                free_.pop_back();
                return block;
            }
        }
        return new char[static_cast<std::size_t>(length)];
    }
    void give(char* block, int length) {
        if (length == kBlockSize) {
            std::lock_guard lock(mutex_);
            if (free_.size() < kept_) {
                free_.push_back(block);
                return;
            }
        }
        delete[] block;
    }
    void keep(std::size_t count) {
        std::lock_guard lock(mutex_);
        kept_ = count;
        while (free_.size() > kept_) {
            delete[] free_.back();
            free_.pop_back();
        }
    }

private:
    std::mutex mutex_;
    std::vector<char*> free_;
    std::size_t kept_ = 0;
};

// A hash reads this many blocks of its piece at a time.
constexpr int kBlocksHashed = 4;

// A file's descriptor, shared by the jobs reading and writing through it:
// one that is put aside while another job still uses it stays open until
// that job is done, so no write ever lands in a file opened later under the
// same number.
struct FileDescriptor {
    int fd = -1;
    // Held while the file is open for writing: another process finds it
    // being written. An idle file costs no descriptor for it.
    std::unique_ptr<WriterLock> lock;
    FileDescriptor(int value, std::unique_ptr<WriterLock> held) : fd(value), lock(std::move(held)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd); }
};
using Opened = std::shared_ptr<const FileDescriptor>;

// One torrent's files. Reads, hashes and a write run side by side on the
// disk threads; every other job has the storage to itself (`Access`). The
// list of open files is also read by the network thread.
class Storage {
public:
    Storage(const lt::storage_params& params, const std::shared_ptr<void>& torrent, int filesOpen)
        : files_(params.files),
          renamed_(params.mapped_files ? std::make_unique<lt::file_storage>(*params.mapped_files) : nullptr),
          savePath_(params.path),
          here_(params.path),
          priorities_(params.priorities),
          usePartFile_(static_cast<std::size_t>(params.files.num_files()), true),
          part_(params.path, "." + toHex({params.info_hash.data(), params.info_hash.size()}) + ".parts",
                params.files.num_pieces(), params.files.piece_length()),
          torrent_(torrent),
          filesOpen_(filesOpen) {}
    ~Storage() { releaseFiles(); }

    // The torrent keeps the metadata these files are laid out by; a job of
    // a torrent already gone does nothing.
    std::shared_ptr<void> owner() const { return torrent_.lock(); }
    void setFilesOpen(int count) { filesOpen_ = std::max(1, count); }

    lt::status_t checkFiles(const lt::add_torrent_params* resume, lt::storage_error& error) {
        if (!settlePartFile(error)) return lt::status_t::fatal_disk_error;
        for (lt::file_index_t i : files_.file_range()) {
            if (files_.pad_file_at(i) || isLink(i)) continue;
            if (priority(i) == lt::dont_download) {
                // A file not downloaded that is already there is written in place.
                std::int64_t size = 0;
                if (!sizeOf(i, size, error) && size > 0) usePartFile_[index(i)] = false;
                error = {};
                continue;
            }
            if (files_.file_size(i) == 0) {
                openFile(i, true, error);
                closeFile(i);
            }
        }
        const bool haveResume =
            resume && (!resume->have_pieces.empty() || (resume->flags & lt::torrent_flags::seed_mode));
        if (!haveResume) return hasAnyFile() ? lt::status_t::need_full_check : lt::status_t::no_error;
        const bool seed =
            (resume->flags & lt::torrent_flags::seed_mode) ||
            (resume->have_pieces.size() >= files_.num_pieces() && resume->have_pieces.all_set());
        for (lt::file_index_t i : files_.file_range()) {
            if (files_.pad_file_at(i) || isLink(i) || files_.file_size(i) == 0) continue;
            if (priority(i) == lt::dont_download) continue;
            if (!seed && !holdsHavePiece(*resume, i)) continue;
            std::int64_t size = 0;
            const bool absent = sizeOf(i, size, error);
            if (error) return lt::status_t::fatal_disk_error;
            if (absent || size < (seed ? files_.file_size(i) : 1)) return lt::status_t::need_full_check;
        }
        return lt::status_t::no_error;
    }

    // A write handed over but not done yet: until it is, a read of its range
    // takes the bytes from it, and a hash of the piece sees them.
    void addQueued(lt::piece_index_t piece, int offset, const char* data, int length) {
        std::lock_guard lock(queuedMutex_);
        queued_[queuedKey(piece, offset)] = {data, length};
        ++writing_[static_cast<int>(piece)].pending;
    }
    // The write is done, failed or not; the answers that waited for the
    // piece's last write are handed back.
    std::vector<std::function<void()>> dropQueued(lt::piece_index_t piece, int offset, const char* data) {
        std::lock_guard lock(queuedMutex_);
        auto it = queued_.find(queuedKey(piece, offset));
        if (it != queued_.end() && it->second.data == data) queued_.erase(it);
        auto writing = writing_.find(static_cast<int>(piece));
        if (writing == writing_.end() || --writing->second.pending > 0) return {};
        auto waiting = std::move(writing->second.waiting);
        writing_.erase(writing);
        return waiting;
    }
    // A hash is taken from blocks still queued, side by side with their
    // writes, but libtorrent counts a piece that passed as on disk: its
    // answer waits for the piece's writes. False when none is left.
    bool answerAfterWrites(lt::piece_index_t piece, std::function<void()>& answer) {
        std::lock_guard lock(queuedMutex_);
        auto writing = writing_.find(static_cast<int>(piece));
        if (writing == writing_.end()) return false;
        writing->second.waiting.push_back(std::move(answer));
        return true;
    }

    // `out` gets the `length` bytes at `offset` in `piece` as last written:
    // blocks still queued for writing from the queue, the others from the files.
    bool readLatest(char* out, lt::piece_index_t piece, int offset, int length, lt::storage_error& error) {
        int from = 0;  // where the bytes still to be read from the files begin
        for (int at = 0; at < length;) {
            const int position = offset + at;
            const int block = position / kBlockSize * kBlockSize;
            const int size = std::min(length - at, block + kBlockSize - position);
            if (copyQueued(piece, block, position - block, out + at, size)) {
                if (at > from && !read(out + from, piece, offset + from, at - from, error)) return false;
                from = at + size;
            }
            at += size;
        }
        return from >= length || read(out + from, piece, offset + from, length - from, error);
    }

    // `out` gets the `length` bytes at `offset` in `piece` from the files.
    bool read(char* out, lt::piece_index_t piece, int offset, int length, lt::storage_error& error) {
        int at = 0;
        for (const lt::file_slice& slice : files_.map_block(piece, offset, length)) {
            char* to = out + at;
            const auto size = static_cast<int>(slice.size);
            const int pieceOffset = offset + at;
            at += size;
            if (files_.pad_file_at(slice.file_index) || isLink(slice.file_index)) {
                std::memset(to, 0, static_cast<std::size_t>(size));
                continue;
            }
            if (inPartFile(slice.file_index)) {
                std::lock_guard lock(partMutex_);
                if (auto ec = part_.read(static_cast<int>(piece), pieceOffset, to, size)) {
                    error = {toLt(ec), slice.file_index, lt::operation_t::partfile_read};
                    return false;
                }
                continue;
            }
            const Opened file = openFile(slice.file_index, false, error);
            if (!file) return false;
            const std::int64_t n = readFully(file->fd, to, size, slice.offset);
            if (n < 0) {
                error = {lastError(), slice.file_index, lt::operation_t::file_read};
                return false;
            }
            if (n < size) {
                error = {boost::asio::error::make_error_code(boost::asio::error::eof), slice.file_index,
                         lt::operation_t::file_read};
                return false;
            }
        }
        return true;
    }

    bool write(const char* data, lt::piece_index_t piece, int offset, int length, lt::storage_error& error) {
        int at = 0;
        for (const lt::file_slice& slice : files_.map_block(piece, offset, length)) {
            const char* from = data + at;
            const auto size = static_cast<int>(slice.size);
            const int pieceOffset = offset + at;
            at += size;
            if (files_.pad_file_at(slice.file_index) || isLink(slice.file_index)) continue;
            if (inPartFile(slice.file_index)) {
                std::lock_guard lock(partMutex_);
                if (auto ec = part_.write(static_cast<int>(piece), pieceOffset, from, size)) {
                    error = {toLt(ec), slice.file_index, lt::operation_t::partfile_write};
                    return false;
                }
                continue;
            }
            const Opened file = openFile(slice.file_index, true, error);
            if (!file) return false;
            if (!writeFully(file->fd, from, size, slice.offset)) {
                error = {lastError(), slice.file_index, lt::operation_t::file_write};
                return false;
            }
        }
        return true;
    }

    const lt::file_storage& layout() const { return files_; }

    void releaseFiles() {
        {
            std::lock_guard lock(openMutex_);
            open_.clear();
        }
        // Nor does a directory kept open hold the file system once libtorrent let go.
        here_.moveTo(savePath_);
    }

    void stop() {
        releaseFiles();
        part_.flush();
        part_.close();
    }

    void renameFile(lt::file_index_t file, const std::string& name, lt::storage_error& error) {
        closeFile(file);
        const std::string from = names().file_path(file);
        const auto path = toPath(name);
        if (path.is_absolute()) {
            error = {toLt(PathRefusal::LeavesDirectory), file, lt::operation_t::file_rename};
            return;
        }
        Directory fromDir;
        std::error_code ec = openDirectoryBeneath(savePath_, parentOf(from), false, fromDir);
        struct stat st {};
        if (!ec && ::fstatat(fromDir.fd(), leafOf(from).c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
            ec = {errno, std::generic_category()};
        // Nothing on disk yet: only the name changes.
        if (!ec) {
            Directory toDir;
            ec = openDirectoryBeneath(savePath_, parentOf(name), true, toDir);
            if (!ec) ec = renameNoReplace(fromDir, leafOf(from), toDir, leafOf(name));
        }
        if (ec && !missing(ec)) {
            error = {toLt(ec), file, lt::operation_t::file_rename};
            return;
        }
        if (!renamed_) renamed_ = std::make_unique<lt::file_storage>(files_);
        renamed_->rename_file(file, name);
    }

    void setPriorities(const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& wanted,
                       lt::storage_error& error) {
        for (lt::file_index_t i : files_.file_range()) {
            if (files_.pad_file_at(i) || isLink(i)) continue;
            const auto before = priority(i);
            const auto after = i < wanted.end_index() ? wanted[i] : lt::default_priority;
            if (before == lt::dont_download && after != lt::dont_download && usePartFile_[index(i)]) {
                // The bytes kept aside go to the file now wanted.
                const Opened file = openFile(i, true, error);
                if (!file) break;
                auto ec = part_.exportRange(files_.file_offset(i), files_.file_size(i),
                                            [fd = file->fd](std::int64_t at, const char* data, int size) {
                                                return writeFully(fd, data, size, at)
                                                           ? std::error_code{}
                                                           : std::error_code{errno, std::generic_category()};
                                            });
                if (ec) {
                    error = {toLt(ec), i, lt::operation_t::partfile_move};
                    break;
                }
            } else if (before != lt::dont_download && after == lt::dont_download) {
                // A file begun stays where it is; one not begun keeps its bytes aside.
                std::int64_t size = 0;
                lt::storage_error ignored;
                usePartFile_[index(i)] = sizeOf(i, size, ignored) || ignored;
            }
        }
        if (priorities_.end_index() < files_.end_file())
            priorities_.resize(files_.num_files(), lt::default_priority);
        for (lt::file_index_t i : files_.file_range())
            priorities_[i] = i < wanted.end_index() ? wanted[i] : lt::default_priority;
        if (!error) dropSettledPieces();
        if (auto ec = part_.flush(); ec && !error) error = {toLt(ec), lt::operation_t::partfile_write};
    }

    // A run that wants files an earlier one kept aside: the bytes of each
    // such file not yet on disk go to it; then the part file keeps only what
    // files not downloaded still need, and goes once it holds nothing.
    bool settlePartFile(lt::storage_error& error) {
        if (part_.empty()) return true;
        for (lt::file_index_t i : files_.file_range()) {
            if (files_.pad_file_at(i) || isLink(i) || inPartFile(i) || files_.file_size(i) == 0) continue;
            std::int64_t size = 0;
            lt::storage_error ignored;
            // A file on disk holds its own bytes: only one not made yet is
            // filled from what was kept aside for it.
            if (!sizeOf(i, size, ignored) || ignored) continue;
            Opened file;
            auto ec = part_.exportRange(files_.file_offset(i), files_.file_size(i),
                                        [&](std::int64_t at, const char* data, int length) {
                                            if (!file && !(file = openFile(i, true, error)))
                                                return std::make_error_code(std::errc::io_error);
                                            return writeFully(file->fd, data, length, at)
                                                       ? std::error_code{}
                                                       : std::error_code{errno, std::generic_category()};
                                        });
            if (error) return false;
            if (ec) {
                error = {toLt(ec), i, lt::operation_t::partfile_move};
                return false;
            }
        }
        dropSettledPieces();
        if (auto ec = part_.flush()) {
            error = {toLt(ec), lt::operation_t::partfile_write};
            return false;
        }
        return true;
    }

    void dropSettledPieces() {
        part_.dropWhere([this](int piece) {
            const lt::piece_index_t index(piece);
            for (const lt::file_slice& slice : files_.map_block(index, 0, files_.piece_size(index)))
                if (!files_.pad_file_at(slice.file_index) && inPartFile(slice.file_index)) return false;
            return true;
        });
    }

    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities() const { return priorities_; }

    void deleteFiles(lt::remove_flags_t options, lt::storage_error& error) {
        releaseFiles();
        if (auto ec = part_.remove()) error = {toLt(ec), lt::operation_t::file_remove};
        if (!(options & lt::session_handle::delete_files)) return;
        std::vector<std::string> directories;
        for (lt::file_index_t i : files_.file_range()) {
            if (files_.pad_file_at(i)) continue;
            const std::string relative = names().file_path(i);
            Directory dir;
            if (openDirectoryBeneath(savePath_, parentOf(relative), false, dir)) continue;
            if (::unlinkat(dir.fd(), leafOf(relative).c_str(), 0) < 0 && errno != ENOENT && !error)
                error = {lastError(), i, lt::operation_t::file_remove};
            for (auto up = toPath(relative).parent_path(); !up.empty(); up = up.parent_path())
                directories.push_back(pathText(up));
        }
        // Deepest first; a directory that still holds something stays.
        std::sort(directories.begin(), directories.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
        for (const auto& relative : directories) {
            Directory dir;
            if (!openDirectoryBeneath(savePath_, parentOf(relative), false, dir))
                ::unlinkat(dir.fd(), leafOf(relative).c_str(), AT_REMOVEDIR);
        }
    }

    // Renames the files into `to`; nothing at a name there is replaced.
    lt::status_t move(const std::string& to, lt::move_flags_t flags, lt::storage_error& error) {
        releaseFiles();
        part_.flush();
        part_.close();
        std::vector<std::string> relatives;
        for (lt::file_index_t i : files_.file_range())
            if (!files_.pad_file_at(i) && !isLink(i)) relatives.push_back(names().file_path(i));
        relatives.push_back(part_.name());
        if (flags == lt::move_flags_t::fail_if_exist) {
            for (const auto& relative : relatives) {
                Directory dir;
                struct stat st {};
                if (!openDirectoryBeneath(to, parentOf(relative), false, dir) &&
                    ::fstatat(dir.fd(), leafOf(relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    error = {lt::error_code(EEXIST, boost::system::generic_category()),
                             lt::operation_t::file_rename};
                    return lt::status_t::file_exist;
                }
            }
        }
        for (const auto& relative : relatives) {
            Directory fromDir;
            auto ec = openDirectoryBeneath(savePath_, parentOf(relative), false, fromDir);
            struct stat st {};
            if (ec || ::fstatat(fromDir.fd(), leafOf(relative).c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
                continue;
            Directory toDir;
            ec = openDirectoryBeneath(to, parentOf(relative), true, toDir);
            if (!ec) ec = renameNoReplace(fromDir, leafOf(relative), toDir, leafOf(relative));
            if (ec == std::errc::file_exists && flags == lt::move_flags_t::dont_replace) continue;
            if (ec) {
                error = {toLt(ec), lt::operation_t::file_rename};
                return lt::status_t::fatal_disk_error;
            }
        }
        savePath_ = to;
        here_.moveTo(to);
        part_.moveTo(to);
        return lt::status_t::no_error;
    }

    const std::string& savePath() const { return savePath_; }

    std::vector<lt::open_file_state> openFiles() const {
        std::lock_guard lock(openMutex_);
        std::vector<lt::open_file_state> states;
        for (const auto& [file, open] : open_)
            states.push_back({file,
                              open.writable ? lt::file_open_mode::read_write : lt::file_open_mode::read_only,
                              open.lastUse});
        return states;
    }

private:
    struct Queued {
        const char* data = nullptr;
        int length = 0;
    };

    static std::uint64_t queuedKey(lt::piece_index_t piece, int offset) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<int>(piece))) << 32) |
               static_cast<std::uint32_t>(offset);
    }

    // The `size` bytes at `within` of the queued block at `block` of `piece`, when there is one.
    bool copyQueued(lt::piece_index_t piece, int block, int within, char* out, int size) {
        std::lock_guard lock(queuedMutex_);
        if (queued_.empty()) return false;
        auto it = queued_.find(queuedKey(piece, block));
        if (it == queued_.end() || it->second.length < within + size) return false;
        std::memcpy(out, it->second.data + within, static_cast<std::size_t>(size));
        return true;
    }

    struct OpenFile {
        Opened opened;
        bool writable = false;
        lt::time_point lastUse;
    };

    static std::size_t index(lt::file_index_t file) {
        return static_cast<std::size_t>(static_cast<int>(file));
    }

    const lt::file_storage& names() const { return renamed_ ? *renamed_ : files_; }

    bool isLink(lt::file_index_t file) const {
        return bool(files_.file_flags(file) & lt::file_storage::flag_symlink);
    }

    lt::download_priority_t priority(lt::file_index_t file) const {
        return file < priorities_.end_index() ? priorities_[file] : lt::default_priority;
    }

    bool inPartFile(lt::file_index_t file) const {
        return priority(file) == lt::dont_download && usePartFile_[index(file)];
    }

    bool holdsHavePiece(const lt::add_torrent_params& resume, lt::file_index_t file) const {
        const std::int64_t offset = files_.file_offset(file);
        const int first = static_cast<int>(offset / files_.piece_length());
        const int last = static_cast<int>((offset + files_.file_size(file) - 1) / files_.piece_length());
        for (int piece = first; piece <= last && piece < resume.have_pieces.size(); ++piece)
            if (resume.have_pieces[lt::piece_index_t(piece)]) return true;
        return false;
    }

    // True when the file is not there; `error` for any other failure.
    bool sizeOf(lt::file_index_t file, std::int64_t& size, lt::storage_error& error) {
        BeneathMode how;
        how.flags = O_RDONLY;
        how.hardLinksReadable = true;
        how.makeDirectories = false;
        struct stat st {};
        if (auto ec = here_.stat(names().file_path(file), how, st)) {
            if (missing(ec) || ec == std::errc::not_a_directory) return true;
            error = {toLt(ec), file, lt::operation_t::file_stat};
            return true;
        }
        size = st.st_size;
        return false;
    }

    bool hasAnyFile() {
        for (lt::file_index_t i : files_.file_range()) {
            if (files_.pad_file_at(i) || isLink(i)) continue;
            std::int64_t size = 0;
            lt::storage_error ignored;
            if (!sizeOf(i, size, ignored) && size > 0) return true;
            // What cannot even be looked at is checked, and its refusal told.
            if (ignored) return true;
        }
        return !part_.empty();
    }

    // The file's descriptor, opened by the download rules; empty with `error` set.
    Opened openFile(lt::file_index_t file, bool write, lt::storage_error& error) {
        std::lock_guard lock(openMutex_);
        if (auto it = open_.find(file); it != open_.end()) {
            if (it->second.writable || !write) {
                it->second.lastUse = lt::clock_type::now();
                return it->second.opened;
            }
            open_.erase(it);
        }
        while (!open_.empty() && static_cast<int>(open_.size()) >= filesOpen_) {
            auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            });
            open_.erase(oldest);
        }
        BeneathMode how;
        how.flags = write ? O_RDWR | O_CREAT : O_RDONLY;
        how.mode = (files_.file_flags(file) & lt::file_storage::flag_executable) ? 0777 : 0666;
        how.hardLinksReadable = true;
        how.makeDirectories = write;
        auto writer = write ? std::make_unique<WriterLock>() : nullptr;
        how.lock = writer.get();
        int fd = -1;
        if (auto ec = openHere(names().file_path(file), how, fd)) {
            // A link swapped in at the name is named as one, not as a file
            // there; another program's lock is not another download's.
            const std::string path = joinPath(savePath_, names().file_path(file));
            struct stat st {};
            if (ec == PathRefusal::WrittenElsewhere && byAnotherProgram(lockHolderOf(path)))
                ec = PathRefusal::LockedByAnotherProgram;
            else if (ec == std::errc::file_exists && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                ec = PathRefusal::SymbolicLink;
            error = {toLt(ec), file, lt::operation_t::file_open};
            return nullptr;
        }
        auto opened = std::make_shared<const FileDescriptor>(fd, std::move(writer));
        open_[file] = OpenFile{opened, write, lt::clock_type::now()};
        return opened;
    }

    std::error_code openHere(const std::string& relative, const BeneathMode& how, int& fd) {
        return here_.open(relative, how, fd);
    }

    void closeFile(lt::file_index_t file) {
        std::lock_guard lock(openMutex_);
        open_.erase(file);
    }

    const lt::file_storage& files_;
    std::unique_ptr<lt::file_storage> renamed_;
    std::string savePath_;
    // The save directory is judged once, when first opened; every directory
    // and file below it at each open.
    KeptDirectory here_;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities_;
    std::vector<bool> usePartFile_;
    PartFile part_;
    std::weak_ptr<void> torrent_;
    // Reads and writes run side by side; the part file is one file for all.
    std::mutex partMutex_;
    mutable std::mutex openMutex_;
    std::map<lt::file_index_t, OpenFile> open_;
    int filesOpen_;
    std::mutex queuedMutex_;
    std::unordered_map<std::uint64_t, Queued> queued_;  // by piece and offset
    struct Writing {
        int pending = 0;                             // writes of the piece not done
        std::vector<std::function<void()>> waiting;  // answers held until they are
    };
    std::unordered_map<int, Writing> writing_;  // by piece
};

class DiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface {
public:
    DiskIo(lt::io_context& ios, const lt::settings_interface& settings) : ios_(ios), settings_(settings) {
        readSettings();
        const int threads = std::clamp(settings_.get_int(sp::aio_threads), 1, 8);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }

    ~DiskIo() override { abort(true); }

    lt::storage_holder new_torrent(const lt::storage_params& params,
                                   const std::shared_ptr<void>& torrent) override {
        lt::storage_index_t index;
        if (!freeIndexes_.empty()) {
            index = freeIndexes_.back();
            freeIndexes_.pop_back();
        } else {
            index = lt::storage_index_t(static_cast<std::uint32_t>(storages_.size()));
            storages_.emplace_back();
        }
        ++storageCount_;
        auto storage = std::make_shared<Storage>(params, torrent, filesPerStorage());
        storages_[static_cast<std::size_t>(static_cast<std::uint32_t>(index))] = {storage};
        return {index, *this};
    }

    void remove_torrent(lt::storage_index_t index) override {
        auto& slot = storages_[static_cast<std::size_t>(static_cast<std::uint32_t>(index))];
        if (!slot.storage) return;
        // Jobs still queued hold it; its files close when the last one ends.
        auto storage = std::move(slot.storage);
        slot = {};
        --storageCount_;
        freeIndexes_.push_back(index);
        enqueue(*storage, Access::Alone, [storage] { storage->stop(); });
    }

    void async_read(lt::storage_index_t index, const lt::peer_request& r,
                    std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                    lt::disk_job_flags_t) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Read, [this, storage, r, handler = std::move(handler)]() mutable {
            lt::storage_error error;
            char* buffer = new char[static_cast<std::size_t>(r.length)];
            auto owner = storage->owner();
            if (!owner)
                error = {boost::asio::error::make_error_code(boost::asio::error::operation_aborted),
                         lt::operation_t::file_read};
            else
                storage->readLatest(buffer, r.piece, r.start, r.length, error);
            if (error) {
                delete[] buffer;
                buffer = nullptr;
            }
            answer([this, buffer, length = r.length, error, handler = std::move(handler)] {
                handler(buffer ? lt::disk_buffer_holder(*this, buffer, length) : lt::disk_buffer_holder(),
                        error);
            });
        });
    }

    bool async_write(lt::storage_index_t index, const lt::peer_request& r, const char* data,
                     std::shared_ptr<lt::disk_observer> observer,
                     std::function<void(const lt::storage_error&)> handler, lt::disk_job_flags_t) override {
        auto storage = storageAt(index);
        // The peer's receive buffer is reused once this returns: the block is
        // kept in one of ours until written, and read from there meanwhile.
        char* copy = blocks_.take(r.length);
        std::memcpy(copy, data, static_cast<std::size_t>(r.length));
        storage->addQueued(r.piece, r.start, copy, r.length);
        const bool full = (queuedBytes_ += r.length) > maxQueuedBytes_.load();
        // Listed before the write is queued: the write that brings the queue
        // down may be this very one.
        if (full && observer) {
            std::lock_guard lock(observersMutex_);
            observers_.push_back(std::move(observer));
        }
        enqueue(*storage, Access::Write, [this, storage, r, copy, handler = std::move(handler)]() mutable {
            lt::storage_error error;
            auto owner = storage->owner();
            if (!owner)
                error = {boost::asio::error::make_error_code(boost::asio::error::operation_aborted),
                         lt::operation_t::file_write};
            else
                storage->write(copy, r.piece, r.start, r.length, error);
            auto waiting = storage->dropQueued(r.piece, r.start, copy);
            blocks_.give(copy, r.length);
            answer([error, handler = std::move(handler)] { handler(error); });
            for (auto& held : waiting) answer(std::move(held));
            written(r.length);
        });
        return full;
    }

    void async_hash(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                    lt::disk_job_flags_t flags,
                    std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>
                        handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Read, [this, storage, piece, v2, flags, handler = std::move(handler)] {
            lt::storage_error error;
            lt::sha1_hash hash;
            auto owner = storage->owner();
            if (!owner) {
                error = {boost::asio::error::make_error_code(boost::asio::error::operation_aborted),
                         lt::operation_t::file_read};
            } else {
                const lt::file_storage& files = storage->layout();
                const bool v1 = bool(flags & disk_interface::v1_hash);
                const int size1 = v1 ? files.piece_size(piece) : 0;
                const int size2 = v2.empty() ? 0 : files.piece_size2(piece);
                const int size = std::max(size1, size2);
                const int blocks = v2.empty() ? 0 : std::min(files.blocks_in_piece2(piece), int(v2.size()));
                lt::hasher hasher;
                // A few blocks at a time: no thread holds a whole piece.
                char chunk[kBlocksHashed * kBlockSize];
                for (int at = 0; at < size && !error; at += int(sizeof chunk)) {
                    const int length = std::min(int(sizeof chunk), size - at);
                    if (!storage->readLatest(chunk, piece, at, length, error)) break;
                    if (at < size1) hasher.update(chunk, std::min(length, size1 - at));
                    for (int within = 0; within < length; within += kBlockSize) {
                        const int block = (at + within) / kBlockSize;
                        if (block < blocks)
                            v2[block] =
                                lt::hasher256(chunk + within, std::min(kBlockSize, size2 - at - within))
                                    .final();
                    }
                }
                if (v1 && size1 > 0 && !error) hash = hasher.final();
            }
            answerAfterWrites(*storage, piece,
                              [piece, hash, error, handler = std::move(handler)] { handler(piece, hash, error); });
        });
    }

    void async_hash2(lt::storage_index_t index, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
                     std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>
                         handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Read, [this, storage, piece, offset, handler = std::move(handler)] {
            lt::storage_error error;
            lt::sha256_hash hash;
            auto owner = storage->owner();
            if (!owner) {
                error = {boost::asio::error::make_error_code(boost::asio::error::operation_aborted),
                         lt::operation_t::file_read};
            } else {
                const int size = std::min(kBlockSize, storage->layout().piece_size2(piece) - offset);
                char block[kBlockSize];
                if (size > 0 && storage->readLatest(block, piece, offset, size, error))
                    hash = lt::hasher256(block, size).final();
            }
            answerAfterWrites(*storage, piece,
                              [piece, hash, error, handler = std::move(handler)] { handler(piece, hash, error); });
        });
    }

    void async_move_storage(
        lt::storage_index_t index, std::string path, lt::move_flags_t flags,
        std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Alone,
                [this, storage, path = std::move(path), flags, handler = std::move(handler)] {
                    lt::storage_error error;
                    auto owner = storage->owner();
                    const lt::status_t status =
                        owner ? storage->move(path, flags, error) : lt::status_t::fatal_disk_error;
                    answer([status, path = storage->savePath(), error, handler = std::move(handler)] {
                        handler(status, path, error);
                    });
                });
    }

    void async_release_files(lt::storage_index_t index, std::function<void()> handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Alone, [this, storage, handler = std::move(handler)] {
            storage->releaseFiles();
            if (handler) answer(handler);
        });
    }

    void async_check_files(lt::storage_index_t index, const lt::add_torrent_params* resume,
                           lt::aux::vector<std::string, lt::file_index_t>,
                           std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
        auto storage = storageAt(index);
        // Files another torrent holds ("links") are never linked in: each
        // download writes only files of its own.
        std::shared_ptr<lt::add_torrent_params> copy;
        if (resume) copy = std::make_shared<lt::add_torrent_params>(*resume);
        enqueue(*storage, Access::Alone, [this, storage, copy, handler = std::move(handler)] {
            lt::storage_error error;
            auto owner = storage->owner();
            const lt::status_t status =
                owner ? storage->checkFiles(copy.get(), error) : lt::status_t::fatal_disk_error;
            answer([status, error, handler = std::move(handler)] { handler(status, error); });
        });
    }

    void async_stop_torrent(lt::storage_index_t index, std::function<void()> handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Alone, [this, storage, handler = std::move(handler)] {
            storage->stop();
            if (handler) answer(handler);
        });
    }

    void async_rename_file(lt::storage_index_t index, lt::file_index_t file, std::string name,
                           std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)>
                               handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Alone,
                [this, storage, file, name = std::move(name), handler = std::move(handler)] {
                    lt::storage_error error;
                    if (auto owner = storage->owner())
                        storage->renameFile(file, name, error);
                    else
                        error = {boost::asio::error::make_error_code(boost::asio::error::operation_aborted),
                                 file, lt::operation_t::file_rename};
                    answer([name, file, error, handler = std::move(handler)] { handler(name, file, error); });
                });
    }

    void async_delete_files(lt::storage_index_t index, lt::remove_flags_t options,
                            std::function<void(const lt::storage_error&)> handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Alone, [this, storage, options, handler = std::move(handler)] {
            lt::storage_error error;
            if (auto owner = storage->owner()) storage->deleteFiles(options, error);
            answer([error, handler = std::move(handler)] { handler(error); });
        });
    }

    void async_set_file_priority(
        lt::storage_index_t index, lt::aux::vector<lt::download_priority_t, lt::file_index_t> wanted,
        std::function<void(const lt::storage_error&,
                           lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
            handler) override {
        auto storage = storageAt(index);
        enqueue(*storage, Access::Alone,
                [this, storage, wanted = std::move(wanted), handler = std::move(handler)] {
                    lt::storage_error error;
                    if (auto owner = storage->owner()) storage->setPriorities(wanted, error);
                    answer([error, priorities = storage->priorities(), handler = std::move(handler)] {
                        handler(error, priorities);
                    });
                });
    }

    void async_clear_piece(lt::storage_index_t index, lt::piece_index_t piece,
                           std::function<void(lt::piece_index_t)> handler) override {
        auto storage = storageAt(index);
        // Queued behind the piece's writes: when it answers they are done.
        enqueue(*storage, Access::Alone, [this, piece, handler = std::move(handler)] {
            answer([piece, handler = std::move(handler)] { handler(piece); });
        });
    }

    void update_stats_counters(lt::counters&) const override {}

    std::vector<lt::open_file_state> get_status(lt::storage_index_t index) const override {
        const auto& slot = storages_[static_cast<std::size_t>(static_cast<std::uint32_t>(index))];
        return slot.storage ? slot.storage->openFiles() : std::vector<lt::open_file_state>{};
    }

    // The threads work until the session waits for them; jobs that come
    // later run on the network thread itself.
    void abort(bool wait) override {
        if (!wait) return;
        {
            std::lock_guard lock(queueMutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

    // libtorrent calls this once it handed over what one pass of its
    // network thread brought (the blocks of one socket read, say): a thread
    // is woken once for all of them, not once per block.
    void submit_jobs() override {
        std::lock_guard lock(queueMutex_);
        if (!unsignalled_) return;
        unsignalled_ = false;
        wake_.notify_one();
    }

    void settings_updated() override {
        readSettings();
        const int files = filesPerStorage();
        for (auto& slot : storages_)
            if (slot.storage) {
                auto storage = slot.storage;
                enqueue(*storage, Access::Alone, [storage, files] { storage->setFilesOpen(files); });
            }
    }

    void free_disk_buffer(char* buffer) override { delete[] buffer; }

private:
    struct Job {
        std::function<void()> run;
        Access access;
        std::uint64_t order;  // given in this order
    };
    // A storage's jobs waiting and running. Writes wait in order on a list
    // of their own, so that reads and hashes pass them.
    struct Queue {
        std::deque<Job> writes;
        std::deque<Job> others;
        std::deque<std::uint64_t> barriers;  // the order of each job waiting that needs the storage alone
        int running = 0;
        bool writing = false;
        bool alone = false;  // the job running has the storage to itself
        bool waiting() const { return !writes.empty() || !others.empty(); }
    };
    struct Slot {
        std::shared_ptr<Storage> storage;
    };
    using Work = boost::asio::executor_work_guard<lt::io_context::executor_type>;

    std::shared_ptr<Storage> storageAt(lt::storage_index_t index) const {
        return storages_[static_cast<std::size_t>(static_cast<std::uint32_t>(index))].storage;
    }

    void readSettings() {
        filesOpen_ = std::max(4, settings_.get_int(sp::file_pool_size));
        // A file open for writing costs two descriptors (its own and its
        // lock's): the files take at most a quarter of what the process's
        // limit leaves beside the download claims' lock files.
        if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            filesOpen_ = std::max(
                4, std::min(filesOpen_,
                            static_cast<int>((limit.rlim_cur - claimDescriptorShare(limit.rlim_cur)) / 8)));
        // The setting is libtorrent's, whose own writes into mapped files
        // rarely queue; here a block waits in memory until a thread writes it.
        maxQueuedBytes_ =
            std::clamp(settings_.get_int(sp::max_queued_disk_bytes), kBlockSize * 16, kMostQueuedBytes);
        blocks_.keep(static_cast<std::size_t>(maxQueuedBytes_.load() / kBlockSize));
    }

    int filesPerStorage() const { return std::max(4, filesOpen_ / std::max(1, storageCount_)); }

    void enqueue(Storage& storage, Access access, std::function<void()> job) {
        // The network thread runs until every answer posted to it has run:
        // one posted after it ran out of work would die with the session.
        auto work = std::make_shared<Work>(ios_.get_executor());
        std::lock_guard lock(queueMutex_);
        Queue& queue = queues_[&storage];
        if (!queue.waiting()) ready_.push_back(&storage);
        Job entry{[job = std::move(job), work = std::move(work)] { job(); }, access, ++order_};
        if (access == Access::Alone) queue.barriers.push_back(entry.order);
        (access == Access::Write ? queue.writes : queue.others).push_back(std::move(entry));
        if (threads_.empty()) {
            // After the threads ended the work happens here.
            runReady();
            return;
        }
        // Reads and writes wait for `submit_jobs`; a write behind another
        // one waits for the thread writing anyway.
        if (!startable(queue)) return;
        if (access == Access::Alone)
            wake_.notify_one();
        else
            unsignalled_ = true;
    }

    // Without the threads: the caller holds the lock.
    void runReady() {
        while (!ready_.empty()) {
            Storage* storage = ready_.front();
            ready_.pop_front();
            Queue& queue = queues_[storage];
            // In the order given.
            while (queue.waiting()) {
                const bool write =
                    queue.others.empty() ||
                    (!queue.writes.empty() && queue.writes.front().order < queue.others.front().order);
                auto& from = write ? queue.writes : queue.others;
                Job job = std::move(from.front());
                from.pop_front();
                if (job.access == Access::Alone) queue.barriers.pop_front();
                job.run();
            }
            if (queue.running == 0) queues_.erase(storage);
        }
    }

    // The list of the queue's next job that may start now, if any.
    static std::deque<Job>* startable(Queue& queue) {
        if (queue.alone) return nullptr;
        if (!queue.others.empty()) {
            const Job& next = queue.others.front();
            if (next.access == Access::Read) return &queue.others;
            if (queue.running == 0 && (queue.writes.empty() || queue.writes.front().order > next.order))
                return &queue.others;
        }
        if (!queue.writes.empty() && !queue.writing &&
            (queue.barriers.empty() || queue.barriers.front() > queue.writes.front().order))
            return &queue.writes;
        return nullptr;
    }

    // A job that may start now, taken off its queue; the storage stays on
    // the ready list, at its end, while jobs of it wait.
    std::optional<std::pair<Storage*, Job>> takeStartable() {
        for (auto it = ready_.begin(); it != ready_.end(); ++it) {
            Storage* storage = *it;
            Queue& queue = queues_[storage];
            std::deque<Job>* from = startable(queue);
            if (!from) continue;
            Job job = std::move(from->front());
            from->pop_front();
            ++queue.running;
            if (job.access == Access::Alone) {
                queue.barriers.pop_front();
                queue.alone = true;
            }
            if (job.access == Access::Write) queue.writing = true;
            ready_.erase(it);
            // The next torrent's turn before this one's next job.
            if (queue.waiting()) ready_.push_back(storage);
            return std::pair{storage, std::move(job)};
        }
        return std::nullopt;
    }

    void work() {
        std::unique_lock lock(queueMutex_);
        while (true) {
            std::optional<std::pair<Storage*, Job>> next;
            auto startOrEnd = [&] {
                next = takeStartable();
                return next || (stopping_ && ready_.empty());
            };
            // While jobs wait, a job that no `submit_jobs` followed starts
            // after a while all the same.
            while (!startOrEnd()) {
                if (ready_.empty())
                    wake_.wait(lock);
                else
                    wake_.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (!next) return;
            auto& [storage, job] = *next;
            // More to start: another thread takes it, and wakes the next one in turn.
            if (std::any_of(ready_.begin(), ready_.end(),
                            [this](Storage* s) { return startable(queues_[s]); }))
                wake_.notify_one();
            lock.unlock();
            job.run();
            job.run = nullptr;
            lock.lock();
            Queue& queue = queues_[storage];
            --queue.running;
            if (job.access == Access::Write) queue.writing = false;
            if (job.access == Access::Alone) queue.alone = false;
            if (queue.running == 0 && !queue.waiting()) queues_.erase(storage);
            if (stopping_) wake_.notify_all();
        }
    }

    // Answers go to the network thread in batches: one wake-up of it for the
    // jobs that ended meanwhile, not one per block.
    void answer(std::function<void()> handler) {
        bool first = false;
        {
            std::lock_guard lock(answersMutex_);
            first = answers_.empty();
            answers_.push_back(std::move(handler));
        }
        if (first) boost::asio::post(ios_, [this] { runAnswers(); });
    }

    void answerAfterWrites(Storage& storage, lt::piece_index_t piece, std::function<void()> handler) {
        if (!storage.answerAfterWrites(piece, handler)) answer(std::move(handler));
    }

    void runAnswers() {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(answersMutex_);
            batch.swap(answers_);
        }
        for (auto& handler : batch) handler();
    }

    void written(int length) {
        const std::int64_t left = queuedBytes_ -= length;
        if (left > maxQueuedBytes_.load() / 2) return;
        std::vector<std::shared_ptr<lt::disk_observer>> waiting;
        {
            std::lock_guard lock(observersMutex_);
            waiting.swap(observers_);
        }
        if (waiting.empty()) return;
        boost::asio::post(ios_, [waiting = std::move(waiting)] {
            for (const auto& observer : waiting) observer->on_disk();
        });
    }

    lt::io_context& ios_;
    const lt::settings_interface& settings_;
    // The network thread's: the storages and their indexes.
    std::vector<Slot> storages_;
    std::vector<lt::storage_index_t> freeIndexes_;
    int storageCount_ = 0;
    int filesOpen_ = 100;
    std::atomic<int> maxQueuedBytes_{1 << 20};
    std::atomic<std::int64_t> queuedBytes_{0};
    BlockPool blocks_;
    std::mutex answersMutex_;
    std::vector<std::function<void()>> answers_;
    std::mutex observersMutex_;
    std::vector<std::shared_ptr<lt::disk_observer>> observers_;
    // The queues, shared by the network thread and the disk threads.
    std::mutex queueMutex_;
    std::condition_variable wake_;
    std::map<Storage*, Queue> queues_;
    std::deque<Storage*> ready_;  // the storages with jobs waiting
    std::uint64_t order_ = 0;
    bool unsignalled_ = false;  // a job that may start was queued since `submit_jobs`
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> makeDiskIo(lt::io_context& ios, const lt::settings_interface& settings,
                                               lt::counters&) {
    return std::make_unique<DiskIo>(ios, settings);
}

}  // namespace quarn::bt
