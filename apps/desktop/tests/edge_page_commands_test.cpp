// The page's Edge commands through the dispatcher: argument shapes, the websocket relay's frames on
// the page's channel (against Debian's node-ws over Node's https), the known servers and the
// utility commands.

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "edge_peers.hpp"
#include "vellmor/desktop/dispatcher.hpp"
#include "vellmor/edge_trust/pin_store.hpp"

namespace vellmor::desktop {
namespace edge_page_commands_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The answer as text, for the failure messages.
std::string shown(const CommandAnswer& answer) { return answer ? "value " + *answer : "error " + answer.error(); }

// Keeps the app's data in a temporary folder, so each test starts without known servers or pinned
// certificates. Commands that need no channel go through the inherited call; call_with is for
// those that send events back to the page.
class EdgePageCommands : public testing::DesktopTest {
 protected:
  // Dispatches with the page's channels and waits for the answer.
  CommandAnswer call_with(std::string command, json args,
                          std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels) {
    // The callback shares ownership of the promise, so an answer that comes after the 30-second
    // wait still finds it alive.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    CommandCall c{std::move(command), std::move(args), false, [answer](CommandAnswer a) { answer->set_value(std::move(a)); }};
    c.channels = std::move(channels);
    // A command nobody handles and one that does not answer in time give different errors, so a
    // failure shows which of the two happened.
    if (!dispatch_command(app, std::move(c))) return make_unexpected(std::string("not handled"));
    if (future.wait_for(30s) != std::future_status::ready) return make_unexpected(std::string("no answer"));
    return future.get();
  }

  edge_peers::TempDir temp_;
  // Built from temp_ and therefore declared after it, because members are initialised in order of
  // declaration.
  edge_peers::DataHome home_{temp_.path()};
};

TEST_F(EdgePageCommands, ArgumentsOfAnotherShapeAreRefusedBeforeTheCommandRuns) {
  const std::string fetch = "invalid args `request` for command `edge_fetch`: ";
  // Each case breaks one rule and expects the exact message. The edge_fetch cases move from a
  // missing request through a missing field to wrong types further in. The numeric ones lie just
  // outside their type: -1 for a u32, and 256 for a u8, which ends at 255.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"edge_fetch", json::object(), fetch + "command edge_fetch missing required key request"},
      {"edge_fetch", {{"request", {{"url", "https://10.0.0.1"}, {"method", "GET"}}}}, fetch + "missing field `headers`"},
      {"edge_fetch", {{"request", {{"url", "https://10.0.0.1"}, {"method", "GET"}, {"headers", json::object()}}}},
       fetch + "invalid type: map, expected a sequence"},
      {"edge_fetch", {{"request", {{"url", "https://10.0.0.1"}, {"method", "GET"}, {"headers", {{"a", "b", "c"}}}}}},
       fetch + "invalid type: sequence, expected a tuple of size 2"},
      {"edge_fetch", {{"request", {{"url", 1}, {"method", "GET"}, {"headers", json::array()}}}},
       fetch + "invalid type: integer `1`, expected a string"},
      {"edge_fetch",
       {{"request", {{"url", "https://10.0.0.1"}, {"method", "GET"}, {"headers", json::array()}, {"bodyBase64", 5}}}},
       fetch + "invalid type: integer `5`, expected a string"},
      {"edge_ws_open", {{"url", "wss://10.0.0.1"}},
       "invalid args `onEvent` for command `edge_ws_open`: expected a channel"},
      {"edge_ws_send", {{"id", -1}, {"text", "a"}},
       "invalid args `id` for command `edge_ws_send`: invalid value: integer `-1`, expected u32"},
      {"edge_ws_close", {{"id", 1}, {"code", "1000"}},
       "invalid args `code` for command `edge_ws_close`: invalid type: string \"1000\", expected i64"},
      {"edge_servers_write", {{"doc", {{"version", 1}}}},
       "invalid args `doc` for command `edge_servers_write`: missing field `servers`"},
      {"edge_servers_write", {{"doc", {{"version", 256}, {"servers", json::array()}}}},
       "invalid args `doc` for command `edge_servers_write`: invalid value for `version`, expected u8"},
      {"edge_forget_certificate", json::object(),
       "invalid args `origin` for command `edge_forget_certificate`: command edge_forget_certificate missing required "
       "key origin"},
  };
  for (const auto& [command, args, error] : cases) {
    // A command that succeeded would read "value ..." and so could not match. No channels are
    // passed here, which is why edge_ws_open complains about onEvent.
    EXPECT_EQ(shown(call(command, args)), "error " + error) << args.dump();
  }
}

