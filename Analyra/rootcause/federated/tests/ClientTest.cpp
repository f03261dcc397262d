// The cloud client against the HTTPS stand-in of the service, with its
// verification on: log-in, listing, posting with its re-sends, deleting,
// the status lines, the waits (on a manual clock) and what a call makes of
// refusals, faults and hostile replies. Nothing it prints or logs holds
// the API key, the password or a token.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "Support_Core/Base64.h"
#include "rootcause/federated/Client.h"
#include "rootcause/federated/TableCodec.h"
#include "support/CloudServer.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::federated;
namespace fileIO = Analyra::fileIO;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Server = TestSupport::CloudServer;
using Reply = Server::Reply;

// Distinctive texts, so that TearDown can search the whole output for them without chance matches.
constexpr const char* kPassword = "pw-s3cret-9";
// Holds a slash, a plus, a blank and an ampersand, which a query must escape but a header carries
// as they are.
constexpr const char* kApiKey = "api/key+1 &x";
constexpr const char* kApiKeyEscaped = "api%2Fkey%2B1%20%26x";

// A local packet as the device holds it, with ID and WaveCount as text. Stats gets one row per
// signature row, so the two tables agree in length.
Packet packet(const std::string& id, const fileIO::FloatTable& sig, int waves, const std::string& verified = "0") {
  fileIO::FloatTable stats(sig.size(), {0.5f, 0.1f});
  return {{"ID", id},         {"FriendlyName", "Type " + id}, {"TroubleshootingSteps", "local steps"},
          {"WaveCount", std::to_string(waves)}, {"CloudVerified", verified}, {"isignored", "0"},
          {"statsCoeff", "1.0"}, {"Signature", sig}, {"Stats", stats}};
}

// A cloud record whose PTID and steps are derived from its ID and name, so a test can foretell
// them: ID 10003 has the PTID "pt-10003".
std::string record(const std::string& cloudID, const fileIO::FloatTable& sig, const fileIO::FloatTable& stats,
                   int waves, const std::string& name) {
  return TestSupport::cloudRecord(cloudID, "pt-" + cloudID, encodeTable(sig).value(), encodeTable(stats).value(),
                                  std::to_string(waves), name, name + " steps");
}

// Joins the records with commas; with no records "Data" is an empty list, which is still a usable
// reply and not a null one.
std::string listBody(const std::vector<std::string>& records, const std::string& hash = "hash-1") {
  std::string data;
  for (const auto& r : records) data += (data.empty() ? "" : ",") + r;
  return R"({"HashID":")" + hash + R"(","Data":[)" + data + "]}";
}

Reply ok(std::string body) { return {200, std::move(body), {}, false}; }
Reply status(int code) { return {code, "", {}, false}; }

class CloudClient : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  void TearDown() override {
    // Status lines, console log lines and the client's own prints.
    const std::string captured = ::testing::internal::GetCapturedStdout();
    // The failures of the case were written into the capture too.
    if (HasFailure()) std::cout << captured;
    // The status lines go to the stream and the logs to standard output; joined, one search covers
    // both.
    const std::string printed = out.str() + captured;
    // The key is looked for raw, escaped and by its first part, so a line that masks just the tail
    // of it fails too.
    for (const std::string& secret : {std::string(kPassword), std::string(Server::kToken), std::string("tok-b-77"),
                                     std::string(kApiKey), std::string(kApiKeyEscaped), std::string("api/key")})
      EXPECT_EQ(printed.find(secret), std::string::npos) << "printed " << secret << ":\n" << printed;
  }

  ClientSettings settings(const Server& s) const {
    ClientSettings c;
    c.baseURL = s.baseURL();
    c.USERNAME = "device-user";
    c.PASSWORD = kPassword;
    c.APIkey = kApiKey;
    c.http.caFile = s.caFile().string();
    return c;
  }
  // The manual clock is passed twice, once to tell the time and once as the sleeper.
  Client client(ClientSettings c) { return Client(std::move(c), Support::CurlLibrary::process(), clock, clock, out); }
  Client client() { return client(settings(server)); }

  // Splits the stream at line feeds without keeping them, so lines().back() is the last status
  // line written.
  std::vector<std::string> lines() const {
    std::vector<std::string> out_lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) out_lines.push_back(l);
    return out_lines;
  }

  Server server;
  TestSupport::ManualClock clock;
  std::ostringstream out;
};

