#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt/TorrentInput.h"
#include "core/Error.h"

namespace quarn {
namespace {

TEST(TorrentInput, ParsesSelectFile) {
    struct Case {
        const char* text;
        std::vector<std::int32_t> indexes;
    };
    const Case cases[] = {
        {"3,1-2,2", {1, 2, 3}},
        {" 2 , ,3-3,", {2, 3}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSelectFile(c.text, 3), c.indexes);
    }
}

TEST(TorrentInput, RefusesSelectFileEntriesOutsideTheFiles) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"0", "Invalid select-file entry 0 for 3 file(s)"},
        {"1,4", "Invalid select-file entry 4 for 3 file(s)"},
        {"2-1", "Invalid select-file entry 2-1 for 3 file(s)"},
        {" a ", "Invalid select-file entry a for 3 file(s)"},
        {"1 - 2", "Invalid select-file entry 1 - 2 for 3 file(s)"},
        {"-2", "Invalid select-file entry -2 for 3 file(s)"},
        {"2-", "Invalid select-file entry 2- for 3 file(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseSelectFile(c.text, 3);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(TorrentInput, LooksLikeTorrent) {
    EXPECT_TRUE(bt::looksLikeTorrent("d8:announce3:url4:infod4:name1:xee"));
    EXPECT_FALSE(bt::looksLikeTorrent("<metalink>4:info</metalink>"));
    EXPECT_FALSE(bt::looksLikeTorrent("d8:announce3:urle"));
}

}  // namespace
}  // namespace quarn
