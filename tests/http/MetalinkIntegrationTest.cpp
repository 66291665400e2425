#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Nginx.h"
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

    // A document whose files are `names` on `nginx`.
    static std::string metalinkNaming(const test::Nginx& nginx, const std::vector<std::string>& names) {
        std::string text = R"(<metalink xmlns="urn:ietf:params:xml:ns:metalink">)";
        for (const auto& name : names)
            text += "<file name=\"" + name + "\"><url>" + nginx.url("/" + name) + "</url></file>";
        return text + "</metalink>";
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

// A document fetched from a server fails the run as the same document read
// from a file does, when it leads to no download at all.
TEST_F(MetalinkIntegrationTest, RemoteDocumentsThatLeadNowhereEndTheRunWithTheMetalinkCode) {
    test::Nginx nginx;
    nginx.addFile("x", "x");
    const std::string url = nginx.url("/x");
    auto file = [&](const std::string& name) {
        return "<file name=\"" + name + "\"><url>" + url + "</url></file>";
    };
    const std::string head = R"(<?xml version="1.0"?><metalink xmlns="urn:ietf:params:xml:ns:metalink">)";
    const std::string whole = head + file("x") + "</metalink>";
    struct Case {
        const char* name;
        std::string document;
    } cases[] = {
        {"only unsafe names", head + file("..") + file("a/../x") + file("") + file("d/") + "</metalink>"},
        {"cut off", whole.substr(0, whole.size() - 30)},
        {"no file", head + "</metalink>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nginx.addFile("list.meta4", c.document);
        auto result = run({nginx.url("/list.meta4")});
        EXPECT_EQ(result.status, 20) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find("Cannot follow"), std::string::npos)
            << result.out << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "x"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out/x"));
    }
}

// Documents on a real nginx that name further documents: following ends at a
// document already followed on the way to it, and at a bounded depth; either
// fails the run with the Metalink code and says why. A document reached twice
// by different ways is no loop.
TEST_F(MetalinkIntegrationTest, FollowingEndsAtALoopOrTooDeep) {
    test::Nginx nginx;
    auto document = [&](const std::vector<std::string>& names) { return metalinkNaming(nginx, names); };
    nginx.addFile("entry.bin", "entry");
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::string>> documents;  // a.meta4 is the one asked for
        int status;
        std::string message;                       // {} stands for the server
        std::map<std::string, std::size_t> asked;  // every request the run makes
    };
    const Case cases[] = {
        {"a document naming itself",
         {{"a.meta4", {"a.meta4"}}},
         20,
         "Metalink loop: {}/a.meta4 was already followed ({}/a.meta4 > {}/a.meta4)",
         {{"/a.meta4", 2}}},
        {"two documents naming each other",
         {{"a.meta4", {"b.meta4"}}, {"b.meta4", {"a.meta4"}}},
         20,
         "Metalink loop: {}/a.meta4 was already followed ({}/a.meta4 > {}/b.meta4 > {}/a.meta4)",
         {{"/a.meta4", 2}, {"/b.meta4", 1}}},
        // Both documents name b.meta4: the same text under another name.
        {"a copy under another name",
         {{"a.meta4", {"b.meta4"}}, {"b.meta4", {"b.meta4"}}},
         20,
         "Metalink loop: {}/b.meta4 was already followed ({}/a.meta4 > {}/b.meta4)",
         {{"/a.meta4", 1}, {"/b.meta4", 1}}},
        {"a fan-out whose branches lead back",
         {{"a.meta4", {"b.meta4", "c.meta4"}},
          {"b.meta4", {"a.meta4", "c.meta4"}},
          {"c.meta4", {"a.meta4", "b.meta4"}}},
         20,
         "Metalink loop: {}/a.meta4 was already followed ({}/a.meta4 > {}/b.meta4 > {}/a.meta4)",
         {{"/a.meta4", 5}, {"/b.meta4", 3}, {"/c.meta4", 3}}},
        {"a chain that never repeats",
         {{"a.meta4", {"b.meta4"}},
          {"b.meta4", {"c.meta4"}},
          {"c.meta4", {"d.meta4"}},
          {"d.meta4", {"e.meta4"}},
          {"e.meta4", {"f.meta4"}},
          {"f.meta4", {"g.meta4"}},
          {"g.meta4", {"entry.bin"}}},
         20,
         "Metalink documents nested more than 5 deep ({}/a.meta4 > {}/b.meta4 > {}/c.meta4 > {}/d.meta4 > "
         "{}/e.meta4 > {}/f.meta4)",
         {{"/a.meta4", 1},
          {"/b.meta4", 1},
          {"/c.meta4", 1},
          {"/d.meta4", 1},
          {"/e.meta4", 1},
          {"/f.meta4", 1}}},
        {"two ways to one document",
         {{"a.meta4", {"b.meta4", "c.meta4"}},
          {"b.meta4", {"d.meta4"}},
          {"c.meta4", {"d.meta4"}},
          {"d.meta4", {"entry.bin"}}},
         0,
         "",
         {{"/a.meta4", 1}, {"/b.meta4", 1}, {"/c.meta4", 1}, {"/d.meta4", 2}, {"/entry.bin", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "out");
        const std::size_t before = nginx.requests().size();
        for (const auto& [name, names] : c.documents) nginx.addFile(name, document(names));
        auto result = run({"--console-log-level=error", nginx.url("/a.meta4")});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        std::string message = c.message;
        for (auto at = message.find("{}"); at != std::string::npos; at = message.find("{}", at))
            message.replace(at, 2, nginx.url(""));
        if (!message.empty()) EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
        std::size_t expected = 0;
        for (const auto& [uri, count] : c.asked) expected += count;
        const auto requests = nginx.waitForRequests(before + expected);
        std::map<std::string, std::size_t> asked;
        for (std::size_t i = before; i < requests.size(); ++i) ++asked[requests[i].uri];
        EXPECT_EQ(asked, c.asked);
        // Every document and file asked for is on disk under a name of its own.
        EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir / "out"),
                                                         std::filesystem::directory_iterator())),
                  expected);
    }
}

