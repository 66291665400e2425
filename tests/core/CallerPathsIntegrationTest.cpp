/*
 * Runs the built program against a local nginx with an input list of four entries for the same
 * URL, three of which aim outside --dir or into the configuration directory, and checks that only
 * the fourth is written while the console shows both kinds of refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/Nginx.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// An input file (a session file from elsewhere, a list someone handed on)
// names where its downloads go: only inside their directory, and never into
// the program's configuration.
TEST(CallerPathsIntegrationTest, InputFileEntriesStayOutOfTheProgramsOwnFiles) {
    test::TempDir home;
    test::Nginx nginx;
    nginx.addFile("file.txt", "LIST ENTRY\n");
    const std::string url = nginx.url("/file.txt");
    const fs::path downloads = home / "downloads";
    const fs::path outside = home / "outside";
    fs::create_directories(outside);
    // The first entry climbs out with "..", the second names an absolute path in a sibling
    // directory, the third sets dir to the configuration directory and out to its configuration
    // file, and the fourth stays inside dir.
    const std::string list = url + "\n out=../escape1.txt\n" +                              //
                             url + "\n out=" + (outside / "escape2.txt").string() + "\n" +  //
                             url + "\n dir=" + (home / ".config" / "quarn").string() + "\n out=quarn.conf\n" +
                             url + "\n out=kept/good.txt\n";
    test::writeFile(home / "list.txt", list);

    auto run =
        test::runProgram(TOVRELL_BINARY, {"--dir=" + downloads.string(), "-i", (home / "list.txt").string()},
                         test::runInside(home.path()));
    const std::string console = run.out + run.err;
    EXPECT_EQ(test::readFile(downloads / "kept" / "good.txt"), "LIST ENTRY\n") << console;
    // "../escape1.txt" taken against --dir (home/downloads) would land at home/escape1.txt, which
    // is where its absence is checked.
    EXPECT_FALSE(fs::exists(home / "escape1.txt"));
    EXPECT_FALSE(fs::exists(outside / "escape2.txt"));
    // The third entry's target lies under home/.config/quarn; the whole .config directory being
    // absent shows that not even a parent was created.
    EXPECT_FALSE(fs::exists(home / ".config"));
    for (const char* refused : {"Invalid value for --out: '../escape1.txt' (expected a path inside --dir)",
                                "is in the configuration directory"})
        EXPECT_NE(console.find(refused), std::string::npos) << console;
}

}  // namespace
}  // namespace quarn
