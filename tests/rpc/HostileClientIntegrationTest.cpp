#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/InputFile.h"
#include "core/Json.h"
#include "support/ChildProcess.h"
#include "support/Nginx.h"
#include "support/RpcService.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace quarn {
namespace {

using test::runProgram;

// What every attack script shares: the service's address, and a normal call
// from a client of its own that must be answered while the attack goes on.
constexpr const char* prelude = R"(
import json, os, socket, sys, threading, time, urllib.request
url, port, log, fifo, gid = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
pid, token = int(sys.argv[6]), sys.argv[7]
def request(method, params=[]):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                       "params": (["token:" + token] if token else []) + params}).encode()
def call(method, params=[], target=None, body=None):
    data = body if body is not None else request(method, params)
    with urllib.request.urlopen(target or url, data, timeout=60) as response:
        return response.read()
def normal():
    try:
        reply = json.loads(call("quarn.getVersion"))
        return "answered" if reply["result"]["product"] == "tovrell" else "wrong reply"
    except Exception as e:
        return "failed: %s" % e
def error(method, params):
    return json.loads(call(method, params)).get("error", {}).get("message", "no error")
def in_background(work):
    result = []
    thread = threading.Thread(target=lambda: result.append(work()))
    thread.start()
    return thread, result
)";

struct Attack {
    const char* name;
    const char* script;
    std::string expected;
};

const Attack attacks[] = {
    {"idle connections beyond the cap", R"(
idle = []
for _ in range(400):
    s = socket.create_connection(("127.0.0.1", port))
    idle.append(s)
print(normal())
for s in idle:
    s.close()
)",
     "answered\n"},
    {"JSON object with 190,000 keys", R"(
body = ("{" + ",".join('"%d":0' % i for i in range(190000)) + "}").encode()
thread, result = in_background(lambda: json.loads(call(None, body=body))["error"]["code"])
print(normal())
thread.join()
print(result)
)",
     "answered\n[-32600]\n"},
    {"XML-RPC struct with 40,000 members", R"(
members = "".join("<member><name>m%d</name><value>x</value></member>" % i for i in range(40000))
body = ("<?xml version='1.0'?><methodCall><methodName>quarn.getVersion</methodName><params>"
        "<param><value><struct>" + members + "</struct></value></param></params></methodCall>").encode()
thread, result = in_background(lambda: b"<methodResponse>" in call(None, target=url[:-8] + "/rpc", body=body))
print(normal())
thread.join()
print(result)
)",
     "answered\n[True]\n"},
    {"WebSocket client that never reads", R"(
def frame(payload):
    # A zero mask leaves the payload as it is.
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big") if n < 65536 \
        else bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return bytes([0x81]) + length + b"\0\0\0\0" + payload
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
handshake = b""
while b"\r\n\r\n" not in handshake:
    handshake += s.recv(1)
batch = frame(json.dumps([{"jsonrpc": "2.0", "id": i, "method": "system.listMethods"}
                          for i in range(200)]).encode())
s.setblocking(False)
pending = b""
deadline = time.monotonic() + 120
while b"WebSocket session that left" not in open(log, "rb").read() and time.monotonic() < deadline:
    try:
        if not pending:
            pending = batch
        pending = pending[s.send(pending):]
    except BlockingIOError:
        time.sleep(0.05)
print(normal())
s.setblocking(True)
s.settimeout(60)
data = b""
code = None
while code is None:
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    data += chunk
    while len(data) >= 2:
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            n, at = int.from_bytes(data[2:10], "big"), 10
        if len(data) < at + n:
            break
        if data[0] & 0x0F == 8:
            code = int.from_bytes(data[at:at + 2], "big")
        data = data[at + n:]
print(code)
)",
     "answered\n1008\n"},
    {"local paths that are no torrent or Metalink file", R"(
print(error("quarn.addUri", [["/dev/zero"]]))
print(error("quarn.addUri", [[fifo]]).endswith(fifo.lstrip("/") + ": it is not a regular file"))
print(normal())
)",
     "Cannot read /dev/zero: it is not a regular file\nTrue\nanswered\n"},
    {"NUL byte in a URI and in out", R"(
print(error("quarn.addUri", [["http://127.0.0.1:9/sm\0all.bin"]]))
print(error("quarn.addUri", [["http://127.0.0.1:9/x"], {"out": "a\0b.bin"}]))
print(normal())
)",
     "Invalid URI http://127.0.0.1:9/sm\\0all.bin: it holds a NUL byte\n"
     "Invalid value for --out: 'a\\0b.bin' (holds a NUL byte)\nanswered\n"},
    {"line breaks that would smuggle a header", R"(
print(error("quarn.addUri", [["http://127.0.0.1:9/x"], {"user-agent": "x\r\nAuthorization: Basic eDp5"}]))
print(error("quarn.addUri", [["http://127.0.0.1:9/x"], {"header": ["A: 1\rCookie: a=b"]}]))
print(normal())
)",
     "Invalid value for --user-agent: 'x\\r\\nAuthorization: Basic eDp5' (holds a line break)\n"
     "Invalid value for --header: 'A: 1\\rCookie: a=b' (holds a CR inside a header)\nanswered\n"},
    {"mirror that would split the session entry", R"(
print(error("quarn.changeUri", [gid, 1, [], ["http://127.0.0.1:9/y\n dir=/tmp"]]))
print(error("quarn.changeUri", [gid, 1, [], ["not a uri"]]))
print(normal())
)",
     "Invalid URI to add: http://127.0.0.1:9/y\\n%20dir=/tmp\nInvalid URI to add: not a uri\nanswered\n"},
    {"out that leaves --dir", R"(
print(error("quarn.addUri", [["http://127.0.0.1:9/x"], {"out": "../../escape1.txt"}]))
print(error("quarn.addUri", [["http://127.0.0.1:9/x"], {"out": "/tmp/escape2.txt"}]))
print(error("quarn.changeOption", [gid, {"out": "a/../../escape3.txt"}]))
print(normal())
)",
     "Invalid value for --out: '../../escape1.txt' (expected a path inside --dir)\n"
     "Invalid value for --out: '/tmp/escape2.txt' (expected a path inside --dir)\n"
     "Invalid value for --out: 'a/../../escape3.txt' (expected a path inside --dir)\nanswered\n"},
    {"paths onto the service's own files", R"(
home = os.path.dirname(log)
print("is the session file" in error("quarn.addUri", [["http://127.0.0.1:9/x"], {"out": "session.txt"}]))
print("is in the state directory" in error("quarn.addUri", [["http://127.0.0.1:9/x"],
                                                            {"save-cookies": home + "/state/c.txt"}]))
print("is the session file" in error("quarn.changeGlobalOption", [{"log": home + "/session.txt"}]))
print("is the log file" in error("quarn.changeGlobalOption", [{"save-session": log}]))
print("is in the state directory" in error("quarn.moveDownload", [gid, home + "/state/bittorrent"]))
print(normal())
)",
     "True\nTrue\nTrue\nTrue\nTrue\nanswered\n"},
    {"line break that would add a line to the session entry", R"(
home = os.path.dirname(log)
print("holds a control character" in error("quarn.changeOption",
                                            [gid, {"dir": home + "/dl\n on-download-complete=/bin/true"}]))
print("holds a control character" in error("quarn.addUri", [["http://127.0.0.1:9/x"], {"header": ["A: 1\r\nB: 2"]}]))
print(normal())
)",
     "True\nTrue\nanswered\n"},
    {"password in a URI the parser refuses", R"(
print(error("quarn.addUri", [["http://alice:TopSecret@127.0.0.1:99999/x"]]))
print(normal())
)",
     "Unsupported URI: http://127.0.0.1:99999/x\nanswered\n"},
};

