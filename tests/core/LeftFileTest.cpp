/*
 * Table of cases for fitOfLeft, which compares a recorded LeftFile with what is found at its path
 * now and returns a LeftFit. No file gives Gone, and a different identity gives Other. When the
 * identities' last field is set and equal, the file is Same without asking the mark. Otherwise the
 * mark decides, together with whether the recorded size and time still match.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/LeftFile.h"

namespace quarn {
namespace {

// Where no birth time tells files apart, the mark a download set on its file
// decides whether the file at its inode number is still that file.
TEST(LeftFileTest, TheMarkTellsTheFileWhereNoBirthTimeDoes) {
    // Its last field is 0 here. The case named for birth times sets it to 77, and there a match on
    // identity alone gives Same.
    const FileIdentity inode{8, 12, 0};
    // Size and time are -1, so nothing but the mark can show whether the file at the inode is
    // still this download's: "m1" gives Same, an empty or other mark gives Unmarked.
    const LeftFile writing{inode, -1, -1, false, "m1"};
    // Records size 100 and time 5000 with the flag set. A found file that still has those values
    // is Same even with its mark lost; once changed, "m1" gives Rewritten and no mark gives
    // Unmarked.
    const LeftFile paused{inode, 100, 5000, true, "m1"};
    // Builds the state found on disk, always with the flag false, for the cases below.
    auto found = [&](std::int64_t size, std::int64_t modified, std::string mark, FileIdentity identity) {
        return std::optional<LeftFile>(LeftFile{identity, size, modified, false, std::move(mark)});
    };
    struct Case {
        const char* name;
        LeftFile left;
        std::optional<LeftFile> found;
        LeftFit fit;
    } cases[] = {
        {"written since, marked", writing, found(300, 9000, "m1", inode), LeftFit::Same},
        {"written since, unmarked: a new file on the inode", writing, found(300, 9000, "", inode),
         LeftFit::Unmarked},
        {"written since, another download's mark", writing, found(300, 9000, "m2", inode), LeftFit::Unmarked},
        {"settled and as left, marked", paused, found(100, 5000, "m1", inode), LeftFit::Same},
        {"settled and as left, the mark lost", paused, found(100, 5000, "", inode), LeftFit::Same},
        {"settled, changed, marked", paused, found(300, 9000, "m1", inode), LeftFit::Rewritten},
        {"settled, changed, unmarked", paused, found(300, 9000, "", inode), LeftFit::Unmarked},
        {"a row that set no mark", LeftFile{inode, -1, -1, false, ""}, found(300, 9000, "", inode),
         LeftFit::Same},
        {"birth times tell, the mark is not asked", LeftFile{FileIdentity{8, 12, 77}, -1, -1, false, "m1"},
         found(300, 9000, "", FileIdentity{8, 12, 77}), LeftFit::Same},
        {"another inode", writing, found(300, 9000, "m1", FileIdentity{8, 13, 0}), LeftFit::Other},
        {"nothing there", writing, std::nullopt, LeftFit::Gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fitOfLeft(c.left, c.found), c.fit);
    }
}

}  // namespace
}  // namespace quarn
