#include "core/ConsoleLine.h"

#include <unistd.h>

namespace quarn {

ConsoleLine::ConsoleLine(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

ConsoleLine& ConsoleLine::standardOutput() {
    static ConsoleLine line(stdout, ::isatty(STDOUT_FILENO) == 1);
    return line;
}

void ConsoleLine::draw(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!terminal_) {
        put(line + "\n");
        return;
    }
    std::string text = "\r" + line;
    // Blanks over what is left of a longer line drawn before.
    if (line.size() < shown_) text.append(shown_ - line.size(), ' ');
    shown_ = line.size();
    put(text);
}

void ConsoleLine::writeLines(const std::string& text) {
    std::lock_guard lock(mutex_);
    put(text);
    shown_ = 0;
}

void ConsoleLine::end() {
    std::lock_guard lock(mutex_);
    if (shown_ == 0) return;
    put("\n");
    shown_ = 0;
}

void ConsoleLine::printAbove(const std::function<void()>& print) {
    std::lock_guard lock(mutex_);
    if (shown_ != 0) {
        // Erase to the end of the line: the terminal may have echoed "^C" after the line.
        put("\r\x1b[K");
        shown_ = 0;
    }
    print();
}

void ConsoleLine::put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

}  // namespace quarn
