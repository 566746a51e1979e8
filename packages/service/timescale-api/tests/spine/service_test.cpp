// The service as a process against real PostgreSQL and Redis, reached with a real HTTP client.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <zlib.h>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/readings_database.hpp"
#include "vellmor/fixtures/redis_server.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;
using fixtures::http_call;
using fixtures::HttpCall;
using fixtures::HttpReply;

// Given to the service as API_KEY in env() and sent back in the x-api-key header, so both sides
// have to use this one constant.
constexpr const char* kMaster = "master-key-for-tests";

// Compresses in a single call. This works because the output buffer is made large enough
// beforehand, so there is no loop to drain a full one.
std::string gzip(std::string_view text) {
  z_stream z{};
  // 15 is the largest window size, and the added 16 asks zlib for a gzip header and trailer in
  // place of its own format, which "content-encoding: gzip" requires.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the upper limit for compressing this much input in one go, so Z_FINISH can
  // complete at the first call.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The buffer was sized for the worst case; what lies beyond the bytes written would be junk
  // after the gzip trailer.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The url field holds just the path at this point. Service::call puts the scheme, host and port in
// front, so the result is meant for that method and not for http_call directly.
HttpCall request(std::string method, std::string path, std::vector<std::string> headers = {},
                 std::optional<std::string> body = std::nullopt, bool http2 = false) {
  HttpCall c;
  c.method = std::move(method);
  c.url = std::move(path);
  c.headers = std::move(headers);
  c.body = std::move(body);
  c.http2_prior_knowledge = http2;
  return c;
}

// Runs one service process on its own port and sends requests to it. The object owns the process
// handle, and the constructor does not report a failed start; that shows when up() returns false.
class Service {
 public:
  // The default port is picked anew for each object, so two services in one test do not collide
  // unless a port is passed in on purpose.
  explicit Service(std::map<std::string, std::string> env, std::uint16_t port = fixtures::pick_free_port())
      : port_(port) {
    env["PORT"] = std::to_string(port_);
    auto p = fixtures::ServiceProcess::start({VELLMOR_TIMESCALE_API_BIN, {}, std::move(env)});
    if (p) process_ = std::move(*p);
  }
  // False both when the process could not be started and when its port has not opened within 30
  // seconds.
  bool up() { return process_ && process_->wait_for_port(port_, 30s); }
  // Takes the call by value because it rewrites the URL. A transport failure is recorded and an
  // empty reply returned, so the test goes on and its own checks fail, where reading the missing
  // value would throw.
  HttpReply call(HttpCall c) {
    c.url = "http://127.0.0.1:" + std::to_string(port_) + c.url;
    auto r = http_call(c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(HttpReply{});
  }
  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call(request("GET", path, std::move(headers)));
  }
  fixtures::ServiceProcess& process() { return *process_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<fixtures::ServiceProcess> process_;
};

// The database and the Redis server are shared by the whole suite, while each test starts its own
// service. Rows and cached entries left by one test are therefore visible to later ones, and a
// test that stops a shared server must bring it back.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = fixtures::PgServer::shared();
    ASSERT_TRUE(pg.has_value()) << pg.error().to_string();
    auto url = fixtures::create_readings_database(**pg, "readings");
    ASSERT_TRUE(url.has_value()) << url.error().to_string();
    database_url_ = *url;
    auto redis = fixtures::RedisServer::start();
    ASSERT_TRUE(redis.has_value());
    redis_ = std::move(*redis);
  }
  // Static members would otherwise last until the program exits; the reset ends the Redis server
  // together with the suite.
  static void TearDownTestSuite() { redis_.reset(); }
  // Returns a new map at each call, so a test can change or add settings without affecting the
  // others.
  std::map<std::string, std::string> env() {
    return {{"DATABASE_URL", database_url_},
            {"REDIS_URL", redis_->url()},
            {"API_KEY", kMaster},
            {"API_KEY_WEB", "web-key"},
            {"API_KEY_INGEST", "ingest-key"},
            {"DB_POOL_ACQUIRE", "2000"},
            {"DB_POOL_MIN", "0"}};
  }

  static inline std::unique_ptr<fixtures::RedisServer> redis_;
  static inline std::string database_url_;
};