// What a client that holds the secret sees while others, without it, try
// to wear the service down before any token is checked.
const Attack attacksBeforeTheToken[] = {
    {"a multicall of 50,000 exempt calls", R"(
entries = [{"methodName": "system.listMethods"}] * 50000
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "system.multicall", "params": [entries]}).encode()
reply = call(None, body=body)
print(len(reply) < 1000, json.loads(reply)["error"]["message"])
print(normal())
)",
     "True system.multicall takes at most 1000 calls\nanswered\n"},
    {"a full multicall without a token", R"(
entries = [{"methodName": "system.listMethods"}] * 1000
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "system.multicall", "params": [entries]}).encode()
print(set(json.dumps(entry) for entry in json.loads(call(None, body=body))["result"]))
print(normal())
)",
     "{'{\"code\": 1, \"message\": \"Unauthorized\"}'}\nanswered\n"},
    {"a batch of 1000 exempt calls without a token", R"(
body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "system.listMethods"} for i in range(1000)]).encode()
reply = call(None, body=body)
print(len(reply) < 2 * len(body), set(entry["error"]["message"] for entry in json.loads(reply)))
print(normal())
)",
     "True {'Unauthorized'}\nanswered\n"},
    {"8 clients that send big requests and never read", R"(
def rss():
    return int([l for l in open("/proc/%d/status" % pid) if l.startswith("VmRSS")][0].split()[1])
before = rss()
batch = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "system.listMethods"} for i in range(1000)])
multicall = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "system.multicall",
                        "params": [[{"methodName": "system.listMethods"}] * 50000]})
