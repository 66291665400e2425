/*
 * Routes plain and array new through one function that, while a probe lives on the calling thread,
 * keeps the largest size requested. A probe's constructor clears and starts that record, and its
 * destructor stops it.
 */
#include "ed2k/AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool probing = false;
thread_local std::size_t largestSeen = 0;

void* allocate(std::size_t size) {
    if (probing && size > largestSeen) largestSeen = size;
    // Asks malloc for one byte on a zero-size request so new still returns a usable pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Replaced for this test binary only.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace quarn::test {

AllocationProbe::AllocationProbe() {
    largestSeen = 0;
    probing = true;
}

AllocationProbe::~AllocationProbe() {
    probing = false;
}

std::size_t AllocationProbe::largest() const {
    return largestSeen;
}

}  // namespace quarn::test
