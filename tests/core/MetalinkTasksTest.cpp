#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/Engine.h"
#include "core/Error.h"
#include "core/TaskFactory.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

// Two file entries, so select-file indexes 1 and 2 name files and 3 does not.
const std::string twoFiles = R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)"
                             R"(<file name="one.bin"><url>http://127.0.0.1:1/one</url></file>)"
                             R"(<file name="two.bin"><url>http://127.0.0.1:1/two</url></file>)"
                             R"(</metalink>)";

class MetalinkTasksTest : public ::testing::Test {
protected:
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};
    test::TempDir dir;

    // Passes only when the call throws Error with both the same code and the same what() text; a
    // normal return is reported as a failure. Other exception types are not caught here.
    void expectError(const std::function<void()>& call, ErrorCode code, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error; expected " << message;
        } catch (const Error& e) {
            EXPECT_EQ(e.code, code);
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
};

TEST_F(MetalinkTasksTest, ReaderAndSelectionErrorsPassThrough) {
    struct Case {
        const char* name;
        std::string document;
        OptionPairs options;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"not Metalink 4", "<metalink/>", {}, ErrorCode::MetalinkError, "Not a Metalink 4 document"},
        {"select-file beyond the files",
         twoFiles,
         {{"select-file", "1,3"}},
         ErrorCode::BadInput,
         "Invalid select-file entry 3 for 2 file(s)"},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share the same assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For "1,3" entry 1 is valid, so the error names the first bad entry, 3, and the file
        // count, 2.
        expectError([&] { createMetalinkTasks(engine, c.document, taskOptions(engine, c.options)); }, c.code,
                    c.message);
    }
}

TEST_F(MetalinkTasksTest, LocalFilesThatAreNotTorrentsAreReadAsMetalink) {
    std::string path = (dir / "list").string();
    test::writeFile(
        path, R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink"><file name="/etc/passwd"/></metalink>)");
    for (const std::string& uri : {path, "file://" + path}) {
        SCOPED_TRACE(uri);
        expectError(
            [&] {
                // An http URI comes first in the list, yet the whole call throws for the absolute
                // file name read from the local Metalink file.
                createTasks(engine, {"http://127.0.0.1:1/dropped", uri}, taskOptions(engine, {}));
            },
            ErrorCode::MetalinkError, "Unsafe Metalink file name /etc/passwd");
    }
}

}  // namespace
}  // namespace quarn
