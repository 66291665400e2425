#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

class MetalinkIntegrationTest : public ::testing::Test {
protected:
    test::ProgramResult run(std::vector<std::string> args) const {
        test::ProgramRun how;
        how.env = {{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
        how.workingDirectory = dir.path();
        args.insert(args.begin(), {"--no-conf", "--dir=" + (dir / "out").string()});
        return test::runProgram(TOVRELL_BINARY, args, how);
    }

    test::TempDir dir;
};

TEST_F(MetalinkIntegrationTest, UnsafeOrInvalidDocumentsEndTheRunWithTheMetalinkCode) {
    struct Case {
        const char* name;
        std::string document;
        std::string message;
    };
    const Case cases[] = {
        {"climbing name",
         R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="../x"><url>http://127.0.0.1:1/x</url></file></metalink>)",
         "Unsafe Metalink file name ../x"},
        {"Metalink 3", R"(<metalink version="3.0" xmlns="http://www.metalinker.org/"><files/></metalink>)",
         "Metalink 3 documents are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(dir / "list.meta4", c.document);
        for (const char* how : {"-M", "--metalink-file"}) {
            auto result = run({how, "list.meta4"});
            EXPECT_EQ(result.status, 20);
            EXPECT_EQ(result.err, "Exception caught: " + c.message + "\n");
        }
        // A local Metalink file named as a URI is read the same way.
        auto result = run({"list.meta4"});
        EXPECT_EQ(result.status, 20);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

}  // namespace
}  // namespace quarn
