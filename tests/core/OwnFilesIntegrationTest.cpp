/*
 * Runs the built program and its JSON-RPC service against local nginx servers, checking that
 * downloads never write into the user's configuration or state directories. Names from servers,
 * metalink documents and torrents lose leading dots and control characters, and links found at or
 * above a final name are avoided by renaming or refused. Directories swapped for links after a
 * call was checked are judged again when the file is written, and moves cannot create the
 * protected directories. Each case uses a fresh temporary home as HOME with the XDG variables
 * unset or set, then checks the configuration is untouched or a planted hook never ran. The
 * root-only cases skip without root and setpriv.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/Base64.h"
#include "support/MediaFixtures.h"
#include "support/NetworkNamespace.h"
#include "support/Nginx.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Torrents.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// kOwnConfig is the user's file. kBody, the payload of the served files, is a configuration line
// naming a completion hook, so a copy landing in the configuration would change what the program
// runs.
const std::string kOwnConfig = "# the user's own settings\n";
const std::string kBody = "on-download-complete=/bin/false\n";

// A home directory with the user's configuration file in it, the way the
// program finds it by default.
struct Home {
    test::TempDir home;
    // home is declared first, so it is built before config and downloads, which are derived from
    // it.
    fs::path config = home / ".config/quarn";
    fs::path downloads = home / "downloads";
    Home() {
        fs::create_directories(config);
        fs::create_directories(downloads);
        test::writeFile(config / "quarn.conf", kOwnConfig);
    }
    // Nothing but the user's own file in the configuration directory.
    void expectConfigurationUntouched() const {
        EXPECT_EQ(test::readFile(config / "quarn.conf"), kOwnConfig);
        std::vector<std::string> names;
        // The directory must list nothing but quarn.conf, so temporary or partial files left there
        // fail too.
        for (const auto& entry : fs::directory_iterator(config)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"quarn.conf"});
    }
};

// Builds a metalink document with one file entry per pair. The names are inserted unescaped, so
// "&#10;" and "&#9;" reach the parser as XML character references for a newline and a tab.
std::string metalinkOf(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string document = R"(<?xml version="1.0"?><metalink xmlns="urn:ietf:params:xml:ns:metalink">)";
    for (const auto& [name, url] : files)
        document += "<file name=\"" + name + "\"><url>" + url + "</url></file>";
    return document + "</metalink>";
}

// The status of a download once it has completed or failed.
Json whenEnded(const test::RpcService& service, const Json& gid) {
    Json status;
    EXPECT_TRUE(test::waitFor([&] {
        status = service.result("quarn.tellStatus", {gid, {"status", "errorMessage"}});
        return status["status"] == "complete" || status["status"] == "error";
    }));
    return status;
}

// The command line as a plain user runs it: names picked by the server or a
// remote document, and links someone left at those names.
TEST(OwnFilesIntegrationTest, CommandLineDownloadsNeverWriteTheConfiguration) {
    test::Nginx nginx;
    nginx.addFile("quarn.conf", kBody);
    const std::string url = nginx.url("/quarn.conf");
    nginx.addFile("m.meta4", metalinkOf({{".config/quarn/quarn.conf", url},
                                         {".ssh/authorized_keys", url},
                                         {"line&#10;break&#9;tab.txt", url}}));
    nginx.addFile("q.meta4", metalinkOf({{"quarn/quarn.conf", url}}));
    struct Case {
        const char* name;
        std::function<void(const Home&)> prepare;
        // The arguments are relative, such as "downloads" and "sub", because they are resolved
        // inside the home.
        std::vector<std::string> arguments;  // run inside the home directory
        int status;                          // -1 for any failure
        const char* landed;                  // relative to the home directory; empty for none
        const char* message;
        std::function<void(const Home&)> check = {};
    };
    auto linkToConfiguration = [](const Home& h) {
        // Leaves a symbolic link at the name the download will pick, pointing at the user's
        // configuration file.
        fs::create_symlink(h.config / "quarn.conf", h.downloads / "quarn.conf");
    };
    auto hardLinkToConfiguration = [](const Home& h) {
        // A hard link shares the configuration file's data, so writing the download into it would
        // change the configuration.
        fs::create_hard_link(h.config / "quarn.conf", h.downloads / "quarn.conf");
    };
    const Case cases[] = {
        {"a remote document names hidden files",
         [](const Home&) {},
         {nginx.url("/m.meta4")},
         0,
         "_config/quarn/quarn.conf",
         "saved as _config/quarn/quarn.conf"},
        {"a link at the picked name, overwriting",
         linkToConfiguration,
         {"--dir=downloads", "--allow-overwrite=true", url},
         0,
         "downloads/quarn.1.conf",
         ""},
        {"a link at the picked name, continuing",
         linkToConfiguration,
         {"--dir=downloads", "-c", url},
         0,
         "downloads/quarn.1.conf",
         "quarn.conf is not continued: it is a link to another file; saving to downloads/quarn.1.conf"},
        {"a hard link at the picked name, continuing",
         hardLinkToConfiguration,
         {"--dir=downloads", "-c", url},
         0,
         "downloads/quarn.1.conf",
         "quarn.conf is not continued: it has other hard links; saving to downloads/quarn.1.conf"},
        {"a hard link at the picked name, overwriting",
         hardLinkToConfiguration,
         {"--dir=downloads", "--allow-overwrite=true", url},
         0,
         "downloads/quarn.1.conf",
         ""},
        {"a link at the picked name without renaming",
         linkToConfiguration,
         {"--dir=downloads", "-c", "--auto-file-renaming=false", url},
         13,
         "",
         "is a link to another file"},
        {"a document's name into the configuration directory",
         [](const Home&) {},
         {"--dir=.config", nginx.url("/q.meta4")},
         -1,
         "",
         "configuration or state directory"},
        {"out naming a directory", [](const Home&) {}, {"-o", "sub/", url}, 28, "", "names a directory"},
        {"out naming an existing directory",
         [](const Home& h) { fs::create_directories(h.home / "sub"); },
         {"-o", "sub", url},
         28,
         "",
         "names a directory"},
        {"a private cookie file saved into a jar once open to all",
         [](const Home& h) {
             // A private cookie file readable only by its owner, holding one cookie named sid.
             test::writeFile(h.home / "private.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tsecret\n");
             fs::permissions(h.home / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
             test::writeFile(h.home / "jar.txt", "");
             // The existing jar is readable by group and others, unlike the file its cookies come
             // from.
             fs::permissions(h.home / "jar.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
         },
         {"--dir=downloads", "--load-cookies=private.txt", "--save-cookies=jar.txt", url},
         0,
         "downloads/quarn.conf",
         "",
         [](const Home& h) {
             // After saving, the jar is narrowed to owner read and write, and it holds the private
             // cookie.
             EXPECT_EQ(fs::status(h.home / "jar.txt").permissions(),
                       fs::perms::owner_read | fs::perms::owner_write);
             EXPECT_NE(test::readFile(h.home / "jar.txt").find("\tsid\tsecret"), std::string::npos);
         }},
    };
    // Each case gets a fresh Home, so a link or file from one case cannot affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        c.prepare(h);
        // runInside starts the program in the home, so the relative paths in the arguments resolve
        // there.
        auto run = test::runProgram(TOVRELL_BINARY, c.arguments, test::runInside(h.home.path()));
        const std::string console = run.out + run.err;
        if (c.status < 0)
            EXPECT_GT(run.status, 0) << console;
        else
            EXPECT_EQ(run.status, c.status) << console;
        // An empty landed string means no file is expected, so there is nothing to compare.
        if (*c.landed) {
            EXPECT_EQ(test::readFile(h.home / c.landed), kBody) << console;
        }
        EXPECT_NE(console.find(c.message), std::string::npos) << console;
        // Said once, not again by each connection or retry.
        if (std::string_view(c.message).find("not continued") != std::string_view::npos) {
            // Searching again from just past the first match must find nothing, so the notice
            // appears only once.
            EXPECT_EQ(console.find(c.message, console.find(c.message) + 1), std::string::npos);
        }
        if (c.check) c.check(h);
        h.expectConfigurationUntouched();
        // No case may create .ssh, even though the metalink names .ssh/authorized_keys.
        EXPECT_FALSE(fs::exists(h.home / ".ssh"));
    }
}

TEST(OwnFilesIntegrationTest, RemoteNamesLoseControlCharactersAndLeadingDots) {
    // The /named location sends the name "..ssh" in a Content-Disposition header, so the program
    // picks its name from there rather than from the URL.
    test::Nginx nginx(test::NginxConfig{
        .locations =
            R"(location = /named { add_header Content-Disposition 'attachment; filename="..ssh"'; })"});
    nginx.addFile("f", kBody);
    nginx.addFile("named", kBody);
    nginx.addFile("m.meta4", metalinkOf({{".ssh/authorized_keys", nginx.url("/f")},
                                         {"..config/quarn/quarn.conf", nginx.url("/f")},
                                         {"line&#10;break&#9;tab.txt", nginx.url("/f")},
                                         {"top/.hidden/kept", nginx.url("/f")}}));
    Home h;
    // Both downloads run in the same home, one after the other.
    for (const char* path : {"/m.meta4", "/named"}) {
        auto run = test::runProgram(TOVRELL_BINARY, {nginx.url(path)}, test::runInside(h.home.path()));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    // Each leading dot becomes an underscore: ".ssh" becomes "_ssh", and "..config" and "..ssh"
    // become "__config" and "__ssh". The newline and tab become underscores too, while the dot of
    // ".hidden" below top is kept.
    for (const char* landed : {"_ssh/authorized_keys", "__config/quarn/quarn.conf", "__ssh",
                               "line_break_tab.txt", "top/.hidden/kept"})
        EXPECT_EQ(test::readFile(h.home / landed), kBody) << landed;
    EXPECT_FALSE(fs::exists(h.home / ".ssh"));
    EXPECT_FALSE(fs::exists(h.home / "..ssh"));
}

// A caller of the service chooses its download directory, but whatever it
// swaps or names meanwhile, the service never writes its configuration.
TEST(OwnFilesIntegrationTest, ServiceCallersCannotReachTheConfigurationByLaterSwapsOrTorrentPaths) {
    Home h;
    test::Nginx nginx;
    nginx.addFile("quarn.conf", kBody);
    const Json url = Json::array({nginx.url("/quarn.conf")});
    // env unsets the XDG variables and sets HOME, so the service finds its configuration at
    // home/.config/quarn.
    test::RpcService service(
        h.home.path(), {"--dir=" + h.downloads.string()},
        {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "HOME=" + h.home.path().string()});
    ASSERT_TRUE(service.ready());
    auto status = [&](const std::string& gid) {
        return service.result("quarn.tellStatus", {gid, {"status", "errorMessage"}});
    };
    auto ends = [&](const std::string& gid, const std::string& expected) {
        return test::waitFor([&] { return status(gid)["status"] == expected; });
    };

    // Checked when asked, written later: the caller's directory is swapped for a link.
    const fs::path swapped = h.home / "mine" / "sub";
    fs::create_directories(swapped);
    // Paused so that the directory can be swapped after the call was accepted and before any file
    // is opened.
    const std::string raced = service.result(
        "quarn.addUri",
        Json::array({url, Json{{"dir", swapped.string()}, {"out", "quarn/quarn.conf"}, {"pause", "true"}}}));
    // remove() succeeds because sub is empty; a symbolic link to .config then takes its place.
    fs::remove(swapped);
    fs::create_directory_symlink(h.home / ".config", swapped);
    service.result("quarn.unpause", {raced});
    // On unpause the download ends in error instead of writing through the link into
    // .config/quarn.
    ASSERT_TRUE(ends(raced, "error"));
    EXPECT_NE(status(raced)["errorMessage"].get<std::string>().find("configuration or state directory"),
              std::string::npos)
        << status(raced);

    // A document's names through a link, or into a directory above the configuration.
    fs::create_directory_symlink(h.config, h.downloads / "lnk");
    const std::string document = metalinkOf({{"lnk/quarn.conf", url[0]}});
    const Json viaLink = service.result("quarn.addMetalink", {test::base64(document)});
    const Json above =
        service.result("quarn.addMetalink", {test::base64(metalinkOf({{"quarn/quarn.conf", url[0]}})),
                                             Json{{"dir", (h.home / ".config").string()}}});
    // Both additions are accepted, so each must end in error rather than write.
    for (const Json& gid : {viaLink[0], above[0]}) ASSERT_TRUE(ends(gid, "error")) << status(gid);

    // A torrent's own path into the configuration; index-out and moves there.
    const std::string torrent = test::base64(
        test::makeTorrent(h.home / "seed", {{{"quarn/quarn.conf", 1000}, {"quarn/other.bin", 1000}}}));
    const Json options{
        {"dir", (h.home / ".config").string()}, {"bt-enable-lpd", "false"}, {"enable-dht", "false"}};
    // Both local discovery and DHT are off, so the torrent finds no peers and ends through the
    // directory check alone.
    const std::string planted = service.result("quarn.addTorrent", {torrent, Json::array(), options});
    ASSERT_TRUE(ends(planted, "error"));
    EXPECT_NE(status(planted)["errorMessage"].get<std::string>().find("configuration or state directory"),
              std::string::npos)
        << status(planted);
    const std::string renamed =
        service.error("quarn.addTorrent", {torrent, Json::array(),
                                           Json{{"dir", h.home.path().string()},
                                                {"index-out", "1=.config/quarn/quarn.conf"},
                                                {"pause", "true"}}});
    EXPECT_NE(renamed.find("Invalid value for --index-out"), std::string::npos) << renamed;
    const std::string paused =
        service.result("quarn.addTorrent",
                       {torrent, Json::array(),
                        Json{{"dir", h.downloads.string()}, {"pause", "true"}, {"enable-dht", "false"}}});
    // Moving a paused torrent into .config is refused when the move is asked for.
    const std::string moved = service.error("quarn.moveDownload", {paused, (h.home / ".config").string()});
    EXPECT_NE(moved.find("configuration or state directory"), std::string::npos) << moved;

    service.stop();
    h.expectConfigurationUntouched();
}

// What a caller names is judged again where it is written, long after the
// call: a directory swapped for a link once the file was opened, a link
// planted at a final name, and the session file, cookie jar and media
// recordings a caller can point somewhere.
TEST(OwnFilesIntegrationTest, ServiceCallersCannotRedirectWhatIsWrittenLater) {
    Home h;
    test::Nginx slow(test::NginxConfig{.limitRate = "16k"});
    // Long enough (6 s) that the swaps below come while it is written.
    const std::string body(96 * 1024, 'x');
    slow.addFile("quarn.conf", body);
    slow.addFile("body.bin", body);
    test::Nginx nginx;
    nginx.addFile("cookie.bin", kBody);
    // The media part runs only when media fixtures are present; otherwise recording stays empty
    // and its checks are skipped.
    const bool media = !test::mediaFixtures().empty();
    if (media)
        fs::copy(test::mediaFixtures() / "rec_ts", nginx.root() / "rec_ts", fs::copy_options::recursive);
    test::RpcService service(
        h.home.path(), {"--dir=" + h.downloads.string()},
        {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "HOME=" + h.home.path().string()});
    ASSERT_TRUE(service.ready());
    auto status = [&](const std::string& gid) {
        return service.result("quarn.tellStatus", {gid, {"status", "errorMessage"}});
    };
    auto ended = [&](const std::string& gid) {
        Json s;
        EXPECT_TRUE(test::waitFor(
            [&] {
                s = status(gid);
                return s["status"] == "complete" || s["status"] == "error";
            },
            std::chrono::seconds(60)));
        return s;
    };
    // Replaces dir with a link to `to`. If keptAs is given, the old directory and any partial file
    // in it move there; otherwise it is removed.
    auto swapForLink = [](const fs::path& dir, const fs::path& to, const fs::path& keptAs) {
        if (keptAs.empty())
            fs::remove_all(dir);
        else
            fs::rename(dir, keptAs);
        fs::create_directory_symlink(to, dir);
    };
    const fs::path mine = h.home / "mine";
    // All directories are made before any download is added, so each swap finds its directory
    // present.
    for (const char* sub : {"race", "kept", "cookies", "session", "swapped", "media"})
        fs::create_directories(mine / sub);

    // A directory swapped for a link while the file is written: the final
    // rename happens where the partial file was made.
    const std::string raced = service.result(
        "quarn.addUri",
        Json::array({Json::array({slow.url("/body.bin")}),
                     Json{{"dir", (mine / "race").string()}, {"incomplete-suffix", ".part"}}}));
    // A link planted at the name the download picked, overwriting allowed.
    const std::string planted = service.result(
        "quarn.addUri", Json::array({Json::array({slow.url("/quarn.conf")}),
                                     Json{{"incomplete-suffix", ".part"}, {"allow-overwrite", "true"}}}));
    // The same without renaming: the download ends, its partial file kept.
    const std::string kept = service.result(
        "quarn.addUri",
        Json::array({Json::array({slow.url("/body.bin")}), Json{{"dir", (mine / "kept").string()},
                                                                {"incomplete-suffix", ".part"},
                                                                {"allow-overwrite", "true"},
                                                                {"auto-file-renaming", "false"}}}));
    // Waits until all three partial files exist, so the swaps below happen while the downloads are
    // still being written.
    ASSERT_TRUE(test::waitFor([&] {
        return fs::exists(mine / "race" / "body.bin.part") && fs::exists(h.downloads / "quarn.conf.part") &&
               fs::exists(mine / "kept" / "body.bin.part");
    }));
    // The race directory and its partial file move to moved, and race becomes a link to the
    // configuration.
    swapForLink(mine / "race", h.config, mine / "moved");
    // The planted download may overwrite, yet the link at its final name must stay, with the body
    // going to quarn.1.conf.
    fs::create_symlink(h.config / "quarn.conf", h.downloads / "quarn.conf");
    // Without renaming, the link at kept's final name makes it end in error 13 with the full
    // partial file kept.
    fs::create_symlink(h.config / "quarn.conf", mine / "kept" / "body.bin");

    // A cookie jar in a directory swapped for a link before the jar is written.
    const std::string jarred = service.result(
        "quarn.addUri",
        Json::array({Json::array({nginx.url("/cookie.bin")}),
                     Json{{"save-cookies", (mine / "cookies" / "jar.txt").string()}, {"pause", "true"}}}));
    // The jar's directory is swapped before unpausing, so the jar is written after the swap; the
    // configuration check at the end covers it.
    swapForLink(mine / "cookies", h.config, {});
    service.result("quarn.unpause", {jarred});

    // A recording whose directory became a link to the configuration while it waited.
    std::string recording;
    if (media) {
        recording = service.result(
            "quarn.addUri",
            Json::array(
                {Json::array({nginx.url("/rec_ts/master.m3u8")}),
                 Json{{"dir", (mine / "media").string()}, {"out", "quarn/quarn.mp4"}, {"pause", "true"}}}));
        // The swapped directory now leads to .config, where the out name quarn/quarn.mp4 would
        // create the configuration directory.
        swapForLink(mine / "media", h.home / ".config", {});
        service.result("quarn.unpause", {recording});
    }

    Json s = ended(raced);
    EXPECT_EQ(s["status"], "complete") << s;
    // The final rename happened in moved, the directory where the partial file was opened, not
    // through race.
    EXPECT_TRUE(test::readFile(mine / "moved" / "body.bin") == body);
    s = ended(planted);
    EXPECT_EQ(s["status"], "complete") << s;
    EXPECT_TRUE(fs::is_symlink(h.downloads / "quarn.conf"));
    // The download kept the link at quarn.conf and took the next name, quarn.1.conf.
    EXPECT_TRUE(test::readFile(h.downloads / "quarn.1.conf") == body);
    s = ended(kept);
    EXPECT_EQ(s["status"], "error") << s;
    EXPECT_NE(s["errorMessage"].get<std::string>().find("is a link to another file"), std::string::npos) << s;
    EXPECT_EQ(service.result("quarn.tellStatus", {kept, {"errorCode"}})["errorCode"], "13");
    // The whole body is still in the kept partial file.
    EXPECT_TRUE(test::readFile(mine / "kept" / "body.bin.part") == body);
    s = ended(jarred);
    EXPECT_EQ(s["status"], "complete") << s;
    if (media) {
        s = ended(recording);
        EXPECT_EQ(s["status"], "error") << s;
        EXPECT_NE(s["errorMessage"].get<std::string>().find("configuration or state directory"),
                  std::string::npos)
            << s;
    }

    // The session file: a link left at its temporary name, then its
    // directory swapped for a link to the configuration.
    const fs::path session = mine / "session" / "session.txt";
    // The session path is set at run time, and the temporary file beside it is then replaced by a
    // link before saving.
    EXPECT_EQ(service.result("quarn.changeGlobalOption", {Json{{"save-session", session.string()}}}), "OK");
    fs::create_symlink(h.config / "quarn.conf", mine / "session" / "session.txt.tmp");
    EXPECT_EQ(service.result("quarn.saveSession"), "OK");
    // The save does not write through the link left at session.txt.tmp: session.txt is a real file
    // with owner-only read and write.
    EXPECT_FALSE(fs::is_symlink(session));
    EXPECT_EQ(fs::status(session).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const fs::path swapped = mine / "swapped" / "session.txt";
    EXPECT_EQ(service.result("quarn.changeGlobalOption", {Json{{"save-session", swapped.string()}}}), "OK");
    swapForLink(mine / "swapped", h.config, {});
    // Saving into a directory swapped for a link to the configuration fails with this message
    // instead of writing there.
    EXPECT_EQ(service.error("quarn.saveSession"), "Failed to save the session.");

    // The log is opened once, from the user's own options: a caller's is refused.
    fs::create_symlink(h.config / "quarn.conf", mine / "log");
    // Both a direct path to the configuration file and a link to it are refused for log at call
    // time.
    for (const fs::path& log : {h.config / "quarn.conf", mine / "log"}) {
        SCOPED_TRACE(log);
        EXPECT_NE(service.error("quarn.changeGlobalOption", {Json{{"log", log.string()}}})
                      .find("Invalid value for --log"),
                  std::string::npos);
    }

    service.stop();
    h.expectConfigurationUntouched();
}

// A home where the program has made neither its configuration nor its state
// directory yet: a caller's document, out or swapped directory makes
// nothing where they would be made, so the user's next plain run finds no
// planted hook and a state directory of its own, private to the user.
TEST(OwnFilesIntegrationTest, DirectoriesTheProgramHasNotMadeYetAreProtectedToo) {
    test::TempDir hooks;
    // The hook script only touches marker, so the marker's existence shows whether a planted
    // configuration ever ran it.
    const fs::path marker = hooks / "ran";
    test::writeFile(hooks / "hook.sh", "#!/bin/sh\ntouch " + marker.string() + "\n");
    fs::permissions(hooks / "hook.sh", fs::perms::owner_all);
    test::Nginx nginx;
    // A planted configuration whose only line points on-download-complete at the hook.
    nginx.addFile("planted.conf", "on-download-complete=" + (hooks / "hook.sh").string() + "\n");
    nginx.addFile("plain.bin", kBody);
    const std::string url = nginx.url("/planted.conf");
    struct Case {
        const char* name;
        const char* existing;  // made by the user beforehand, below the home
        std::function<std::string(const test::RpcService&, const fs::path& home)> add;
        std::function<void(const fs::path& home)> meanwhile = {};
    };
    // Each call copies the given options and points dir at home/.config, with the document naming
    // quarn/quarn.conf inside it.
    auto metalink = [&](Json options) {
        return [url, options](const test::RpcService& service, const fs::path& home) {
            Json given = options;
            given["dir"] = (home / ".config").string();
            return service
                .result("quarn.addMetalink",
                        {test::base64(metalinkOf({{"quarn/quarn.conf", url}})), given})[0]
                .get<std::string>();
        };
    };
    auto pausedInto = [&](const char* out) {
        return [url, out](const test::RpcService& service, const fs::path& home) {
            // The download starts paused in mine/sub, which the meanwhile step can then swap for a
            // link.
            fs::create_directories(home / "mine/sub");
            return service
                .result("quarn.addUri",
                        Json::array(
                            {Json::array({url}),
                             Json{{"dir", (home / "mine/sub").string()}, {"out", out}, {"pause", "true"}}}))
                .get<std::string>();
        };
    };
    auto swapTo = [](const char* target) {
        return [target](const fs::path& home) {
            // remove() succeeds because sub holds nothing while the download is paused.
            fs::remove(home / "mine/sub");
            fs::create_directory_symlink(home / target, home / "mine/sub");
        };
    };
    const Case cases[] = {
        {"a document's name, with a suffix", ".config", metalink(Json{{"incomplete-suffix", ".part"}})},
        {"a document's name, without a suffix", ".config", metalink(Json::object())},
        {"a document's name, no .config at all", "", metalink(Json{{"incomplete-suffix", ".part"}})},
        {"out below a directory swapped for a link", ".config", pausedInto("quarn/quarn.conf"),
         swapTo(".config")},
        {"a planted state database", ".local/state", pausedInto("tovrell/stream/state.db"),
         swapTo(".local/state")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        fs::create_directories(home / "downloads");
        // An empty existing string makes nothing, so in that case the home has no .config at all.
        if (*c.existing) fs::create_directories(home / c.existing);
        {
            // Scoped so that the service is stopped and destroyed before the plain run uses the
            // same home.
            test::RpcService service(home.path(), {"--dir=" + (home / "downloads").string()},
                                     {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME",
                                      "HOME=" + home.path().string()});
            ASSERT_TRUE(service.ready());
            const std::string gid = c.add(service, home.path());
            if (c.meanwhile) {
                c.meanwhile(home.path());
                // The swap happens first, so the paused download starts only after its directory
                // has become a link.
                service.result("quarn.unpause", {gid});
            }
            const Json status = whenEnded(service, gid);
            EXPECT_EQ(status["status"], "error") << status;
            service.stop();
        }
        // No case may create the configuration directory or the state directory, whether or not
        // their parents existed.
        EXPECT_FALSE(fs::exists(home / ".config/quarn"));
        EXPECT_FALSE(fs::exists(home / ".local/state/tovrell"));

        // The user's next plain run: its own configuration (none) and a state directory it makes.
        auto plain = test::runProgram(TOVRELL_BINARY, {"--dir=downloads", nginx.url("/plain.bin")},
                                      test::runInside(home.path()));
        // The plain run finds no configuration of its own, so the hook stays unrun and the marker
        // absent.
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_FALSE(fs::exists(marker));
        // remove() on a missing marker just returns false, and it guarantees the next case starts
        // without one.
        fs::remove(marker);
        const fs::path state = home / ".local/state/tovrell";
        if (fs::exists(state)) {
            // If the plain run made its state directory, only the owner may read, write or enter
            // it.
            EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
        }
    }
}

// A hook a planted configuration would run, and whether it ran.
struct PlantedHook {
    test::TempDir dir;
    fs::path marker = dir / "ran";
    std::string line;
    PlantedHook() {
        test::writeFile(dir / "hook.sh", "#!/bin/sh\ntouch " + marker.string() + "\n");
        fs::permissions(dir / "hook.sh", fs::perms::owner_all);
        // The configuration line a planted file would need to run the hook on completion.
        line = "on-download-complete=" + (dir / "hook.sh").string() + "\n";
    }
    // Long enough at a slow rate that the download is paused with its file begun.
    std::string slowBody() const { return line + "#" + std::string(512 * 1024, 'x') + "\n"; }
    // The user's next plain run, in the home the service ran in.
    void expectNotRunByAPlainRun(const fs::path& home, const test::Nginx& nginx) const {
        // The run has no configuration of its own, so a hook line that had reached one would run
        // and leave the marker.
        auto plain = test::runProgram(TOVRELL_BINARY, {"--dir=downloads", nginx.url("/plain.bin")},
                                      test::runInside(home));
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_FALSE(fs::exists(marker));
    }
};

// The env prefix unsets both XDG variables; each caller appends its own HOME= entry.
const std::vector<std::string> kHomeWithoutConfig = {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u",
                                                     "XDG_STATE_HOME"};

// Started, and paused once its file is there: a move then moves that file.
std::string pausedWithItsFileBegun(const std::function<Json(const std::string&, Json)>& call,
                                   const std::string& url, const fs::path& dir, const std::string& out) {
    const std::string gid =
        call("quarn.addUri", Json::array({Json::array({url}), Json{{"dir", dir.string()}, {"out", out}}}))
            .get<std::string>();
    // The hook's line is written by then.
    EXPECT_TRUE(test::waitFor([&] {
        const Json status = call("quarn.tellStatus", {gid, {"completedLength"}});
        // completedLength comes back as text, hence stoll, with "0" while the field is still
        // missing.
        return fs::exists(dir / out) && std::stoll(status.value("completedLength", "0")) >= 1024;
    })) << out;
    call("quarn.pause", {gid});
    // Waits for the paused state, so the move that follows finds the download at rest.
    EXPECT_TRUE(test::waitFor([&] {
        return call("quarn.tellStatus", {gid, {"status"}})["status"] == "paused";
    })) << out;
    return gid;
}

// A home where the program has made no configuration directory yet: a
// caller's move of a download whose file leads there is refused before
// anything is made, whether the missing directories lie in the target or in
// the download's own path; the moves beside them complete.
TEST(OwnFilesIntegrationTest, MovesCannotPlantTheConfigurationWhereItIsNotMadeYet) {
    PlantedHook hook;
    test::Nginx slow(test::NginxConfig{.limitRate = "8k"});
    slow.addFile("body", hook.slowBody());
    test::Nginx nginx;
    nginx.addFile("plain.bin", kBody);
    test::TempDir home;
    fs::create_directories(home / "downloads");
    fs::create_directories(home / "existing");
    auto launcher = kHomeWithoutConfig;
    launcher.push_back("HOME=" + home.path().string());
    // The 10 concurrent downloads let all the cases' downloads run together, and one connection
    // each keeps each transfer slow.
    test::RpcService service(home.path(),
                             {"--dir=" + (home / "downloads").string(), "--split=1",
                              "--max-connection-per-server=1", "--max-concurrent-downloads=10"},
                             launcher);
    ASSERT_TRUE(service.ready());
    auto call = [&](const std::string& method, Json params) { return service.result(method, params); };
    struct Case {
        const char* name;
        const char* dir;  // the download's, below the home
        const char* out;
        const char* target;  // below the home
        bool refused;
        const char* notMade = "";  // below the home, after the move
    };
    const Case cases[] = {
        {"into a configuration home not made yet", "downloads", "quarn/quarn.conf", ".config", true,
         ".config"},
        {"a path through it, into the home", "mine", ".config/quarn/quarn.conf", "", true, ".config"},
        {"an existing directory", "downloads", "one.bin", "existing", false},
        {"a new nested one", "downloads", "two.bin", "new/a/b", false},
        {"beside the state directory", "downloads", "three.bin", ".local/share/x", false},
        {"another program's configuration, no ~/.config yet", "downloads", "mpv.conf", ".config/mpv", false},
        {"named like the configuration directory, into ~/.config", "other", "quarn", ".config", true,
         ".config/quarn"},
    };
    std::vector<std::string> gids;
    // All downloads begin and pause before any move is asked for.
    for (const Case& c : cases)
        gids.push_back(pausedWithItsFileBegun(call, slow.url("/body"), home / c.dir, c.out));

    // A torrent whose files are there already takes the same way.
    const fs::path torrentDir = home / "tdl";
    const std::string torrent = test::base64(
        test::makeTorrent(torrentDir, {{{"quarn/quarn.conf", 1000}, {"quarn/other.bin", 1000}}}));
    // The torrent's files already exist in tdl, so a move would carry quarn/quarn.conf straight
    // into .config.
    const std::string pausedTorrent = service.result("quarn.addTorrent", {torrent, Json::array(),
                                                                          Json{{"dir", torrentDir.string()},
                                                                               {"pause", "true"},
                                                                               {"enable-dht", "false"},
                                                                               {"bt-enable-lpd", "false"}}});
    const std::string refusedTorrent =
        service.error("quarn.moveDownload", {pausedTorrent, (home / ".config").string()});
    EXPECT_NE(refusedTorrent.find("configuration or state directory"), std::string::npos) << refusedTorrent;
    // The refused move leaves the torrent's file in place and makes no .config.
    EXPECT_TRUE(fs::exists(torrentDir / "quarn/quarn.conf"));
    EXPECT_FALSE(fs::exists(home / ".config"));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // An empty target means the home itself.
        const std::string target = *c.target ? (home / c.target).string() : home.path().string();
        if (c.refused) {
            const std::string refused = service.error("quarn.moveDownload", {gids[i], target});
            EXPECT_NE(refused.find("configuration or state directory"), std::string::npos) << refused;
            // A refused move leaves the file where it was and makes nothing at notMade.
            EXPECT_TRUE(fs::exists(home / c.dir / c.out));
            EXPECT_FALSE(fs::exists(home / c.notMade));
        } else {
            EXPECT_EQ(service.result("quarn.moveDownload", {gids[i], target}), "OK");
            EXPECT_TRUE(fs::exists(home / c.target / c.out));
            EXPECT_FALSE(fs::exists(home / c.dir / c.out));
        }
    }
    service.stop();
    // Even after the accepted moves into .config/mpv and .local/share/x, no configuration
    // directory of this program exists.
    EXPECT_FALSE(fs::exists(home / ".config/quarn"));
    hook.expectNotRunByAPlainRun(home.path(), nginx);
}

// A configuration home that is a link to a directory the user makes later
// (a dotfiles folder): what a caller writes through the link's target is
// judged as written through the link.
TEST(OwnFilesIntegrationTest, AConfigurationHomeLinkedToADirectoryNotMadeYetIsProtected) {
    PlantedHook hook;
    test::Nginx nginx;
    nginx.addFile("planted.conf", hook.line);
    nginx.addFile("plain.bin", kBody);
    const std::string url = nginx.url("/planted.conf");
    struct Case {
        const char* name;
        const char* link;       // below the home
        const char* xdgConfig;  // below the home; empty for none
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME a link", "cfg", "cfg"},
        {"~/.config a link", ".config", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        fs::create_directories(home / "downloads");
        // dots is not made, so the link dangles until something would create its target.
        fs::create_directory_symlink(home / "dots", home / c.link);
        std::vector<std::string> launcher = {"/usr/bin/env", "-u", "XDG_STATE_HOME",
                                             "HOME=" + home.path().string()};
        // The second case sets XDG_CONFIG_HOME to an empty value, so ~/.config, itself the link,
        // is used.
        launcher.push_back(*c.xdgConfig ? "XDG_CONFIG_HOME=" + (home / c.xdgConfig).string()
                                        : std::string("XDG_CONFIG_HOME="));
        {
            test::RpcService service(home.path(), {"--dir=" + (home / "downloads").string()}, launcher);
            ASSERT_TRUE(service.ready());
            const std::string dots = (home / "dots").string();
            // The three additions reach dots directly, through a path from the home, and through a
            // metalink name, each ending at dots/quarn/quarn.conf.
            const Json added[] = {
                service.call("quarn.addUri", Json::array({Json::array({url}),
                                                          Json{{"dir", dots}, {"out", "quarn/quarn.conf"}}})),
                service.call("quarn.addUri",
                             Json::array({Json::array({url}), Json{{"dir", home.path().string()},
                                                                   {"out", "dots/quarn/quarn.conf"}}})),
                service.call("quarn.addMetalink",
                             {test::base64(metalinkOf({{"quarn/quarn.conf", url}})), Json{{"dir", dots}}}),
            };
            // Refused when asked, or when its file is opened.
            for (const Json& answer : added) {
                SCOPED_TRACE(answer.dump());
                // A refusal at call time already passes; only accepted additions are followed to
                // their end.
                if (answer.contains("error")) continue;
                // addMetalink answers with an array of gids, addUri with a single gid.
                const Json gid = answer["result"].is_array() ? answer["result"][0] : answer["result"];
                const Json status = whenEnded(service, gid);
                EXPECT_EQ(status["status"], "error") << status;
            }
            service.stop();
        }
        // Nothing was created at the link's target, where the configuration would have been read
        // from.
        EXPECT_FALSE(fs::exists(home / "dots/quarn"));
        test::ProgramRun run = test::runInside(home.path());
        // Replaces the run's last environment entry, so the plain run reads its configuration
        // through the same link.
        if (*c.xdgConfig) run.env.back() = {"XDG_CONFIG_HOME", (home / c.xdgConfig).string()};
        auto plain = test::runProgram(TOVRELL_BINARY, {"--dir=downloads", nginx.url("/plain.bin")}, run);
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        EXPECT_FALSE(fs::exists(hook.marker));
    }
}

// A name a download picks that is one of the program's own files is taken,
// as a file there is, whether that file was written yet or not.
TEST(OwnFilesIntegrationTest, ADownloadNamedLikeItsSessionFileTakesTheNextName) {
    test::Nginx nginx;
    nginx.addFile("sess.txt", kBody);
    for (const bool written : {false, true}) {
        SCOPED_TRACE(written ? "written" : "not written yet");
        test::TempDir home;
        // In the written case an empty sess.txt already exists; in the other the session file is
        // not yet written, yet the name is still taken.
        if (written) test::writeFile(home / "sess.txt", "");
        auto run = test::runProgram(TOVRELL_BINARY, {"--save-session=sess.txt", nginx.url("/sess.txt")},
                                    test::runInside(home.path()));
        const std::string console = run.out + run.err;
        EXPECT_EQ(run.status, 0) << console;
        EXPECT_EQ(test::readFile(home / "sess.1.txt"), kBody);
        EXPECT_NE(console.find("sess.txt is the program's session file; saving to sess.1.txt"),
                  std::string::npos)
            << console;
    }
}

// The service runs as root without a secret; the caller is another user on
// the machine, who owns the directory it asks to download into and swaps it
// for a link to root's configuration once the call has been checked.
TEST(OwnFilesIntegrationTest, AnotherUsersSwapCannotMakeARootServiceWriteItsConfiguration) {
    // Skips unless the test runs as root with setpriv, which runs the other user's commands as uid
    // and gid 65534.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv (util-linux)";
    test::PrivateNetwork network;
    ASSERT_TRUE(network.ready());
    Home h;
    // Mode 0711 lets the other user pass through the home to reach theirs without listing it.
    fs::permissions(h.home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path theirs = h.home / "theirs";
    fs::create_directories(theirs / "sub");
    // Both theirs and sub belong to the other user, so that user may remove sub and put a link in
    // its place.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((theirs / "sub").c_str(), 65534, 65534), 0);
    test::Nginx nginx;
    nginx.addFile("quarn.conf", kBody);
    test::RpcService service(h.home.path(), {"--dir=" + h.downloads.string()},
                             {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "HOME=" + h.home.path().string()});
    ASSERT_TRUE(service.ready());
    const std::string gid = service.result(
        "quarn.addUri",
        Json::array(
            {Json::array({nginx.url("/quarn.conf")}),
             Json{{"dir", (theirs / "sub").string()}, {"out", "quarn/quarn.conf"}, {"pause", "true"}}}));
    // The script uses the relative name sub, so it must run inside theirs; it swaps the empty
    // directory for a link to root's .config.
    const auto swap = test::runProgram("/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                        "rmdir sub && ln -s " + (h.home / ".config").string() + " sub"},
                                       {{}, {}, theirs});
    ASSERT_EQ(swap.status, 0) << swap.err;
    ASSERT_TRUE(fs::is_symlink(theirs / "sub"));
    service.result("quarn.unpause", {gid});
    Json status;
    ASSERT_TRUE(test::waitFor([&] {
        status = service.result("quarn.tellStatus", {gid, {"status", "errorMessage"}});
        // Waits until the download has left every state in which it could still be writing.
        return status["status"] != "active" && status["status"] != "waiting" && status["status"] != "paused";
    }));
    EXPECT_EQ(status["status"], "error") << status;
    EXPECT_NE(status["errorMessage"].get<std::string>().find("configuration or state directory"),
              std::string::npos)
        << status;
    service.stop();
    h.expectConfigurationUntouched();
}

// The same service as root, called by another user: a move of a download
// that user started, into root's configuration home not made yet.
TEST(OwnFilesIntegrationTest, AnotherUsersMoveCannotMakeARootServiceRunItsHook) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv (util-linux)";
    test::PrivateNetwork network;
    ASSERT_TRUE(network.ready());
    PlantedHook hook;
    test::Nginx slow(test::NginxConfig{.limitRate = "8k"});
    slow.addFile("body", hook.slowBody());
    test::Nginx nginx;
    nginx.addFile("plain.bin", kBody);
    test::TempDir home;
    fs::create_directories(home / "downloads");
    auto launcher = kHomeWithoutConfig;
    launcher.push_back("HOME=" + home.path().string());
    test::RpcService service(
        home.path(), {"--dir=" + (home / "downloads").string(), "--max-connection-per-server=1"}, launcher);
    ASSERT_TRUE(service.ready());
    // Sends each JSON-RPC request with curl run as the other user. Output that does not parse is
    // wrapped as a JSON string, so dump().find still works on errors.
    auto asNobody = [&](const std::string& method, Json params) {
        const Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
        auto answer = test::runProgram(
            "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl", "-sS",
                                 "--max-time", "20", "-d", toJsonText(request), service.jsonRpcUrl()});
        return parseJson(answer.out).value_or(Json(answer.out + answer.err));
    };
    // Returns only the result member, the shape pausedWithItsFileBegun expects from its call
    // argument.
    auto result = [&](const std::string& method, Json params) { return asNobody(method, params)["result"]; };
    const std::string gid =
        pausedWithItsFileBegun(result, slow.url("/body"), home / "downloads", "quarn/quarn.conf");
    // The move is asked for by the other user, after that user started the download.
    const Json moved = asNobody("quarn.moveDownload", {gid, (home / ".config").string()});
    EXPECT_NE(moved.dump().find("configuration or state directory"), std::string::npos) << moved;
    service.stop();
    // The refused move made no .config, and the plain run below finds no hook to run.
    EXPECT_FALSE(fs::exists(home / ".config"));
    hook.expectNotRunByAPlainRun(home.path(), nginx);
}

// The same service as root, called by another user whose downloads lie in
// directories of their own: once a download has begun, they swap its
// directory, or one below it, for a link to root's configuration directory
// or to another directory only root may read, holding a file of the
// download's name, and ask for a move. Nothing of root's moves out of its
// place or into their reach; with the directory back, their own move completes.
TEST(OwnFilesIntegrationTest, AnotherUsersSwappedDirectoryCannotMoveARootServicesFiles) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv (util-linux)";
    test::PrivateNetwork network;
    ASSERT_TRUE(network.ready());
    Home h;
    fs::permissions(h.home.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path rootOnly = h.home / "private";
    fs::create_directories(rootOnly);
    // private and its quarn.conf are readable only by root, and they hold the file a swapped link
    // points a move at.
    fs::permissions(rootOnly, fs::perms::owner_all);
    test::writeFile(rootOnly / "quarn.conf", "root's secret\n");
    fs::permissions(rootOnly / "quarn.conf", fs::perms::owner_read | fs::perms::owner_write);
    const fs::path theirs = h.home / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto asNobody = [&](const std::string& script) {
        auto run = test::runProgram(
            "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script},
            {{}, {}, theirs});
        EXPECT_EQ(run.status, 0) << script << ": " << run.err;
    };
    // The other user makes all the download and move directories, so each one belongs to them.
    asNobody("mkdir dl0 dl1 dl2 dl2/sub tdl moved0 moved1 moved2 moved3");
    test::Nginx slow(test::NginxConfig{.limitRate = "8k"});
    slow.addFile("body", "#" + std::string(512 * 1024, 'x') + "\n");
    test::TempDir made;
    // The torrent is built from files in a separate directory and added with dir tdl. With no
    // peers, only the claimed but empty file appears in tdl.
    const std::string torrent = test::base64(test::makeTorrent(made.path(), {{{"quarn.conf", 40000}}}));
    test::RpcService service(h.home.path(),
                             {"--dir=" + h.downloads.string(), "--max-connection-per-server=1"},
                             {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "HOME=" + h.home.path().string()});
    ASSERT_TRUE(service.ready());
    auto call = [&](const std::string& method, Json params) { return service.result(method, params); };

    struct Case {
        const char* name;
        std::string gid;
        const char* dir;      // the download's, below theirs
        const char* swapped;  // below theirs, made a link to `to`
        fs::path to;
        const char* file;  // the download's file, below its directory
    };
    std::vector<Case> cases = {
        {"HTTP, its directory a link to the configuration directory",
         pausedWithItsFileBegun(call, slow.url("/body"), theirs / "dl0", "quarn.conf"), "dl0", "dl0",
         h.config, "quarn.conf"},
        {"HTTP, its directory a link to a directory only root reads",
         pausedWithItsFileBegun(call, slow.url("/body"), theirs / "dl1", "quarn.conf"), "dl1", "dl1",
         rootOnly, "quarn.conf"},
        {"HTTP, a directory below it a link",
         pausedWithItsFileBegun(call, slow.url("/body"), theirs / "dl2", "sub/quarn.conf"), "dl2", "dl2/sub",
         rootOnly, "sub/quarn.conf"},
    };
    // A torrent without peers: claiming its file makes it, and there it stays.
    const std::string torrentGid = service.result(
        "quarn.addTorrent",
        {torrent, Json::array(),
         Json{{"dir", (theirs / "tdl").string()}, {"enable-dht", "false"}, {"bt-enable-lpd", "false"}}});
    // Waits until the claimed file exists before pausing, so the move has a file to carry.
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(theirs / "tdl/quarn.conf"); }));
    service.result("quarn.pause", {torrentGid});
    ASSERT_TRUE(test::waitFor([&] {
        return call("quarn.tellStatus", {torrentGid, {"status"}})["status"] == "paused";
    }));
    cases.push_back({"BitTorrent, its directory a link to a directory only root reads", torrentGid, "tdl",
                     "tdl", rootOnly, "quarn.conf"});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string swapped = c.swapped;
        // moved0 to moved3 match the cases by index and were made by the other user beforehand.
        const fs::path moved = theirs / ("moved" + std::to_string(i));
        // Moves the real directory aside as .real and puts a link to `to` in its place.
        asNobody("mv " + swapped + " " + swapped + ".real && ln -s " + c.to.string() + " " + swapped);
        const std::string refused = service.error("quarn.moveDownload", {c.gid, moved.string()});
        EXPECT_NE(refused.find("Cannot move"), std::string::npos) << refused;
        h.expectConfigurationUntouched();
        EXPECT_EQ(test::readFile(rootOnly / "quarn.conf"), "root's secret\n");
        // A refused move must leave the target empty, with root's files neither moved nor exposed
        // there.
        EXPECT_TRUE(fs::is_empty(moved));

        // Restores the real directory; the same move then completes and carries the download's own
        // file.
        asNobody("rm " + swapped + " && mv " + swapped + ".real " + swapped);
        EXPECT_EQ(service.result("quarn.moveDownload", {c.gid, moved.string()}), "OK");
        EXPECT_TRUE(fs::is_regular_file(moved / c.file));
        // The file has left its old place under theirs, so the move was a move and not a copy.
        EXPECT_FALSE(fs::exists(theirs / c.dir / c.file));
    }
    service.stop();
    h.expectConfigurationUntouched();
}

}  // namespace
}  // namespace quarn
