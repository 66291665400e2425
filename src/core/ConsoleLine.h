#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace quarn {

// The progress line at the bottom of a terminal, shared by the console readout
// (event-loop thread) and the console log sink (any thread). A log line must
// never be appended to a progress line that has no line feed yet, so the sink
// wipes the line before it prints; the readout draws it again on its next tick.
class ConsoleLine {
public:
    // `terminal`: whether `out` is a terminal, where the line is redrawn in place.
    ConsoleLine(std::FILE* out, bool terminal);
    ConsoleLine(const ConsoleLine&) = delete;
    ConsoleLine& operator=(const ConsoleLine&) = delete;

    // The one for standard output.
    static ConsoleLine& standardOutput();

    bool terminal() const { return terminal_; }
    // On a terminal: draws `line` over the one shown. Elsewhere: writes it as a line of its own.
    void draw(const std::string& line);
    // Writes text made of whole lines; its first character must end a progress line
    // still on the screen, as the summary's leading line feed does.
    void writeLines(const std::string& text);
    // Ends a progress line still on the screen with a line feed, so it stays visible.
    void end();
    // Runs `print` once the progress line is wiped from the screen.
    void printAbove(const std::function<void()>& print);

private:
    void put(const std::string& text);

    std::mutex mutex_;
    std::FILE* out_;
    bool terminal_;
    std::size_t shown_ = 0;  // length of the line on the screen; 0 when none waits for its line feed
};

}  // namespace quarn
