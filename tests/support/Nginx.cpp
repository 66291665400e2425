/*
 * Builds a private nginx for one test. The constructor fills a temporary directory with a web
 * root, optionally a self-signed certificate and a password file, then writes nginx.conf and
 * launches nginx as a foreground child on a reserved port, retrying with a new port on failure.
 * `reload` and `restart` reuse that same configuration file and port. `requests` reads back the
 * access log, whose tab-separated format is the one the constructor wrote, so the two must change
 * together.
 */
#include "support/Nginx.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quarn::test {

namespace {

void makeCertificate(const std::filesystem::path& dir) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
        " -keyout '" +
        (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// Empty fields are kept, so "a\t\tb" gives {"a", "", "b"}, a line with no tab gives one field, and
// a trailing tab gives a trailing empty field.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

// `root_` is computed from `dir_`, which works because `dir_` is declared before it and so already
// exists.
Nginx::Nginx(NginxConfig config) : root_(dir_ / "www"), address_(config.address), tls_(config.tls) {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_ / "temp");
    // The certificate must exist before nginx reads the ssl_certificate lines written below.
    if (tls_) makeCertificate(dir_.path());
    std::string auth;
    // Basic authentication is set up only when a user name is given; an empty password is still
    // written as given.
    if (!config.authUser.empty()) {
        // nginx accepts clear-text entries with the {PLAIN} scheme; fine for a test.
        writeFile(dir_ / "htpasswd", config.authUser + ":{PLAIN}" + config.authPassword + "\n");
        auth = "auth_basic \"test\";\n        auth_basic_user_file " + (dir_ / "htpasswd").string() + ";\n";
    }
    const std::string d = dir_.path().string();
    // Each attempt reserves a fresh port and rewrites the whole configuration around it. Replacing
    // `reserved_` releases the previous reservation.
    for (int attempt = 0; attempt < 5; ++attempt) {
        reserved_ = std::make_unique<ReservedPort>();
        port_ = reserved_->port();
        std::ostringstream conf;
        // Running as root, workers would switch to "nobody" and could not read
        // the private temporary directory; one foreground process avoids both.
        conf << "daemon off;\nmaster_process off;\n";
        // The user directive is added only when the effective uid is 0.
        if (geteuid() == 0) conf << "user root;\n";
        // The log_format field order here must match the indices in requests(): method, uri,
        // status, bytes, user agent, referer, authorization, cookie, range, protocol, connection,
        // msec, request_time, connection_requests.
        conf << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n"
             << "    default_type application/octet-stream;\n"
             << "    types { text/html html; text/plain txt; }\n"
             << "    client_body_temp_path " << d << "/temp/body;\n    proxy_temp_path " << d
             << "/temp/proxy;\n"
             << "    fastcgi_temp_path " << d << "/temp/fastcgi;\n    uwsgi_temp_path " << d
             << "/temp/uwsgi;\n"
             << "    scgi_temp_path " << d << "/temp/scgi;\n"
             << "    log_format test '$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t"
                "$http_user_agent\\t$http_referer\\t$http_authorization\\t$http_cookie\\t$http_range\\t"
                "$server_protocol\t$connection\t$msec\t$request_time\t$connection_requests';\n"
             << "    access_log " << d << "/access.log test;\n"
             << "    " << config.httpDirectives << "\n"
             << "    server {\n"
             << "        listen " << address_ << ":" << port_ << (tls_ ? " ssl http2" : "") << ";\n";
        // Certificate lines are written only together with "ssl http2" on the listen line above.
        if (tls_)
            conf << "        ssl_certificate " << d << "/cert.pem;\n        ssl_certificate_key " << d
                 << "/key.pem;\n";
        conf << "        root " << root_.string() << ";\n";
        if (!config.limitRate.empty()) conf << "        limit_rate " << config.limitRate << ";\n";
        // `auth` goes before the caller's locations, so it covers the whole server block.
        conf << "        " << auth << config.locations << "\n    }\n}\n";
        writeFile(dir_ / "nginx.conf", conf.str());
        if (launch()) return;
        // Drops the child from the failed attempt before the next port is tried.
        process_.reset();  // the port was taken meanwhile, or the config is bad
    }
    // After five failed attempts, both logs go into the message to show why.
    throw std::runtime_error("nginx did not start: " + readFile(dir_ / "error.log") +
                             readFile(dir_ / "stderr.log"));
}

// Members are destroyed in reverse order: `process_` first, then `reserved_`, then `dir_` with its
// files.
Nginx::~Nginx() = default;

// Uses -p so relative paths resolve inside the directory, and sends stderr to stderr.log. The
// result comes from waitForPort on `port_` and `address_`.
bool Nginx::launch() {
    const std::string d = dir_.path().string();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/stderr.log");
    return waitForPort(port_, *process_, address_);
}

// A second nginx invocation with the same prefix and configuration finds the running one through
// nginx.pid. Its output is appended to stderr.log, and a non-zero exit throws.
void Nginx::reload() const {
    const std::string d = dir_.path().string();
    const std::string command =
        "/usr/sbin/nginx -p '" + d + "' -c '" + d + "/nginx.conf' -s reload >>'" + d + "/stderr.log' 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("nginx -s reload failed");
}

// `reserved_` is kept through the pause, so nothing else is handed the port before nginx comes
// back.
void Nginx::restart(std::chrono::milliseconds down) {
    process_.reset();
    std::this_thread::sleep_for(down);
    if (!launch()) throw std::runtime_error("nginx did not start again: " + readFile(dir_ / "error.log"));
}

std::string Nginx::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
}

void Nginx::addFile(const std::string& relativePath, const std::string& content) const {
    auto path = root_ / relativePath;
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, content);
}

// Rereads the whole log on each call. Lines with fewer than 10 fields are skipped, and the later
// fields are read only when present. The start time is msec minus request_time, so 100.500 and
// 0.250 give a start of 100.250.
std::vector<NginxRequest> Nginx::requests() const {
    std::vector<NginxRequest> result;
    std::ifstream in(dir_ / "access.log");
    std::string line;
    while (std::getline(in, line)) {
        auto f = splitTabs(line);
        if (f.size() < 10) continue;
        NginxRequest r;
        r.method = f[0];
        r.uri = f[1];
        r.status = std::stoi(f[2]);
        r.bytesSent = std::stoll(f[3]);
        r.userAgent = f[4];
        r.referer = f[5];
        r.authorization = f[6];
        r.cookie = f[7];
        r.range = f[8];
        r.protocol = f[9];
        if (f.size() > 10) r.connection = std::stoll(f[10]);
        if (f.size() > 12) {
            r.finished = std::stod(f[11]);
            r.started = r.finished - std::stod(f[12]);
        }
        if (f.size() > 13) r.connectionRequests = std::stoll(f[13]);
        result.push_back(std::move(r));
    }
    return result;
}

// Polls every 5 ms for up to 10 s. At the deadline it returns whatever is logged, possibly fewer
// than `count`, without failing.
std::vector<NginxRequest> Nginx::waitForRequests(std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto found = requests();
        if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quarn::test