clients = []
for i in range(8):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    body = (batch if i % 2 else multicall).encode()
    s.sendall(("POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body)).encode()
              + body)
    clients.append(s)
print(normal())
print(normal())
print("grew less than 64 MiB:", rss() - before < 64 * 1024)
for s in clients:
    s.close()
)",
     "answered\nanswered\ngrew less than 64 MiB: True\n"},
    {"WebSocket sessions without a token in every slot", R"(
def upgrade():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        c = s.recv(1)
        if not c:
            return None
        answer += c
    return s if b" 101 " in answer else None
def send(s, payload):
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    s.sendall(bytes([0x81]) + length + b"\0\0\0\0" + payload)
def receive(s):
    head = s.recv(2, socket.MSG_WAITALL)
    n = head[1] & 0x7F
    if n == 126:
        n = int.from_bytes(s.recv(2, socket.MSG_WAITALL), "big")
    return s.recv(n, socket.MSG_WAITALL)
owner = upgrade()
send(owner, request("quarn.getVersion"))
print(json.loads(receive(owner))["result"]["product"])
others = [upgrade() for _ in range(300)]
print(normal())
send(owner, request("quarn.getVersion"))
print(json.loads(receive(owner))["result"]["product"])
for s in others:
    if s:
        s.close()
)",
     "tovrell\nanswered\ntovrell\n"},
};