// Checks the address in two ways: from the list of listening sockets, which must hold exactly this
// one address for the port, and from the log line the service writes.
TEST_F(ServiceTest, ListensOnTheBindAddress) {
  for (const std::string address : {"0.0.0.0", "127.0.0.1"}) {
    auto vars = env();
    vars["BIND_ADDRESS"] = address;
    Service service(vars);
    ASSERT_TRUE(service.up()) << service.process().err();
    EXPECT_THAT(fixtures::tcp_listen_addresses(service.port()), ::testing::ElementsAre(address));
    EXPECT_NE(service.process().out().find(fmt::format(R"("listen":"{}:{}")", address, service.port())),
              std::string::npos)
        << service.process().out();
  }
}

TEST_F(ServiceTest, HealthReadyAndCacheStats) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  auto health = service.get("/health");
  EXPECT_EQ(health.status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // body is the changing time.
  EXPECT_EQ(health.body.rfind("{\"status\":\"ok\",\"timestamp\":\"", 0), 0u) << health.body;
  EXPECT_EQ(health.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(health.headers["x-powered-by"], "Express");
  EXPECT_EQ(health.headers["etag"].rfind("W/\"", 0), 0u);
  EXPECT_EQ(health.headers["content-length"], std::to_string(health.body.size()));

  auto ready = service.get("/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready","database":"connected"})");

  // Unlike /health and /ready, which were just read without a key, the statistics need one.
  EXPECT_EQ(service.get("/cache-stats").status, 401);
  auto stats = service.get("/cache-stats", {std::string("x-api-key: ") + kMaster});
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find(R"("redis":{"connected":true,)"), std::string::npos) << stats.body;
  // Neither /health nor /ready looks anything up, so the local counters are still zero in this new
  // process.
  EXPECT_NE(stats.body.find(R"("local":{"keys":0,"hits":0,"misses":0,"hitRate":0})"), std::string::npos)
      << stats.body;
  EXPECT_NE(service.process().out().find("\"message\":\"Timescale API listening\""), std::string::npos);
}

// Follows two readings of one device from a compressed upload to the query for its latest row. The
// newer row must come back as it was stored: humidity is null although the older row has 40, so
// columns are not filled in from earlier readings.
TEST_F(ServiceTest, ReadingsPostedInBulkAreReadBackThroughTheCache) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  const std::string body =
      R"({"readings":[)"
      R"({"serial_number":777001,"time":"2020-01-01T00:00:00Z","source":"lora","air_temp":70,"humidity":40},)"
      R"({"serial_number":777001,"time":"2020-01-01T00:10:00.250Z","source":"lora","air_temp":71.5,"co2":null}]})";
  auto posted = service.call(request("POST", "/api/v1/data/bulk",
                                     {"x-api-key: ingest-key", "content-type: application/json",
                                      "content-encoding: gzip"},
                                     gzip(body)));
  EXPECT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(posted.body, R"({"success":true,"count":2})");
  // The ingest key may write but not read.
  EXPECT_EQ(service.get("/api/v1/data/latest?serialNumbers=777001", {"x-api-key: ingest-key"}).status, 403);

  // The readings date from 2020, so the default lookback of 7 days would find nothing. 100000 days
  // is about 273 years.
  const std::string latest = "/api/v1/data/latest?serialNumbers=777001&lookbackDays=100000";
  // The serial number was posted as a number and comes back as a string. Columns that were not
  // posted appear as null, just like co2, which was posted as null.
  const std::string expected =
      R"({"success":true,"data":[{"serial_number":"777001","time":"2020-01-01T00:10:00.250Z","source":"lora",)"
      R"("air_temp":71.5,"humidity":null,"vpd":null,"cal_vwc":null,"cal_ec":null,"raw_vwc":null,"raw_ec":null,)"
      R"("battery_level":null,"soil_vwc":null,"bulk_ec":null,"pore_ec":null,"soil_temp":null,"rssi":null,)"
      R"("snr":null,"co2":null}]})";
  for (int round = 0; round < 2; ++round) {  // the second answer comes from the cache
    auto read = service.get(latest, {"x-api-key: web-key"});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, expected);
  }
  auto stats = service.get("/cache-stats", {std::string("x-api-key: ") + kMaster});
  EXPECT_NE(stats.body.find(R"("redis":{"connected":true,)"), std::string::npos) << stats.body;

  // An unreadable reading is the caller's fault: 400, so that writers do not resend it.
  auto bad = service.call(request("POST", "/api/v1/data/bulk",
                                  {"x-api-key: ingest-key", "content-type: application/json"},
                                  R"({"readings":[{"serial_number":1,"source":"x"}]})"));
  // The code in the body is the general fallback, the same one other insert failures carry with
  // status 500, so the status is what tells a writer that resending is pointless.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"success":false,"error":"time cannot be null","errorCode":"BULK_INSERT_FAILED"})");
}