TEST_F(EdgePageCommands, ASocketsFramesReachThePagesChannelUntilThePageIsGone) {
  const auto port = fixtures::pick_free_port();
  auto peer = edge_peers::start_ws_peer(temp_.path(), port, "edge");
  ASSERT_TRUE(peer);
  // The certificate's fingerprint is pinned before the socket is opened. It is stored under the
  // https origin, although the socket's address is wss with the same host and port.
  ASSERT_TRUE(edge_trust::save_edge_pin(edge_trust::edge_pin_store_path().value(),
                                        fmt::format("https://127.0.0.1:{}", port), edge_peers::fingerprint_of("edge")));

  auto page = std::make_shared<desktop_testing::RecordingChannel>();
  // The channel is passed twice under one name: the JSON holds the page's marker for it, and the
  // map holds the object that receives the frames.
  const auto id = call_with("edge_ws_open", {{"url", fmt::format("wss://127.0.0.1:{}/echo", port)}, {"onEvent", {{"__vellmorChannel", 1}}}},
                            {{"onEvent", page}});
  ASSERT_TRUE(id) << id.error();
  // The id comes back as text and is turned into a number, since the command accepts only an
  // integer there.
  EXPECT_EQ(call("edge_ws_send", {{"id", std::stoul(*id)}, {"text", "hi"}}), CommandAnswer(std::string("null")));
  // The echo arrives some time after the send has been answered, so the test waits for both
  // messages, the open notice and the text.
  ASSERT_TRUE(page->wait_for(2, 10s));
  EXPECT_EQ(page->messages(), (std::vector<std::string>{R"({"protocol":"","type":"open"})", R"({"data":"hi","type":"text"})"}));

  // A reload: the next frame finds no page, and the Edge is told the socket is going away.
  page->leave_page();
  // Sending still succeeds, because the socket is open. It is the echo coming back that finds the
  // page gone and leads to the close.
  EXPECT_EQ(call("edge_ws_send", {{"id", std::stoul(*id)}, {"text", "unseen"}}), CommandAnswer(std::string("null")));
  // 1001 is the WebSocket status for an endpoint that is going away.
  ASSERT_TRUE(peer->wait_for_output("CLOSE 1001", 10s)) << peer->out();
  // Closing a socket that has already ended is no error, so a page may do it without checking
  // first.
  EXPECT_EQ(call("edge_ws_close", {{"id", std::stoul(*id)}}), CommandAnswer(std::string("null")));
}

// One store is followed through its whole life, so the order counts: nothing saved, a list
// written, a pin added, and the pin forgotten again.
TEST_F(EdgePageCommands, TheKnownServersAndTheUtilityCommandsAnswerJson) {
  EXPECT_EQ(call("edge_servers_read"), CommandAnswer(std::string("null")));
  // The input differs from what is read back in three ways: the name has spaces around it,
  // activeId is absent, and the fingerprint is a made-up "x".
  const json doc = {{"version", 1},
                    {"servers", {{{"id", "a"}, {"name", " Barn "}, {"origin", "https://10.0.0.5:8443"}, {"fingerprint", "x"}}}}};
  EXPECT_EQ(shown(call("edge_servers_write", {{"doc", doc}})), "value null");
  ASSERT_TRUE(edge_trust::save_edge_pin(edge_trust::edge_pin_store_path().value(), "https://10.0.0.5:8443",
                                        std::string(64, 'c')));
  // The name is trimmed, the absent activeId reads as null, and the fingerprint is the pinned one,
  // not the "x" that the page supplied.
  EXPECT_EQ(shown(call("edge_servers_read")),
            R"(value {"version":1,"activeId":null,"servers":[{"id":"a","name":"Barn","origin":)"
            R"("https://10.0.0.5:8443","fingerprint":")" + std::string(64, 'c') + R"("}]})");
  EXPECT_EQ(call("edge_pinned_origins"), CommandAnswer(std::string(R"(["https://10.0.0.5:8443"])")));
  // The trailing slash alone makes the address invalid. It is not stripped silently, and the pin
  // stays until the exact origin is given in the next call.
  EXPECT_EQ(call("edge_forget_certificate", {{"origin", "https://10.0.0.5:8443/"}}),
            CommandAnswer(make_unexpected(std::string("Edge address must be an origin such as https://vellmor-edge.local:8443"))));
  EXPECT_EQ(call("edge_forget_certificate", {{"origin", "https://10.0.0.5:8443"}}), CommandAnswer(std::string("null")));
  EXPECT_EQ(call("edge_pinned_origins"), CommandAnswer(std::string("[]")));
  EXPECT_EQ(call("discover_edge_servers"), CommandAnswer(std::string("[]")));
  const auto lan = call("lan_ipv4_addresses");
  ASSERT_TRUE(lan);
  // The addresses depend on the machine, so only the shape of the answer is checked; an empty list
  // passes as well.
  EXPECT_TRUE(json::parse(*lan).is_array()) << *lan;
}

}  // namespace edge_page_commands_test
}  // namespace vellmor::desktop
