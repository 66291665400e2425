/*
 * Gives the test-driven task its few real behaviours: creation with a unique GID and its own
 * option layer, counting of starts and stops, and a stop completion held until finishStop runs it.
 */
#include "support/FakeTask.h"

#include "core/Gid.h"

namespace quarn::test {

std::shared_ptr<FakeTask> FakeTask::make(Engine& engine, const OptionPairs& options) {
    auto layer = std::make_shared<Options>(engine.options());
    layer->addAll(options);
    Gid gid = newGid();
    while (engine.findTask(gid)) gid = newGid();
    return std::make_shared<FakeTask>(engine, gid, layer);
}

void FakeTask::start() {
    ++starts;
    if (onStart) onStart(*this);
}

void FakeTask::stop(bool force, std::function<void()> done) {
    ++stops;
    lastForce = force;
    pendingDone = std::move(done);
    if (stopsAtOnce) finishStop();
}

bool FakeTask::finishStop() {
    if (!pendingDone) return false;
    // Moved out before the call, so a completion that stops again can set a new pendingDone.
    auto done = std::move(pendingDone);
    pendingDone = nullptr;
    done();
    return true;
}

std::vector<Task::FileEntry> FakeTask::files() const {
    ++filesCalls;
    return fileList;
}

}  // namespace quarn::test