// Separates the refusals: no key gives 401, while an unknown key, or a known one used on a route
// outside its scope, gives 403.
TEST_F(ServiceTest, AccessChecksOverTheWire) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  const std::string master = std::string("x-api-key: ") + kMaster;

  // A HEAD reply has no body but still states the length that a GET would have.
  auto head = service.call(request("HEAD", "/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.headers["content-length"].empty());

  // Answered without a key. The methods stand both in the body and in the allow header.
  auto options = service.call(request("OPTIONS", "/api/v1/data"));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "POST,DELETE");
  EXPECT_EQ(options.headers["allow"], "POST,DELETE");

  EXPECT_EQ(service.get("/api/v1/data/latest").body, R"({"error":"Missing API key"})");
  EXPECT_EQ(service.get("/api/v1/data/latest", {"x-api-key: wrong"}).status, 403);
  auto scoped = service.get("/cache-stats", {"x-api-key: web-key"});
  EXPECT_EQ(scoped.status, 403);
  EXPECT_EQ(scoped.body, R"({"error":"API key not allowed for this route"})");

  // A method the path does not serve ends in the HTML page with 404, not in 405. The key is sent
  // so that the request gets past the access check.
  auto patch = service.call(request("PATCH", "/api/v1/data", {master}));
  EXPECT_EQ(patch.status, 404);
  EXPECT_NE(patch.body.find("<pre>Cannot PATCH /api/v1/data</pre>"), std::string::npos) << patch.body;
  // Paths fold case and one trailing slash.
  EXPECT_EQ(service.get("/Cache-Stats/", {master}).status, 200);
  // The same over HTTP/2 with prior knowledge.
  auto h2 = service.call(request("GET", "/ready", {}, std::nullopt, true));
  EXPECT_EQ(h2.status, 200);
}

