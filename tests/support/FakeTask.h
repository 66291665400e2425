#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Engine.h"
#include "core/Options.h"
#include "core/Task.h"

namespace quarn::test {

// A download kind whose work the test drives: it records what the engine asks
// of it, and its stop completion runs when the test says so (or at once).
class FakeTask : public Task {
public:
    using Task::Task;

    // A task with a fresh GID and its own option layer over the global one.
    static std::shared_ptr<FakeTask> make(Engine& engine, const OptionPairs& options = {});

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    std::int64_t totalLength() const override { return total; }
    std::int64_t completedLength() const override { return completed; }
    std::int64_t downloadSpeed() const override { return speed; }
    std::int64_t receivedLength() const override { return received < 0 ? completed : received; }
    std::int32_t connections() const override { return 3; }
    std::int64_t uploadSpeed() const override { return upSpeed; }
    std::int64_t uploadLength() const override { return uploaded; }
    bool hasAllData() const override { return allData; }
    bool seeding() const override { return seeds; }
    std::vector<FileEntry> files() const override;
    std::vector<std::string> uris() const override { return sourceUris; }
    void saveState() override { ++saves; }
    void loadState() override { ++loads; }
    void discardState() override { ++discards; }
    void optionChanged(const std::string& name) override { changedOptions.push_back(name); }
    bool occupiesSlot() const override { return slot; }

    // Runs the pending stop completion; false when none is pending.
    bool finishStop();

    // Behaviour.
    bool stopsAtOnce = true;
    bool slot = true;
    std::function<void(FakeTask&)> onStart;
    std::int64_t total = 100;
    std::int64_t completed = 40;
    std::int64_t speed = 7;
    std::int64_t received = -1;  // -1: as completed
    std::int64_t upSpeed = 0;
    std::int64_t uploaded = 0;
    bool allData = false;
    bool seeds = false;
    std::vector<FileEntry> fileList;
    std::vector<std::string> sourceUris{"http://127.0.0.1/file"};

    // What the engine did.
    int starts = 0;
    int stops = 0;
    bool lastForce = false;
    int saves = 0;
    int loads = 0;
    int discards = 0;
    mutable int filesCalls = 0;
    std::vector<std::string> changedOptions;
    std::function<void()> pendingDone;
};

}  // namespace quarn::test
