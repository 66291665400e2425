#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/WriterLock.h"

namespace quarn::bt {

// The files one download that is not running keeps locked against other
// writers, each by a descriptor. All such downloads of the process share a
// quarter of its descriptors (the soft RLIMIT_NOFILE), in equal shares of at
// most 64 files: many paused downloads never starve the running ones, the
// peers or the service of descriptors. A download that stops holding more
// makes the others give back what is above the new share.
class StoppedHold {
public:
    StoppedHold();
    ~StoppedHold();
    StoppedHold(const StoppedHold&) = delete;
    StoppedHold& operator=(const StoppedHold&) = delete;

    // How many files one download may hold now.
    static std::size_t share();
    // Keeps `locks`, or as many of them as the share allows.
    void keep(std::vector<std::shared_ptr<WriterLock>> locks);

private:
    std::vector<std::shared_ptr<WriterLock>> locks_;
};

}  // namespace quarn::bt