TEST_F(CloudClient, DisabledOrWithoutSettingsSendsNothing) {
  // Four settings, each with a single reason to be off, so that no reason can hide behind another
  // one.
  ClientSettings off = settings(server);
  off.DISABLED = true;
  ClientSettings noBase = settings(server), noUser = settings(server), noPassword = settings(server);
  noBase.baseURL.clear();
  noUser.USERNAME.clear();
  noPassword.PASSWORD.clear();
  for (const ClientSettings& s : {off, noBase, noUser, noPassword}) {
    Client c = client(s);
    EXPECT_TRUE(c.DISABLED());
    EXPECT_EQ(c.GetAccessToken(), "");
    EXPECT_FALSE(c.GetAllRC("1").ok);
    EXPECT_FALSE(c.PostRC({packet("3", {{1, 2}}, 4)}, "h", "1").ok);
    EXPECT_FALSE(c.DeleteRC({{"rootID", "pt"}}, "h"));
  }
  // Being off must leave no trace at all: no request, no status line and no wait.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(CloudClient, LogsInAndListsTheTypesOfAGroup) {
  server.script(Server::kListPath, {ok(listBody({record("10003", {{1, 2}}, {{0.5f, 0.1f}}, 25, "Leak"),
                                                  record("10012", {{3, 4}}, {{1, 1}}, 5, "Jam")}))});
  Client c = client();
  EXPECT_EQ(c.GetAccessToken(), Server::kToken);
  CloudListing list = c.GetAllRC("1");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.hashID, "hash-1");
  ASSERT_EQ(list.packets.size(), 2u);
  // Cloud ID 10003 less the 10000 of group 1 leaves 3, and it is a number now although the record
  // carried a text.
  EXPECT_EQ(list.packets[0]["ID"], 3);
  EXPECT_EQ(list.packets[0]["FriendlyName"], "Leak");
  EXPECT_EQ(list.packets[0]["Signature"], json::parse("[[1,2]]"));
  EXPECT_EQ(list.packets[1]["ID"], 12);
  EXPECT_EQ(list.packets[1]["CloudVerified"], "1");
  // The map keeps the full cloud IDs as text, unlike the packets above.
  EXPECT_EQ(list.ptid, (std::map<std::string, std::string>{{"10003", "pt-10003"}, {"10012", "pt-10012"}}));

  auto token = server.requests(Server::kTokenPath);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].header("Username"), "device-user");
  EXPECT_EQ(token[0].header("Password"), kPassword);
  // The log-in puts its credentials in headers and leaves the body empty.
  EXPECT_EQ(token[0].body, "");
  auto listed = server.requests(Server::kListPath);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].method, "GET");
  // In the URL the key must be escaped; its raw ampersand would otherwise start a new parameter.
  EXPECT_EQ(listed[0].query, std::string("id=") + kApiKeyEscaped + "&group=1");
  EXPECT_EQ(listed[0].header("accessToken"), Server::kToken);
  EXPECT_EQ(listed[0].header("accept"), "*/*");
  // After the log-in the token stands in for the password, which must not travel again.
  EXPECT_FALSE(listed[0].has("Password"));

  const std::string base = server.baseURL();
  // The clock starts at 1700000000000 and the log-in is followed by a 500 ms wait, so the listing
  // is stamped 500 later. The key shows as "***", unfilled details as one blank, and the listed
  // cloud IDs are joined by a hyphen.
  EXPECT_EQ(lines(), (std::vector<std::string>{"1700000000000," + base + "api/v2/user/token, ,200, ",
                                               "1700000000500," + base +
                                                   "api/v2/device/GetAllRootCause?id=***&group=1, ,200,10003-10012"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{500ms}));
}

