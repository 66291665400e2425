#include "media/Failure.h"

#include <filesystem>
#include <system_error>

namespace quarn::media {

std::int32_t failureKind(const std::exception& e) {
    if (auto* failure = dynamic_cast<const Failure*>(&e)) return failure->kind;
    return transfer;
}

std::string describeError(const std::exception& e) {
    if (auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return "Media file operation failed: code=" + std::to_string(fs->code().value()) +
               " path=" + fs->path1().string() + " target=" + fs->path2().string();
    if (auto* system = dynamic_cast<const std::system_error*>(&e))
        return "Media system operation failed: code=" + std::to_string(system->code().value());
    return e.what();
}

}  // namespace quarn::media