// Tells accepted bodies from refused ones by status alone: 400 means that the body was read and
// the route found no forecast list in it, 500 that it was turned away before the route.
TEST_F(ServiceTest, BodyLayerOverTheWire) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  const std::string master = std::string("x-api-key: ") + kMaster;
  // The forecast route answers an accepted body without a forecast list with 400; a refused
  // body is the body layer's 500.
  auto post = [&](std::vector<std::string> headers, std::string body) {
    // The master key goes along with every call of this helper, so none of these statuses comes
    // from the key check.
    headers.push_back(master);
    return service.call(request("POST", "/api/v1/predictions", headers, body)).status;
  };
  // A repeated key is not an error for the parser.
  EXPECT_EQ(post({"content-type: application/json"}, R"({"a":1,"a":2})"), 400);
  // Valid JSON, but a bare number at the top level is refused.
  EXPECT_EQ(post({"content-type: application/json"}, "42"), 500);
  EXPECT_EQ(post({"content-type: application/json", "content-encoding: gzip"}, gzip(R"({"a":[1,2]})")), 400);
  EXPECT_EQ(post({"content-type: application/json", "content-encoding: br"}, "{}"), 500);
  EXPECT_EQ(post({"content-type: application/json; charset=latin1"}, "{}"), 500);
  // The length is passed because the text contains zero bytes, at the first of which the plain
  // constructor would stop. The six bytes are the little-endian byte order mark followed by "{"
  // and "}" at two bytes each.
  const std::string utf16le("\xFF\xFE{\0}\0", 6);
  EXPECT_EQ(post({"content-type: application/json; charset=utf-16"}, utf16le), 400);
  // 10485760 is 10 * 1024 * 1024. A body of exactly that size is accepted, even if it is nothing
  // but blanks, and one byte more is refused.
  EXPECT_EQ(post({"content-type: application/json"}, std::string(10485760, ' ')), 400);
  EXPECT_EQ(post({"content-type: application/json"}, std::string(10485761, ' ')), 500);
  // A gzip bomb past the decoded limit is refused.
  EXPECT_EQ(post({"content-type: application/json", "content-encoding: gzip"}, gzip(std::string(11000000, ' '))),
            500);
  // Without a key the body is never looked at.
  auto unkeyed = service.call(request("POST", "/api/v1/predictions", {"content-type: application/json"}, "not json"));
  // The body is not JSON, so an answer other than 401 would show that it was parsed before the key
  // was checked.
  EXPECT_EQ(unkeyed.status, 401);
}

TEST_F(ServiceTest, ReadyFollowsPostgresAndCacheStatsSurvivesRedis) {
  // It stops PostgreSQL: a server of its own.
  auto pg = fixtures::PgServer::start();
  ASSERT_TRUE(pg.has_value()) << pg.error().to_string();
  auto url = fixtures::create_readings_database(**pg, "readings");
  ASSERT_TRUE(url.has_value()) << url.error().to_string();
  auto settings = env();
  settings["DATABASE_URL"] = *url;
  Service service(settings);
  ASSERT_TRUE(service.up()) << service.process().err();
  ASSERT_EQ(service.get("/ready").status, 200);
  // The service keeps running while its database goes away and returns, so it has to recover
  // through the pool it already has.
  ASSERT_TRUE((*pg)->stop().has_value());
  auto down = service.get("/ready");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"status":"not ready","database":"disconnected"})");
  ASSERT_TRUE((*pg)->restart().has_value());
  EXPECT_EQ(service.get("/ready").status, 200);

  // This is the Redis server of the whole suite. The checks up to the restart use EXPECT, so a
  // failed one does not leave the later tests without Redis.
  ASSERT_TRUE(redis_->stop().has_value());
  auto stats = service.get("/cache-stats", {std::string("x-api-key: ") + kMaster});
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find(R"("keyCount":0,"memoryUsed":"0")"), std::string::npos) << stats.body;
  // The log comes from another process and may arrive after the reply, so the test waits for the
  // line and does not look just once.
  EXPECT_TRUE(service.process().wait_for_output("Redis stats request failed", 5s));
  ASSERT_TRUE(redis_->restart().has_value());
}

TEST_F(ServiceTest, StartsWithTheDatabaseAndRedisDown) {
  auto vars = env();
  // The URL is well formed but points at a free port where nothing listens. That must not stop the
  // start; a URL of the wrong kind does, as the test of start-up failures shows.
  vars["DATABASE_URL"] = "postgres://postgres:x@127.0.0.1:" + std::to_string(fixtures::pick_free_port()) + "/none";
  // Even a malformed Redis address is tolerated: the service logs it and uses its local cache.
  vars["REDIS_URL"] = "not a url";
  Service service(vars);
  ASSERT_TRUE(service.up()) << service.process().err();
  EXPECT_EQ(service.get("/health").status, 200);
  EXPECT_EQ(service.get("/ready").status, 503);
  EXPECT_NE(service.process().out().find("invalid Redis URL; using the local compatibility cache"), std::string::npos);
}

