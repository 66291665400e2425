#include "http/PieceSizer.h"

namespace quarn::http {

bool PieceSizer::cut(std::int64_t opened, std::int64_t now) {
    wholeSinceCut_ = 0;
    if (opened <= lastCut_) return false;
    lastCut_ = now;
    if (++cuts_ < kCutsBeforeSmall || small() || usual_ <= kSmall) return false;
    size_ = kSmall;
    cuts_ = 0;
    if (triedUsual_) wholeBeforeUsual_ *= 2;
    return true;
}

bool PieceSizer::whole(std::int64_t bytes) {
    wholeSinceCut_ += bytes;
    if (!small()) {
        // Cuts with a usual piece's worth of whole pieces between them are no pattern.
        if (wholeSinceCut_ >= usual_) cuts_ = 0;
        return false;
    }
    if (wholeSinceCut_ < wholeBeforeUsual_) return false;
    size_ = usual_;
    triedUsual_ = true;
    wholeSinceCut_ = 0;
    return true;
}

}  // namespace quarn::http
