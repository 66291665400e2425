#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quarn {
class Options;
}

namespace quarn::media {

struct Control;

// Builds and runs one session of a download on the worker thread; throws on
// failure. The media task passes the session's constructor and run.
using SessionBody =
    std::function<void(std::shared_ptr<Options> options, const std::string& url, const std::string& gid,
                       const std::string& mediaDir, const std::shared_ptr<Control>& control)>;

// The thread of one running media download. Destroying it requests a stop and
// joins the thread: the owner destroys it once `done` is set, or when it is
// destroyed itself.
class Worker {
public:
    // Throws std::system_error when the thread cannot be made.
    Worker(std::shared_ptr<Options> options, std::string url, std::string gid, std::string mediaDir,
           std::shared_ptr<Control> control, SessionBody body);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

// The thread body: runs the session and leaves the final state in the
// Control's record, then sets `done`. Lets no exception escape. FFmpeg's
// libraries start loading beside the session, which waits for them
// (`initLibraries`) before it asks for anything.
void runWorker(std::shared_ptr<Options> options, std::string url, std::string gid, std::string mediaDir,
               std::shared_ptr<Control> control, const SessionBody& body) noexcept;

// FFmpeg's process-wide set-up (log level and the bridge into the program's
// log), once per process from the first worker; a call while another runs
// waits for it. Throws the loader's Failure.
void initLibraries();

}  // namespace quarn::media