TEST_F(ServiceTest, SigtermDrainsAndExitsZero) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  service.process().signal(SIGTERM);
  // The wait is longer than the 10-second drain, so a service that used up the whole drain time
  // would still exit here. The last check tells the two apart: with nothing in flight, the
  // deadline must not be reached.
  EXPECT_EQ(service.process().wait_exit(15s), 0);
  const auto out = service.process().out();
  EXPECT_NE(out.find("shutdown signal received; draining for up to 10 seconds"), std::string::npos);
  EXPECT_EQ(out.find("shutdown drain deadline elapsed"), std::string::npos);
}

// Each row breaks one setting, and the process must end with status 1 and name the cause on its
// error output. The first message repeats the value untrimmed, hence the two blanks after the
// colon.
TEST_F(ServiceTest, StartUpFailuresExitOne) {
  struct Case {
    std::map<std::string, std::string> change;
    const char* message;
  };
  const Case cases[] = {
      {{{"TRUSTED_PROXY_HOPS", " x "}}, "Error: invalid TRUSTED_PROXY_HOPS:  x "},
      {{{"ENFORCE_IP_ALLOWLIST", "true"}}, "ALLOWED_IPS"},
      {{{"DATABASE_URL", "mysql://nope"}}, "Error: invalid DATABASE_URL"},
  };
  for (const auto& c : cases) {
    // A fresh map for each row, so a setting broken by one row is not still broken in the next.
    auto vars = env();
    for (const auto& [k, v] : c.change) vars[k] = v;
    Service service(vars);
    EXPECT_EQ(service.process().wait_exit(15s), 1);
    EXPECT_NE(service.process().err().find(c.message), std::string::npos) << service.process().err();
  }
  // A port already in use.
  Service first(env());
  // The first service must already hold the port before the second one starts, or it would be open
  // which of the two fails.
  ASSERT_TRUE(first.up());
  Service second(env(), first.port());
  EXPECT_EQ(second.process().wait_exit(15s), 1);
  EXPECT_NE(second.process().err().find("Error: "), std::string::npos);
  EXPECT_EQ(second.process().out().find("Timescale API listening"), std::string::npos);
}