// Every document names new ones: no loop and no deep chain, yet the run ends.
TEST_F(MetalinkIntegrationTest, AFanOutOfNewDocumentsEnds) {
    test::Nginx nginx;
    auto document = [&](const std::vector<std::string>& names) { return metalinkNaming(nginx, names); };
    nginx.addFile("entry.bin", "entry");
    std::vector<std::string> middle;
    for (int i = 0; i < 8; ++i) {
        std::vector<std::string> leaves;
        for (int j = 0; j < 8; ++j) {
            leaves.push_back("c" + std::to_string(i) + std::to_string(j) + ".meta4");
            nginx.addFile(leaves.back(), document({"entry.bin"}));
        }
        middle.push_back("b" + std::to_string(i) + ".meta4");
        nginx.addFile(middle.back(), document(leaves));
    }
    nginx.addFile("a.meta4", document(middle));

    auto result = run({"--console-log-level=error", nginx.url("/a.meta4")});
    EXPECT_EQ(result.status, 20) << result.out << result.err;
    EXPECT_NE(result.out.find("Metalink documents name more than 64 further documents"), std::string::npos)
        << result.out;
    // Every download the documents bring in counts, not only the documents
    // followed: besides the first document, 64 requests in all, whichever
    // documents finish first; nothing past the bound is fetched.
    const auto requests = nginx.waitForRequests(1 + 64);
    std::size_t documents = 0, files = 0;
    for (const auto& request : requests) (request.uri == "/entry.bin" ? files : documents) += 1;
    EXPECT_EQ(documents + files, 1u + 64u);
    EXPECT_GE(documents, 1u + 8u);
}

// The bound is on what further documents bring in: a document the user asked
// for brings in all its files, however many.
TEST_F(MetalinkIntegrationTest, TheFirstDocumentBringsInAllItsFiles) {
    test::Nginx nginx;
    std::vector<std::string> names;
    for (int i = 0; i < 70; ++i) {
        names.push_back("f" + std::to_string(i) + ".bin");
        nginx.addFile(names.back(), "file " + std::to_string(i));
    }
    nginx.addFile("a.meta4", metalinkNaming(nginx, names));
    auto result = run({"--console-log-level=error", nginx.url("/a.meta4")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(test::readFile(dir / "out" / names[static_cast<std::size_t>(i)]),
                  "file " + std::to_string(i));
}

}  // namespace
}  // namespace quarn