TEST_F(CloudClient, PostsWireRecordsAndLeavesTheCallersPacketsAsTheyWere) {
  Client c = client();
  c.GetAccessToken();
  const fileIO::PacketList packets{packet("3", {{1, 2, 3}, {4, 5, 6}}, 25, "1"), packet("4", {{7, 8, 9}, {1, 1, 1}}, 2)};
  // A copy to compare with afterwards, since building the wire records erases and rewrites keys.
  const fileIO::PacketList before = packets;
  PostOutcome posted = c.PostRC(packets, "hash-7", "2");
  ASSERT_TRUE(posted.ok);
  // The outcome names the group's own IDs, not the cloud IDs 20003 and 20004 that went out.
  EXPECT_EQ(posted.sentIDs, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(packets, before);

  auto sent = server.requests(Server::kAddUpdatePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("accessToken"), Server::kToken);
  EXPECT_EQ(sent[0].header("guid"), "hash-7");
  // A header is no URL, so the key goes in unescaped here.
  EXPECT_EQ(sent[0].header("profileKey"), kApiKey);
  const json body = json::parse(sent[0].body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["ID"], 20003);
  EXPECT_EQ(body[1]["ID"], 20004);
  for (const auto& r : body) {
    EXPECT_EQ(r["GroupID"], "2");
    EXPECT_FALSE(r.contains("CloudVerified"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The nine keys are those of the packet less "CloudVerified" plus "GroupID". The JSON object
    // iterates in byte order, which puts capitals before small letters and so "isignored" after
    // "WaveCount".
    EXPECT_EQ(keys, (std::vector<std::string>{"FriendlyName", "GroupID", "ID", "Signature", "Stats",
                                              "TroubleshootingSteps", "WaveCount", "isignored", "statsCoeff"}));
  }
  EXPECT_EQ(decodeTable(body[0]["Signature"].get<std::string>()).value(), (fileIO::FloatTable{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(decodeTable(body[1]["Stats"].get<std::string>()).value(),
            (fileIO::FloatTable{{0.5f, 0.1f}, {0.5f, 0.1f}}));
  // The body's members are in byte order, as the shared writer puts them.
  EXPECT_LT(sent[0].body.find("\"FriendlyName\""), sent[0].body.find("\"GroupID\""));
  // Stamped 500 ms after the log-in, because of the wait that follows it. A first post reports
  // "200 OK" as its payload detail, whereas a re-send leaves a blank there.
  EXPECT_EQ(lines().back(), "1700000000500," + server.baseURL() + "api/v2/device/AddUpdateRootCause,20003-20004,200,200 OK");
}

TEST_F(CloudClient, ARejectedPostIsMergedAgainstAFreshListAndReSentFiveTimesAtMost) {
  // Five re-sends answered 400, each after a fresh list and 5 s apart.
  server.script(Server::kAddUpdatePath, std::vector<Reply>(6, status(400)));
  Client c = client();
  EXPECT_FALSE(c.PostRC({packet("3", {{1, 2, 3}}, 4)}, "hash-1", "2").ok);
  std::vector<std::string> order;
  for (const auto& r : server.requests()) order.push_back(r.path);
  std::vector<std::string> expected{Server::kAddUpdatePath};
  // One post and five pairs of listing and re-send make 11 requests. No log-in is among them, as
  // the test does not ask for one and nothing answers 401.
  for (int i = 0; i < 5; ++i) {
    expected.push_back(Server::kListPath);
    expected.push_back(Server::kAddUpdatePath);
  }
  EXPECT_EQ(order, expected);
  // The wait comes after a refused re-send, the fifth included, which is why there are as many
  // waits as re-sends.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(5, 5s));
  EXPECT_EQ(lines().back(), "Failed to Post");
}

TEST_F(CloudClient, AReSendSendsOnlyTheRejectedTypesMergedIntoTheirCloudMatch) {
  // Type 3 lies close to the cloud's type 7 and merges into it (under its ID
  // and names); type 4 matches nothing and goes as it is. The cloud's type 9
  // is not sent again, and nothing goes out renamed "Type <ID>".
  server.script(Server::kAddUpdatePath, {status(400), status(200)});
  server.script(Server::kListPath,
                {ok(listBody({record("20007", {{1, 2, 3.1f}}, {{1, 0.5f}}, 10, "Seven"),
                              record("20009", {{-40, -40, -40}}, {{0.5f, 0.1f}}, 30, "Nine")},
                             "hash-fresh"))});
  Client c = client();
  // Type 3 differs from the cloud's type 7 by 0.1 in one value, while type 4 is far from both
  // cloud types. That type 3 is marked verified does not keep it from being merged.
  const fileIO::PacketList rejected{packet("3", {{1, 2, 3}}, 4, "1"), packet("4", {{50, 60, 70}}, 2)};
  PostOutcome posted = c.PostRC(rejected, "hash-old", "2");
  ASSERT_TRUE(posted.ok);
  // The caller learns the IDs that were really sent: what went in as 3 comes back as 7.
  EXPECT_EQ(posted.sentIDs, (std::vector<int64_t>{7, 4}));

  auto posts = server.requests(Server::kAddUpdatePath);
  ASSERT_EQ(posts.size(), 2u);
  // The re-send must carry the hash of the list it was merged against, not the one the caller
  // passed in.
  EXPECT_EQ(posts[1].header("guid"), "hash-fresh");
  const json body = json::parse(posts[1].body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["ID"], 20007);
  EXPECT_EQ(body[0]["FriendlyName"], "Seven");
  EXPECT_EQ(body[0]["TroubleshootingSteps"], "Seven steps");
  // The wave counts add up, 10 from the cloud and 4 from the device, and the result is a number
  // although the local count was text.
  EXPECT_EQ(body[0]["WaveCount"], 14);
  auto merged = decodeTable(body[0]["Signature"].get<std::string>()).value();
  // The mean is weighted by wave count: 10 times 3.1 plus 4 times 3.0, divided by 14, is about
  // 3.07.
  EXPECT_FLOAT_EQ(merged[0][2], (10 * 3.1f + 4 * 3.0f) / 14);
  EXPECT_EQ(body[1]["ID"], 20004);
  EXPECT_EQ(body[1]["FriendlyName"], "Type 4");
  EXPECT_EQ(body[1]["TroubleshootingSteps"], "local steps");
  EXPECT_EQ(decodeTable(body[1]["Signature"].get<std::string>()).value(), (fileIO::FloatTable{{50, 60, 70}}));
  for (const auto& r : body) EXPECT_FALSE(r.contains("CloudVerified"));
  // The stamp has not moved: the first re-send follows the refusal at once, with no wait before
  // it.
  EXPECT_EQ(lines().back(), "1700000000000," + server.baseURL() + "api/v2/device/AddUpdateRootCause,20007-20004,200, ");
}

TEST_F(CloudClient, OnlyA2xxIsSuccess) {
  // A server error, a redirect status and a cut connection; unlike a 400, none of them leads to a
  // re-send.
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {{"500", status(500)}, {"503", status(503)}, {"302", status(302)}, {"a closed connection", {200, "[", {}, true}}};
  Client c = client();
  for (const auto& k : cases) {
    server.script(Server::kAddUpdatePath, {k.reply});
    const std::size_t before = server.requests().size();
    EXPECT_FALSE(c.PostRC({packet("3", {{1, 2}}, 4)}, "h", "2").ok) << k.name;
    // Exactly one request more per case: the post itself, with no listing and no second try.
    EXPECT_EQ(server.requests().size(), before + 1) << k.name << ": re-sent";
    server.script(Server::kDeletePath, {k.reply});
    EXPECT_FALSE(c.DeleteRC({{"rootID", "pt-1"}}, "h")) << k.name;
  }
  EXPECT_TRUE(c.DeleteRC({{"rootID", "pt-1,pt-2"}}, "h"));
  // The failed deletions are recorded as well, hence back() for the one that succeeded.
  auto deleted = server.requests(Server::kDeletePath);
  EXPECT_EQ(deleted.back().body, R"({"rootID":"pt-1,pt-2"})");
  EXPECT_EQ(deleted.back().header("guid"), "h");
  EXPECT_EQ(deleted.back().header("Content-Type"), "application/json");
  // A deletion passes an empty request detail instead of the blank, so two commas meet.
  EXPECT_EQ(lines().back(), "1700000000000," + server.baseURL() + "api/v2/device/DeleteRootCause,,200, ");
}

TEST_F(CloudClient, ARefusedTokenLogsInOnceMoreAndRetriesOnce) {
  // The two log-ins return different tokens, so the header of the retried post shows which one it
  // used.
  server.script(Server::kTokenPath, {ok(R"({"accessToken":"tok-a","MFA":false})"), ok(R"({"accessToken":"tok-b-77"})")});
  server.script(Server::kAddUpdatePath, {status(401), status(200)});
  Client c = client();
  EXPECT_EQ(c.GetAccessToken(), "tok-a");
  EXPECT_TRUE(c.PostRC({packet("3", {{1, 2}}, 4)}, "h", "2").ok);
  EXPECT_EQ(server.requests(Server::kTokenPath).size(), 2u);
  auto posts = server.requests(Server::kAddUpdatePath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("accessToken"), "tok-b-77");
  // Refused twice: one log-in more, no third try.
  server.script(Server::kListPath, {status(401), status(401), ok(listBody({}))});
  EXPECT_FALSE(c.GetAllRC("2").ok);
  EXPECT_EQ(server.requests(Server::kListPath).size(), 2u);
}

TEST_F(CloudClient, AFailedLogInLeavesTheTokenEmptyAndTheNextCallLogsIn) {
  // Four ways for a log-in to yield no token: an error status, a body that is not JSON, a missing
  // field, and a token with a line break in it, which would begin another header line when sent.
  server.script(Server::kTokenPath,
                {status(500), ok("not json"), ok(R"({"MFA":true})"), ok(R"({"accessToken":"a\r\nX-Evil: 1"})")});
  Client c = client();
  // An empty token is not remembered as a result: each call logs in again and uses up the next
  // reply.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.GetAccessToken(), "") << i;
  server.script(Server::kListPath, {status(401), ok(listBody({}))});
  EXPECT_TRUE(c.GetAllRC("2").ok);
  auto listed = server.requests(Server::kListPath);
  ASSERT_EQ(listed.size(), 2u);
  // The listing first goes out without a token; its 401 triggers the log-in whose token the second
  // request carries.
  EXPECT_EQ(listed[0].header("accessToken"), "");
  EXPECT_FALSE(listed[0].has("X-Evil"));
  EXPECT_EQ(listed[1].header("accessToken"), Server::kToken);
}

TEST_F(CloudClient, NullListsAreAskedAgainThirtyTimesAtMost) {
  server.script(Server::kListPath, {ok("null"), ok("null"), ok("null"), ok(listBody({record("10003", {{1}}, {{0, 0}}, 3, "A")}))});
  Client c = client();
  CloudListing list = c.GetAllRC("1");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.packets.size(), 1u);
  // Three null replies mean three waits of 2 s; the usable fourth reply is followed by none.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, 2s));

  // The first request and 30 repeats are all answered null, with a wait before each repeat.
  server.script(Server::kListPath, std::vector<Reply>(31, ok("null")));
  CloudListing none = c.GetAllRC("1");
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.packets.empty() && none.ptid.empty());
  EXPECT_EQ(server.requests(Server::kListPath).size(), 4u + 31u);
  EXPECT_EQ(clock.sleeps().size(), 3u + 30u);
  // The 3 waits of the first listing and the 30 of this one, at 2 s each, come to 66 s, hence the
  // stamp 66000 ms after the start.
  EXPECT_EQ(lines().back(), "1700000066000," + server.baseURL() + "api/v2/device/GetAllRootCause?id=***&group=1, ,200,");
}

TEST_F(CloudClient, AListingAndAPostWithItsReSendsEndWithinTheCallTimeOut) {
  // Null replies for ever: the listing asks while a wait leaves room to
  // ask again, 2 s apart on the injected clock.
  server.fallback(Server::kListPath, ok("null"));
  ClientSettings bounded = settings(server);
  bounded.http.callTimeout = 7s;
  Client c = client(bounded);
  auto started = clock.steady_now();
  EXPECT_FALSE(c.GetAllRC("1").ok);
  EXPECT_LE(clock.steady_now() - started, 7s);
  // Requests go out at 0, 2, 4 and 6 s; one more wait would end at 8 s, past the bound of 7 s.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, 2s));
  EXPECT_EQ(server.requests(Server::kListPath).size(), 4u);

  // A post answered 400 whose re-sends' listings stay null: the post, every
  // listing and every wait share one bound.
  server.fallback(Server::kAddUpdatePath, status(400));
  bounded.http.callTimeout = 30s;
  Client poster = client(bounded);
  // Taken anew, since the first client has already moved the shared clock on.
  started = clock.steady_now();
  EXPECT_FALSE(poster.PostRC({packet("3", {{1, 2}}, 4)}, "h", "1").ok);
  EXPECT_LE(clock.steady_now() - started, 30s);
  // The one post is the first attempt: a re-send needs a fresh list, and none arrives in time.
  EXPECT_EQ(server.requests(Server::kAddUpdatePath).size(), 1u);
  // Requests at 0, 2 and so on up to 28 s make 15; one at 30 s would reach the bound. The 4 are
  // from the first client. 15 is below the limit of 30 repeats, so it is the time that ended the
  // listing.
  EXPECT_EQ(server.requests(Server::kListPath).size(), 4u + 15u);
}

TEST_F(CloudClient, AStopEndsTheWaitBetweenReSends) {
  // Requests the stop at the very moment the client begins its re-send wait, so the test needs no
  // second thread and no timing. The wait is still passed on to the manual clock, which records
  // it.
  struct StopAtReSendWait final : Support::Sleeper {
    TestSupport::ManualClock& clock;
    std::stop_source& source;
    StopAtReSendWait(TestSupport::ManualClock& c, std::stop_source& s) : clock(c), source(s) {}
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
      // Other waits are passed on without a stop, so the length picks out the one under test.
      if (d == kReSendWait) source.request_stop();
      return clock.sleep_for(d, stop);
    }
  };
  std::stop_source stop;
  StopAtReSendWait sleeper(clock, stop);
  server.fallback(Server::kAddUpdatePath, status(400));
  // Built directly rather than through the fixture, because here the sleeper must differ from the
  // clock.
  Client c(settings(server), Support::CurlLibrary::process(), clock, sleeper, out);
  EXPECT_FALSE(c.PostRC({packet("3", {{1, 2}}, 4)}, "h", "1", stop.get_token()).ok);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{kReSendWait});
  // The first post and one re-send had gone out before the stop; the wait follows that re-send.
  EXPECT_EQ(server.requests(Server::kAddUpdatePath).size(), 2u);
  // A stop is no failure of the service, so the closing failure line is left out.
  EXPECT_EQ(out.str().find("Failed to Post"), std::string::npos);
}

TEST_F(CloudClient, ARequestEndsAtTheShorterOfItsOwnLimitAndTheCallTimeOut) {
  // One byte every 0.9 s: the 27-byte reply would take 24 s.
  Reply drip = ok(R"({"HashID":"h","Data":[]}   )");
  drip.drip = 900ms;
  const struct {
    std::chrono::seconds callTimeout;
    std::chrono::milliseconds own;
  } cases[] = {{2s, kReSendTimeLimit}, {120s, 2s}};
  // One of the two limits is 2 s in each case, first that of the call, then that of the request.
  // Real time is measured, since the transfer itself does not run on the manual clock; 10 s leaves
  // room for a slow machine and is still well short of the full reply.
  for (const auto& k : cases) {
    server.script(Server::kListPath, {drip});
    HttpSettings http = settings(server).http;
    http.callTimeout = k.callTimeout;
    HttpRequest request;
    request.url = server.baseURL() + "api/v2/device/GetAllRootCause";
    request.timeLimit = k.own;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(perform(Support::CurlLibrary::process(), http, request).ok()) << k.callTimeout.count();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << k.callTimeout.count();
  }
}

TEST_F(CloudClient, RepliesThatCannotBeUsedAreNoList) {
  // One unusable reply per case. The oversized body is a single byte beyond the bound, so the
  // bound itself is tested and not just a huge reply.
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"a redirect", {302, "", {{"Location", "/elsewhere"}}, false}},
      {"a body beyond the bound", ok(std::string(kMaxReplyBytes + 1, ' '))},
      {"a closed connection", {200, "{\"HashID\":", {}, true}},
      {"500", status(500)},
  };
  Client c = client();
  for (const auto& k : cases) {
    server.script(Server::kListPath, {k.reply});
    EXPECT_FALSE(c.GetAllRC("1").ok) << k.name;
  }
  // Both the redirect's target and a log-in would show up here as another path.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, Server::kListPath) << "a redirect was followed";
  // Group 0 has no cloud encoding: nothing is asked.
  const std::size_t before = server.requests().size();
  EXPECT_FALSE(c.GetAllRC("0").ok);
  // The count taken before covers the listing and the post, so neither may reach the service.
  EXPECT_FALSE(c.PostRC({packet("3", {{1, 2}}, 4)}, "h", "0").ok);
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(CloudClient, ACallHasAnOverallLimitAndAStopEndsIt) {
  // One byte every 0.9 s is never too slow for the low-speed limit, and
  // would hold the 27-byte reply for 24 s.
  const std::string body = R"({"HashID":"h","Data":[]}   )";
  ASSERT_EQ(body.size(), 27u);
  Reply drip = ok(body);
  drip.drip = 900ms;
  ClientSettings limited = settings(server);
  // Longer than the overall limit, so the low-speed rule cannot be what ends this call.
  limited.http.lowSpeedTime = 3s;
  limited.http.callTimeout = 2s;
  server.script(Server::kListPath, {drip});
  Client c = client(limited);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetAllRC("1").ok);
  // 12 s lies between the limit of 2 s and the 24 s that the whole reply would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s) << "the overall limit did not end the call";

  // At the default limit a stop request ends the call within about a second.
  server.script(Server::kListPath, {drip});
  Client patient = client();
  std::stop_source stop;
  CloudListing list;
  started = std::chrono::steady_clock::now();
  // The call blocks until it ends, so it needs its own thread for the stop to come from outside.
  std::thread caller([&] { list = patient.GetAllRC("1", stop.get_token()); });
  // Waits until the server has seen this request, the second after the limited client's, so that
  // the stop meets a transfer under way and not a call yet to begin.
  ASSERT_TRUE(TestSupport::wait_for([&] { return server.requests(Server::kListPath).size() == 2; }, 30s));
  // Timed from the stop request, so that the time spent connecting does not count.
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // The other thread writes the listing; it may be read here just because the join comes first.
  caller.join();
  EXPECT_FALSE(list.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "the stop request did not end the call";
  // A call asked after the stop is not sent.
  EXPECT_FALSE(patient.GetAllRC("1", stop.get_token()).ok);
  // Still the two from before: a token that is already stopped keeps the request from being sent.
  EXPECT_EQ(server.requests(Server::kListPath).size(), 2u);
}

// Stands outside the fixture because it needs a server with another certificate in each pass. The
// client gets that server's CA file, as in the working setup, so what differs is the certificate
// alone.
TEST(CloudClientTls, AServerThatCannotBeVerifiedIsNeverUsed) {
  for (auto cert : {Server::Certificate::UnknownAuthority, Server::Certificate::WrongHost}) {
    Server untrusted(cert);
    TestSupport::ManualClock clock;
    std::ostringstream out;
    ClientSettings s;
    s.baseURL = untrusted.baseURL();
    s.USERNAME = "device-user";
    s.PASSWORD = kPassword;
    s.APIkey = kApiKey;
    s.http.caFile = untrusted.caFile().string();
    Client c(s, Support::CurlLibrary::process(), clock, clock, out);
    EXPECT_EQ(c.GetAccessToken(), "");
    EXPECT_FALSE(c.GetAllRC("1").ok);
    EXPECT_FALSE(c.PostRC({packet("3", {{1, 2}}, 4)}, "h", "1").ok);
    // The connection fails before a request is sent, so neither the credentials in the log-in
    // headers nor the posted types reach the server.
    EXPECT_TRUE(untrusted.requests().empty()) << "a request went through";
    // A status line reports a reply, and here there was none.
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