// A client socket that speaks bytes, for the clients curl will not imitate.
class Raw {
 public:
  // A failed connect does not throw; it is kept in connected_ for the test to ask about.
  explicit Raw(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Raw() { ::close(fd_); }
  // The object owns the descriptor, and a copy would close the same number a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // False once the server stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error result. Without it, a
      // server that hangs up in the middle of an upload would end the test program with SIGPIPE.
      // The call may also take part of the bytes, which is why the loop goes on with the rest.
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes (closed() is then true) or `limit` passes.
  std::string read_for(std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Worked out again in each round against a fixed end, so a server that sends a few bytes at
      // a time cannot stretch the total wait beyond the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return out;
      char buffer[8192];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // An orderly close (0) and a reset (-1) both count as closed. What arrived earlier is still
      // returned.
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// The resident memory of a process in MiB.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel writes this line as "VmRSS:", blanks, a number and "kB". Six characters are the
    // label; stod skips the blanks and stops at the unit, and dividing by 1024 turns the figure
    // into MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// The HTTP/2 test client of the http layer's tests; what it printed.
std::string h2_probe(std::uint16_t port, std::vector<std::string> arguments) {
  // A missing variable is recorded as a failure, and the path then falls back to the current
  // directory, so the probe's own error output still reaches the caller.
  const char* source = std::getenv("VELLMOR_SOURCE_DIR");
  if (source == nullptr) ADD_FAILURE() << "VELLMOR_SOURCE_DIR is not set (ctest sets it)";
  arguments.insert(arguments.begin(), {std::string(source != nullptr ? source : ".") +
                                           "/packages/platform/http/tests/h2_probe.py",
                                       std::to_string(port)});
  auto probe = fixtures::ServiceProcess::start({"/usr/bin/python3", std::move(arguments), {}});
  if (!probe) return probe.error();
  const auto status = (*probe)->wait_exit(120s);
  // Output and errors are returned together, so that a test which prints this text on a mismatch
  // also shows why the probe failed.
  return (*probe)->out() + (*probe)->err() + (status == 0 ? "" : "probe failed\n");
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// 19 MiB. Sixteen such bodies make 304 MiB, the amount that memory would grow by if the service
// buffered them.
constexpr std::size_t kHostileBody = 19 * 1024 * 1024;

// The extra text goes right before the blank line that ends the head, so it must consist of
// complete header lines, each with its own line end. Callers also pass a key this way, and the
// request is then no longer without one.
std::string keyless_upload_head(std::size_t length, std::string_view extra = "") {
  return "POST /api/v1/data/bulk HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ServiceTest, KeylessUploadsAreRefusedOnTheHeadAndMemoryStaysFlat) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  // A first request before measuring, so that the starting figure comes from a service that has
  // already answered once.
  ASSERT_EQ(service.get("/health").status, 200);
  const double before = rss_mib(service.process().pid());

  // Sixteen connections, each pushing 19 MiB as fast as the server takes it.
  std::vector<std::string> replies(16);
  std::vector<std::thread> clients;
  const std::string chunk(64 * 1024, '[');
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The index is captured by value, because the loop changes it while the threads are running.
    clients.emplace_back([&, i] {
      Raw client(service.port());
      if (!client.send(keyless_upload_head(kHostileBody))) return;
      // The sending stops early once the server no longer takes bytes, which is the expected
      // course when the request is refused on its head.
      for (std::size_t sent = 0; sent < kHostileBody && client.send(chunk); sent += chunk.size()) {
      }
      replies[i] = client.read_for(5s);
    });
  }
  for (auto& client : clients) client.join();
  // Twenty keyless HTTP/2 streams on one connection, each sending 10 MiB as flow control allows.
  const std::string h2 = h2_probe(service.port(), {"flood", "20"});
  const double after = rss_mib(service.process().pid());

  for (const auto& reply : replies) {
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0U) << reply;
    EXPECT_NE(reply.find(R"({"error":"Missing API key"})"), std::string::npos) << reply;
  }
  // One status line for each of the twenty streams. The leading blank and the line end keep the
  // number from matching inside other output.
  EXPECT_EQ(count_of(h2, " 401\n"), 20U) << h2;
  std::fprintf(stderr, "service RSS %.1f MiB before, %.1f MiB after the hostile uploads\n", before, after);
  // Buffering them would take 300 MiB and more.
  EXPECT_LT(after - before, 60.0);
}

// The client announces a large body and sends one byte every 50 ms. The answer must come from the
// head alone: no invitation to go on, a 401, and a closed connection.
TEST_F(ServiceTest, TrickledKeylessBodyGetsNoContinueAndIsAnsweredAtOnce) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  Raw client(service.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(keyless_upload_head(kHostileBody, "Expect: 100-continue\r\n")));
  // Shared with the sending thread, hence atomic. It lets the test end the trickle as soon as the
  // reply has been read.
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop && client.send("["); ++i) std::this_thread::sleep_for(50ms);
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = client.read_for(8s);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  // Joined before the checks, since the thread uses the client, which is a local object of this
  // test.
  trickle.join();
  EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0U) << reply;
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_TRUE(client.closed());
  // A hundred bytes at 50 ms take at least 5 seconds, so an answer within 4 was given while the
  // client was still sending. It is also well below the 8-second read limit.
  EXPECT_LT(took, 4s);
}

