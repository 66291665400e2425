#pragma once

#include <cstddef>

namespace quarn::test {

// The largest single allocation made on this thread while the probe lives; it
// shows whether a parser sized a buffer from a length field it had not checked.
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
};

}  // namespace quarn::test
