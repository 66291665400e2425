/*
 * Each request sets its flag under the lock, then wakes all waiters once the lock is released;
 * snapshot copies the record under that same lock.
 */
#include "media/Control.h"

namespace quarn::media {

void Control::requestStop() {
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    wake.notify_all();
}

void Control::requestFinish() {
    {
        std::lock_guard lock(mutex);
        finish = true;
    }
    wake.notify_all();
}

TaskRecord Control::snapshot() {
    std::lock_guard lock(mutex);
    return record;
}

}  // namespace quarn::media