// With a key the body is read, but not for ever: slow and idle clients are cut off.
TEST_F(ServiceTest, SlowBodiesIdleConnectionsAndCrowdsAreCutOff) {
  auto vars = env();
  // Far shorter than the 5 seconds for which the slow client below reads, so the close it sees
  // falls inside that window.
  vars["HTTP_BODY_TIMEOUT_MS"] = "800";
  // Long enough that the crowd below is not cut by it before it is counted.
  vars["HTTP_IDLE_TIMEOUT_MS"] = "2000";
  vars["HTTP_MAX_CONNECTIONS_PER_IP"] = "20";
  Service service(vars);
  ASSERT_TRUE(service.up()) << service.process().err();
  const std::string master = std::string("x-api-key: ") + kMaster + "\r\n";

  Raw slow(service.port());
  // One byte of the 1000 announced, and then silence. The key is valid, so the service does wait
  // for the body, and the body time-out has to end the wait.
  ASSERT_TRUE(slow.send(keyless_upload_head(1000, master) + "["));
  // The connection is closed without a reply, so an empty text is expected here, and closed()
  // tells it apart from a read that ran out of time.
  EXPECT_EQ(slow.read_for(5s), "");
  EXPECT_TRUE(slow.closed());

  // Sends nothing at all, not even a head, so the idle time-out of 2 seconds is what applies.
  Raw idle(service.port());
  EXPECT_EQ(idle.read_for(5s), "");
  EXPECT_TRUE(idle.closed());

  // Thirty connections against a cap of 20 leave 10 to be closed. The slow and the idle client
  // were cut off before and no longer take up places under the cap.
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 30; ++i) crowd.push_back(std::make_unique<Raw>(service.port()));
  // Well inside the idle time-out: only the connections over the cap are closed by now.
  std::this_thread::sleep_for(200ms);
  std::size_t closed_at_once = 0;
  for (auto& client : crowd) {
    // Called for its side effect: closed() changes only when a read sees the end of the
    // connection. Thirty reads of at most a millisecond or so keep the loop well within the idle
    // time.
    client->read_for(1ms);
    if (client->closed()) ++closed_at_once;
  }
  EXPECT_EQ(closed_at_once, 10U);
}

// Errors the HTTP layer answers itself come in the service's envelope.
TEST_F(ServiceTest, FramingErrorsAndOversizedBodiesGetTheEnvelope) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  const std::string master = std::string("x-api-key: ") + kMaster + "\r\n";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // The first row hides a second request behind an unknown transfer coding. The second sends just
  // a head: the declared 30000000 bytes are enough for the refusal. The third has a header too
  // large to accept.
  const Case cases[] = {
      {"POST /api/v1/data/bulk HTTP/1.1\r\nHost: x\r\n" + master +
           "Transfer-Encoding: xchunked\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", R"({"success":false,"error":"Bad Request"})"},
      {keyless_upload_head(30000000, master), "HTTP/1.1 413 Payload Too Large\r\n",
       R"({"success":false,"error":"Payload Too Large"})"},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n",
       R"({"success":false,"error":"Request Header Fields Too Large"})"},
  };
  for (const auto& c : cases) {
    Raw client(service.port());
    // The result is ignored on purpose, since the server may answer and close before it has taken
    // all the bytes.
    client.send(c.request);
    const std::string reply = client.read_for(5s);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0U) << reply;
    EXPECT_NE(reply.find("content-type: application/json"), std::string::npos) << reply;
    EXPECT_NE(reply.find("x-powered-by: Express"), std::string::npos) << reply;
    // Ends with the envelope: the smuggled request is never served.
    ASSERT_GE(reply.size(), c.body.size());
    // The size check above has to come first: for a shorter reply the subtraction would wrap
    // around and substr would throw.
    EXPECT_EQ(reply.substr(reply.size() - c.body.size()), c.body) << reply;
  }
}

// The head check answers before the layers run; its replies still get the outer layer's coding.
TEST_F(ServiceTest, RepliesGivenOnTheHeadAreCompressedLikeOthers) {
  Service service(env());
  ASSERT_TRUE(service.up()) << service.process().err();
  Raw client(service.port());
  // No key is sent, and the path does not exist. "Connection: close" makes the server hang up
  // after the reply, so the read ends there and does not use up its 5 seconds.
  client.send("OPTIONS /nothing/here HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  const std::string reply = client.read_for(5s);
  // The status line and headers stay readable; the page after them is compressed, so its text is
  // not compared.
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0U) << reply;
  EXPECT_NE(reply.find("content-encoding: gzip\r\n"), std::string::npos) << reply;
}

}  // namespace
}  // namespace vellmor::timescale_api