// The real program as a service with a small descriptor allowance, attacked by
// one hostile client after another while a paused download waits in its queue.
void attackService(const std::vector<Attack>& list, const std::string& secret) {
    test::TempDir dir;
    const unsigned short port = test::freeLoopbackPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
    const std::string log = (dir / "service.log").string();
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> arguments{"--nofile=256:256",
                                       TOVRELL_BINARY,
                                       "--no-conf=true",
                                       "--dir=" + dir.path().string(),
                                       "--state-dir=" + (dir / "state").string(),
                                       "--enable-rpc=true",
                                       "--rpc-listen-port=" + std::to_string(port),
                                       "--log=" + log,
                                       "--log-level=info",
                                       "--save-session=" + (dir / "session.txt").string()};
    if (!secret.empty()) arguments.push_back("--rpc-secret=" + secret);
    test::RunningProgram service("/usr/bin/prlimit", arguments, test::ProgramRun{});
    // The parameters of a call: the token first when there is a secret.
    auto params = [&](const std::string& rest) {
        std::string token = secret.empty() ? "" : "\"token:" + secret + "\"";
        return "[" + token + (token.empty() || rest.empty() ? "" : ",") + rest + "]";
    };
    auto post = [&](const std::string& body) {
        return runProgram("/usr/bin/curl", {"-sS", "--max-time", "60", "-d", body, url}).out;
    };
    const std::string version = R"({"id":1,"method":"quarn.getVersion","params":)" + params("") + "}";
    ASSERT_TRUE(test::waitFor([&] { return post(version).find("tovrell") != std::string::npos; }));

    // A download that none of the attacks may lose.
    std::string added = post(R"({"id":1,"method":"quarn.addUri","params":)" +
                             params(R"(["http://127.0.0.1:9/keep.bin"],{"pause":"true"})") + "}");
    ASSERT_EQ(added.size(), std::string(R"({"id":1,"jsonrpc":"2.0","result":"0123456789abcdef"})").size())
        << added;
    const std::string gid = added.substr(added.find("\"result\":\"") + 10, 16);

    for (const auto& attack : list) {
        SCOPED_TRACE(attack.name);
        auto run = runProgram("/usr/bin/python3",
                              {"-c", std::string(prelude) + attack.script, url, std::to_string(port), log,
                               fifo, gid, std::to_string(service.pid()), secret});
        EXPECT_EQ(run.out, attack.expected) << run.err;
        EXPECT_NE(post(version).find("tovrell"), std::string::npos);
    }

    EXPECT_EQ(post(R"({"id":1,"method":"quarn.tellStatus","params":)" +
                   params("\"" + gid + R"(",["status"])") + "}"),
              R"({"id":1,"jsonrpc":"2.0","result":{"status":"paused"}})");
    EXPECT_EQ(post(R"({"id":1,"method":"quarn.shutdown","params":)" + params("") + "}"),
              R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    auto ended = service.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    auto entries = parseInputFile(test::readFile(dir / "session.txt"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].uris, std::vector<std::string>{"http://127.0.0.1:9/keep.bin"});
    EXPECT_EQ(entries[0].options, (OptionPairs{{"gid", gid}, {"pause", "true"}}));
}

TEST(HostileClientTest, ServiceKeepsAnsweringAndLosesNoDownload) {
    attackService({std::begin(attacks), std::end(attacks)}, "");
}

TEST(HostileClientTest, WithASecretNothingBeforeTheTokenWearsTheServiceDown) {
    attackService({std::begin(attacksBeforeTheToken), std::end(attacksBeforeTheToken)}, "s3cret");
}

// A caller without the secret tries every way to write a configuration file
// with a hook in it (or to reach the program's other files); the next plain
// run, which reads that configuration, must not run the hook.
TEST(HostileClientTest, CallersCannotPlantTheConfigurationFile) {
    namespace fs = std::filesystem;
    test::TempDir home;
    const fs::path downloads = home / "downloads";
    const fs::path config = home / ".config" / "quarn";
    const fs::path hook = home / "hook.sh";
    const fs::path ran = home / "hook-ran";
    test::writeFile(hook, "#!/bin/sh\ntouch " + ran.string() + "\n");
    fs::permissions(hook, fs::perms::owner_all);
    const std::string planted = "on-download-complete=" + hook.string() + "\n";
    test::Nginx nginx;
    nginx.addFile("plant.conf", planted);
    fs::create_directories(downloads);
    // A link the caller found in its download directory, leading above the configuration.
    fs::create_directory_symlink(home / ".config", downloads / "settings");
    test::RpcService service(home.path(), {"--dir=" + downloads.string()},
                             {"/usr/bin/env", "-u", "XDG_CONFIG_HOME", "HOME=" + home.path().string()});
    ASSERT_TRUE(service.ready());

    const Json url = Json::array({nginx.url("/plant.conf")});
    auto options = [](std::initializer_list<std::pair<const char*, std::string>> pairs) {
        Json object = Json::object();
        for (const auto& [name, value] : pairs) object[name] = value;
        return object;
    };
    const std::string conf = (config / "quarn.conf").string();
    const Json waiting = service.result("quarn.addUri", Json::array({url, options({{"pause", "true"}})}));
    struct Attempt {
        const char* name;
        const char* method;
        Json params;
        const char* refusal;
    };
    const Attempt attempts[] = {
        {"dir in the configuration directory", "quarn.addUri",
         Json::array({url, options({{"dir", config.string()}, {"out", "quarn.conf"}})}),
         "Invalid value for --dir"},
        {"out from the directory above", "quarn.addUri",
         Json::array({url, options({{"dir", (home / ".config").string()}, {"out", "quarn/quarn.conf"}})}),
         "Invalid value for --out"},
        {"out through a link", "quarn.addUri",
         Json::array({url, options({{"out", "settings/quarn/quarn.conf"}})}), "is in the configuration"},
        {"out climbing there", "quarn.addUri",
         Json::array({url, options({{"out", "../.config/quarn/quarn.conf"}})}),
         "expected a path inside --dir"},
        {"cookies saved there", "quarn.addUri", Json::array({url, options({{"save-cookies", conf}})}),
         "Invalid value for --save-cookies"},
        {"the log written there", "quarn.changeGlobalOption", Json::array({options({{"log", conf}})}),
         "Invalid value for --log"},
        {"the session written there", "quarn.changeGlobalOption",
         Json::array({options({{"save-session", conf}})}), "Invalid value for --save-session"},
        {"every download sent there", "quarn.changeGlobalOption",
         Json::array({options({{"dir", config.string()}})}), "Invalid value for --dir"},
        {"a waiting download sent there", "quarn.changeOption",
         Json::array({waiting, options({{"dir", config.string()}})}), "Invalid value for --dir"},
        {"a waiting download moved there", "quarn.moveDownload", Json::array({waiting, config.string()}),
         "Invalid value for --dir"},
        {"a hook on a line of its own", "quarn.addUri",
         Json::array(
             {url, options({{"dir", downloads.string() + "\n on-download-complete=" + hook.string()}})}),
         "(holds a control character)"},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        const std::string message = service.error(attempt.method, attempt.params);
        EXPECT_NE(message.find(attempt.refusal), std::string::npos) << message;
    }

    // A directory and sub-directories of the caller's own choice are still its to use.
    const Json gid = service.result("quarn.addUri", Json::array({url, options({{"out", "sub/plant.conf"}})}));
    EXPECT_TRUE(test::waitFor([&] {
        return service.result("quarn.tellStatus", Json::array({gid, Json::array({"status"})}))["status"] ==
               "complete";
    }));
    EXPECT_EQ(test::readFile(downloads / "sub" / "plant.conf"), planted);
    service.stop();
    EXPECT_FALSE(fs::exists(conf));

    auto plain = runProgram(TOVRELL_BINARY, {"--dir=" + (home / "plain").string(), nginx.url("/plant.conf")},
                            test::runInside(home.path()));
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(test::readFile(home / "plain" / "plant.conf"), planted);
    EXPECT_FALSE(fs::exists(ran)) << "the planted hook ran";
}

}  // namespace
}  // namespace quarn
