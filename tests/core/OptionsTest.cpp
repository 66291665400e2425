/*
 * Exercises Options, the layered option store. set() checks a value against its table row and
 * stores a normalised text, and add() appends to list options while replacing any other value. The
 * typed readers parse the stored text only when asked. A layer falls back to its parent and then
 * to the row default, and contains() looks only at the layer itself. Deprecated names are
 * rewritten to current options and retired ones are dropped, each with a single warning. A
 * rejected value throws Error with ErrorCode::BadInput and leaves the name unset.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/Error.h"
#include "core/Options.h"
#include "support/LogCapture.h"

namespace quarn {
namespace {

// One call to set(): the expected stored text when it succeeds, or the exact error text when it
// must throw.
struct SetCase {
    const char* name;
    std::string value;
    const char* stored;  // null when set() must fail
    // Compared whole with what() only when stored is null; left null for the accepting cases.
    const char* message = nullptr;
};

TEST(OptionsTest, SetValidatesAndNormalises) {
    // Worked normalisations: " 007 " is trimmed and stored as 7, "1.5M" is 1.5 × 1048576 =
    // 1572864, "2M" is 2097152 and "1G" is 1073741824. An overflowing 20-digit value is reported
    // as not an integer, and a listen-port list or range keeps its first port. "warning" is stored
    // as warn and "trace" as debug. String values keep their spaces, and messages show control
    // bytes escaped as \r, \n and \0.
    const SetCase cases[] = {
        // Bool
        {"continue", "true", "true"},
        {"continue", "True", nullptr, "Invalid value for --continue: 'True' (expected true or false)"},
        // Integer: trimmed, canonical, bounds, no sign or suffix
        {"max-concurrent-downloads", " 007 ", "7"},
        {"max-concurrent-downloads", "0", nullptr,
         "Invalid value for --max-concurrent-downloads: '0' (expected 1..1000)"},
        {"max-concurrent-downloads", "+5", nullptr,
         "Invalid value for --max-concurrent-downloads: '+5' (not an integer)"},
        {"max-concurrent-downloads", "5k", nullptr,
         "Invalid value for --max-concurrent-downloads: '5k' (not an integer)"},
        {"max-concurrent-downloads", "1 0", nullptr,
         "Invalid value for --max-concurrent-downloads: '1 0' (not an integer)"},
        {"max-concurrent-downloads", "-", nullptr,
         "Invalid value for --max-concurrent-downloads: '-' (not an integer)"},
        {"max-tries", "99999999999999999999", nullptr,
         "Invalid value for --max-tries: '99999999999999999999' (not an integer)"},
        {"ed2k-listen-port", "0", "0"},
        {"listen-port", "6881,6882", "6881"},
        {"listen-port", "6881-6999", "6881"},
        {"listen-port", "0", nullptr, "Invalid value for --listen-port: '0' (expected 1..65535)"},
        // Size
        {"min-split-size", "2M", "2097152"},
        {"min-split-size", "1.5M", "1572864"},
        {"min-split-size", "1K", nullptr,
         "Invalid value for --min-split-size: '1K' (expected a size such as 1M)"},
        {"min-split-size", "1 M", nullptr,
         "Invalid value for --min-split-size: '1 M' (expected a size such as 1M)"},
        {"rpc-max-request-size", "1G", "1073741824"},
        {"max-download-limit", "-1", nullptr,
         "Invalid value for --max-download-limit: '-1' (expected a size such as 1M)"},
        // Number
        {"seed-ratio", " 1.5 ", "1.5"},
        {"seed-time", "", ""},
        {"seed-ratio", "-1", nullptr,
         "Invalid value for --seed-ratio: '-1' (expected a non-negative number)"},
        {"seed-ratio", "x", nullptr, "Invalid value for --seed-ratio: 'x' (expected a non-negative number)"},
        // String
        {"incomplete-suffix", ".part", ".part"},
        {"incomplete-suffix", "a/b", nullptr,
         "Invalid value for --incomplete-suffix: 'a/b' (expected a file name suffix such as .part)"},
        {"incomplete-suffix", "x|", nullptr,
         "Invalid value for --incomplete-suffix: 'x|' (expected a file name suffix such as .part)"},
        {"user-agent", " any text ", " any text "},
        // Bytes that would cut a value short or start a header line of their own
        {"user-agent", "x\r\nAuthorization: Basic eDp5", nullptr,
         "Invalid value for --user-agent: 'x\\r\\nAuthorization: Basic eDp5' (holds a line break)"},
        {"user-agent", "x\nCookie: a=b", nullptr,
         "Invalid value for --user-agent: 'x\\nCookie: a=b' (holds a line break)"},
        {"referer", "http://h/\rCookie: a=b", nullptr,
         "Invalid value for --referer: 'http://h/\\rCookie: a=b' (holds a line break)"},
        {"header", "A: 1\rAuthorization: Basic eDp5", nullptr,
         "Invalid value for --header: 'A: 1\\rAuthorization: Basic eDp5' (holds a CR inside a header)"},
        {"header", "A: 1\r\nB: 2", "A: 1\r\nB: 2"},
        {"out", std::string("a\0b.bin", 7), nullptr,
         "Invalid value for --out: 'a\\0b.bin' (holds a NUL byte)"},
        {"dir", std::string("/tmp\0/x", 7), nullptr,
         "Invalid value for --dir: '/tmp\\0/x' (holds a NUL byte)"},
        // Choice, with the log level spellings
        {"file-allocation", "falloc", "falloc"},
        {"file-allocation", "Falloc", nullptr,
         "Invalid value for --file-allocation: 'Falloc' (expected none|prealloc|falloc|trunc)"},
        {"log-level", "warning", "warn"},
        {"console-log-level", "trace", "debug"},
        {"log-level", "verbose", nullptr,
         "Invalid value for --log-level: 'verbose' (expected debug|info|notice|warn|error)"},
        {"file-allocation", "warning", nullptr,
         "Invalid value for --file-allocation: 'warning' (expected none|prealloc|falloc|trunc)"},
        // Unknown names
        {"no-such-option", "1", nullptr, "Unknown option --no-such-option"},
        {"", "1", nullptr, "Unknown option --"},
    };
    // Each case gets a fresh Options, so a value stored by one case cannot make a later one pass
    // or fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        Options options;
        if (c.stored) {
            options.set(c.name, c.value);
            // get() returns the normalised text, so the comparison is against stored rather than
            // the given value.
            EXPECT_EQ(options.get(c.name), c.stored);
            EXPECT_TRUE(options.contains(c.name));
            continue;
        }
        try {
            options.set(c.name, c.value);
            // This line runs only when set() returned normally for a value that had to be refused.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refused value must leave nothing behind in the layer.
        EXPECT_FALSE(options.contains(c.name));
    }
}

TEST(OptionsTest, ReadersParseTheirTypes) {
    Options options;
    // An unknown name reads as empty text rather than throwing, unlike set().
    EXPECT_EQ(options.get("no-such-option"), "");
    EXPECT_EQ(options.getInt("min-split-size"), 1048576);  // default "1M" parsed when read
    // log-max-size's default of 10M parses to 10 × 1048576 = 10485760.
    EXPECT_EQ(options.getInt("log-max-size"), 10485760);
    EXPECT_EQ(options.getDouble("seed-ratio"), 1.0);
    // seed-time's default is the empty string, which isEmpty() reports; dir's default "." is not
    // empty.
    EXPECT_TRUE(options.isEmpty("seed-time"));
    EXPECT_FALSE(options.isEmpty("dir"));
    EXPECT_TRUE(options.getBool("enable-color"));

    // user-agent is a String row, so set() stores any text and the typed readers must cope. "True"
    // is not read as true, "abc" reads as 0, and " 2" reads as 0.0 because the readers do not trim
    // as set() does for number rows.
    options.set("user-agent", "True");
    EXPECT_FALSE(options.getBool("user-agent"));
    options.set("user-agent", "abc");
    EXPECT_EQ(options.getInt("user-agent"), 0);
    options.set("user-agent", " 2");
    EXPECT_EQ(options.getDouble("user-agent"), 0.0);
}

TEST(OptionsTest, ListOptionsAppendAndOthersReplace) {
    Options options;
    // For a list row, add() joins the items with a newline in the order given.
    options.add("header", "A: 1");
    options.add("header", "B: 2");
    EXPECT_EQ(options.get("header"), "A: 1\nB: 2");
    // An item added to a list is checked like a value that is set.
    EXPECT_THROW(options.add("header", "C: 1\rCookie: a=b"), Error);
    EXPECT_THROW(options.add("header", std::string("C: 1\0", 5)), Error);
    EXPECT_EQ(options.get("header"), "A: 1\nB: 2");
    // For a row that is not a list, add() replaces the value, so the second call wins, and it
    // still validates: split=0 throws.
    options.add("dir", "x");
    options.add("dir", "y");
    EXPECT_EQ(options.get("dir"), "y");
    EXPECT_THROW(options.add("split", "0"), Error);

    // A task layer's list starts from its own text, not the parent's.
    auto global = std::make_shared<Options>();
    global->add("header", "G: 1");
    Options task(global);
    task.add("header", "T: 1");
    // The task layer's list does not include the parent's "G: 1"; its own text starts empty.
    EXPECT_EQ(task.get("header"), "T: 1");

    Options all;
    // addAll applies the pairs in order with add()'s rules: the header items join, and split keeps
    // the last value, 8.
    all.addAll({{"header", "F: 1"}, {"split", "4"}, {"header", "C: 1"}, {"split", "8"}});
    EXPECT_EQ(all.get("header"), "F: 1\nC: 1");
    EXPECT_EQ(all.get("split"), "8");
}

TEST(OptionsTest, LayersShadowEraseAndFlatten) {
    auto global = std::make_shared<Options>();
    global->set("dir", "/downloads");
    global->set("split", "4");
    auto task = std::make_shared<Options>(global);
    task->set("dir", "/elsewhere");
    task->set("max-tries", "9");

    EXPECT_EQ(task->get("dir"), "/elsewhere");
    // The task layer has no split of its own, so it reads the parent's 4. timeout is set nowhere
    // and falls through both layers to its row default of 60.
    EXPECT_EQ(task->get("split"), "4");
    EXPECT_EQ(task->get("timeout"), "60");
    // contains() looks at this layer only, even though get() finds split in the parent.
    EXPECT_FALSE(task->contains("split"));

    // flatten() merges what get() would return into a new store with no parent: the task's own dir
    // and max-tries plus the parent's split.
    auto flat = task->flatten();
    EXPECT_EQ(flat->parent(), nullptr);
    EXPECT_EQ(flat->get("dir"), "/elsewhere");
    EXPECT_EQ(flat->get("split"), "4");
    EXPECT_EQ(flat->get("max-tries"), "9");

    task->erase("dir");
    EXPECT_FALSE(task->contains("dir"));
    // Erasing the task's dir uncovers the parent's value. Once the parent's is erased too, the
    // lookup falls back to the row default ".".
    EXPECT_EQ(task->get("dir"), "/downloads");
    EXPECT_EQ(flat->get("dir"), "/elsewhere");  // the copy is independent
    global->erase("dir");
    EXPECT_EQ(task->get("dir"), ".");
}

TEST(OptionsTest, DeprecatedNamesMapAndRetiredNamesWarnOnce) {
    test::LogCapture capture;
    Options options;

    // bt-require-crypto=false maps to nothing, while true maps to bt-encryption=required.
    options.set("bt-require-crypto", "false");
    EXPECT_FALSE(options.contains("bt-encryption"));
    options.set("bt-require-crypto", "true");
    EXPECT_EQ(options.get("bt-encryption"), "required");
    options.set("bt-force-encryption", "yes");
    // auto-save-interval is stored as state-save-interval, and its value is checked against that
    // row, so 0 throws.
    options.set("auto-save-interval", "30");
    EXPECT_EQ(options.get("state-save-interval"), "30");
    EXPECT_THROW(options.set("auto-save-interval", "0"), Error);
    // One deprecated name can set two options: stream-max-connections=3 sets both split and
    // max-connection-per-server.
    options.set("stream-max-connections", "3");
    EXPECT_EQ(options.get("split"), "3");
    EXPECT_EQ(options.get("max-connection-per-server"), "3");

    options.set("dscp", "8");
    // A retired name is accepted with any value and stored nowhere.
    options.set("dscp", "whatever");
    EXPECT_FALSE(options.contains("dscp"));
    // Only four values are stored: bt-encryption, state-save-interval, split and
    // max-connection-per-server.
    EXPECT_EQ(options.values().size(), 4u);

    std::vector<std::string> expected = {
        "Option --bt-require-crypto is retired; use --bt-encryption",
        "Option --bt-force-encryption is retired; use --bt-encryption",
        "Option --auto-save-interval is retired; use --state-save-interval",
        "Option --stream-max-connections is retired; use --split and --max-connection-per-server",
        "Option --dscp is retired; ignored",
    };
    // Each deprecated or retired name is warned about once, even though bt-require-crypto,
    // auto-save-interval and dscp were each set twice (one of those sets failing).
    EXPECT_EQ(capture.messages(), expected);
    for (const auto& [level, text] : capture.lines()) EXPECT_EQ(level, log::Level::Warn) << text;
}

}  // namespace
}  // namespace quarn
