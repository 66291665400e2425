/*
 * Converts exceptions into failure kinds, kinds into task error codes and status words, and
 * exceptions into text for the user. failureKind tries the most specific types first.
 * filesystem_error is checked before system_error because it derives from it. A system_error that
 * is neither a no-space code nor in the generic category falls through to transfer.
 */
#include "media/Failure.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn::media {

namespace {

bool isNoSpace(const std::error_code& code) {
    // EDQUOT, an exceeded quota, has no std::errc name, so its raw value is compared; it counts as
    // disk full, like ENOSPC.
    return code == std::errc::no_space_on_device || code.value() == EDQUOT;
}

}  // namespace

std::int32_t failureKind(const std::exception& e) {
    if (auto* failure = dynamic_cast<const Failure*>(&e)) return failure->kind;
    if (auto* error = dynamic_cast<const Error*>(&e)) {
        // The store reports SQLite's failures as these codes.
        if (error->code == ErrorCode::DiskFull) return diskFull;
        if (error->code == ErrorCode::FileIoError || error->code == ErrorCode::CannotOpenFile ||
            error->code == ErrorCode::CannotCreateFile)
            return fileError;
        // Any other core code, Failed included, is read as a transfer failure.
        return transfer;
    }
    if (auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return isNoSpace(fs->code()) ? diskFull : fileError;
    if (auto* system = dynamic_cast<const std::system_error*>(&e)) {
        if (isNoSpace(system->code())) return diskFull;
        // Only generic-category codes, that is errno values, mean a file error; system-category
        // ones fall through to transfer.
        if (system->code().category() == std::generic_category()) return fileError;
    }
    return transfer;
}

ErrorCode taskErrorCode(std::int32_t kind) {
    switch (kind) {
        case invalidInput:
        case selection:
            return ErrorCode::BadInput;
        case unauthorized:
            return ErrorCode::AuthorizationFailed;
        case forbidden:
        case badResponse:
        case shortTrack:
            return ErrorCode::BadHttpResponse;
        case overloaded:
            return ErrorCode::ServerOverloaded;
        case unresolved:
            return ErrorCode::NameResolutionFailed;
        case timedOut:
            return ErrorCode::Timeout;
        case unsupportedProtection:
        case output:
        case noLibraries:
            return ErrorCode::Failed;
        case notFound:
            return ErrorCode::NotFound;
        case heldElsewhere:
            return ErrorCode::DuplicateDownload;
        case diskFull:
            return ErrorCode::DiskFull;
        case fileError:
            return ErrorCode::FileIoError;
        // transfer, and any kind not listed above, ends as NetworkProblem.
        default:
            return ErrorCode::NetworkProblem;
    }
}

std::string_view statusWord(std::int32_t kind) {
    switch (kind) {
        case 0:
            return "";
        case invalidInput:
            return "unsupported_source";
        case unauthorized:
        case forbidden:
            return "authentication_required";
        case unsupportedProtection:
            return "protected_media";
        case selection:
            return "unsupported_selection";
        case notFound:
            return "not_found";
        case diskFull:
            return "disk_full";
        case fileError:
            return "file_error";
        case output:
            return "output_failed";
        case heldElsewhere:
            return "duplicate_download";
        // transfer, badResponse, overloaded, unresolved, timedOut, noLibraries and shortTrack, as
        // well as unknown values, all read probe_failed.
        default:
            return "probe_failed";
    }
}

std::string describeError(const std::exception& e) {
    // Tested first here too, because filesystem_error is a system_error; these messages carry the
    // code and paths instead of what().
    if (auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return "Media file operation failed: code=" + std::to_string(fs->code().value()) +
               " path=" + fs->path1().string() + " target=" + fs->path2().string();
    if (auto* system = dynamic_cast<const std::system_error*>(&e))
        return "Media system operation failed: code=" + std::to_string(system->code().value());
    return e.what();
}

}  // namespace quarn::media
