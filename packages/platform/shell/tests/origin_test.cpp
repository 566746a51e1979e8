/*
 * Checks the rules that decide by text alone which pages are the application's own, where a
 * navigation may lead, what may be handed to an outside program, and which event names are
 * accepted. Each test runs a table of inputs through functions that keep no state.
 */
#include <gtest/gtest.h>

#include "vellmor/shell/app.hpp"
#include "vellmor/shell/origin.hpp"

namespace origin_test {

using vellmor::shell::Navigation;

TEST(Origin, OnlyTheAssetOriginsPagesPass) {
  for (const char* uri : {"vellmor://localhost/", "vellmor://localhost/index.html", "vellmor://localhost/a/b?c=d#e"}) {
    EXPECT_TRUE(vellmor::shell::is_asset_uri(uri)) << uri;
  }
  // The scheme and host must match exactly and be followed by "/": a port, a user name, a longer
  // host or upper case makes it another origin.
  for (const char* uri :
       {"", "vellmor://localhost", "vellmor://localhost.evil.example/", "vellmor://localhost:8080/",
        "vellmor://localhost@evil.example/", "vellmor://user@localhost/", "vellmor://evil.example/localhost/",
        "VELLMOR://localhost/", "vellmor://LOCALHOST/", "vellmor:/localhost/", "vellmor:localhost/",
        "http://localhost/", "https://localhost/index.html", "xvellmor://localhost/", "about:blank",
        "data:text/html,vellmor://localhost/"}) {
    EXPECT_FALSE(vellmor::shell::is_asset_uri(uri)) << uri;
  }
}

TEST(Origin, Schemes) {
  struct Case {
    const char* uri;
    const char* scheme;
  };
  // A scheme starts with a lower-case letter and ends at the first colon; anything else, such as
  // "1http:x" or "/path:x", gives an empty one.
  for (auto [uri, scheme] : {Case{"https://x/", "https"}, Case{"mailto:a@b", "mailto"}, Case{"about:blank", "about"},
                             Case{"web+app:x", "web+app"}, Case{"no-colon", ""}, Case{":x", ""}, Case{"1http:x", ""},
                             Case{"HTTPS://x/", ""}, Case{"/path:x", ""}}) {
    EXPECT_EQ(vellmor::shell::uri_scheme(uri), scheme) << uri;
  }
}

TEST(Origin, DefaultNavigationAndTheOpenersSchemes) {
  struct Case {
    const char* uri;
    Navigation navigation;
    bool openable;
  };
  for (auto [uri, navigation, openable] : {
           Case{"vellmor://localhost/index.html", Navigation::Allow, false},
           Case{"about:blank", Navigation::Allow, false},
           Case{"data:text/html,x", Navigation::Allow, false},
           Case{"blob:vellmor://localhost/1234", Navigation::Allow, false},
           Case{"vellmor://other/index.html", Navigation::Refuse, false},
           Case{"https://example.com/", Navigation::Refuse, true},
           Case{"http://example.com/", Navigation::Refuse, true},
           Case{"mailto:someone@example.com", Navigation::Refuse, true},
           Case{"tel:+123", Navigation::Refuse, true},
           Case{"file:///etc/passwd", Navigation::Refuse, false},
           Case{"ftp://example.com/", Navigation::Refuse, false},
           Case{"javascript:alert(1)", Navigation::Refuse, false},
       }) {
    EXPECT_EQ(vellmor::shell::default_navigation(uri), navigation) << uri;
    EXPECT_EQ(vellmor::shell::openable_externally(uri), openable) << uri;
  }
}

TEST(Origin, EventNames) {
  for (const char* name : {"ble-status-changed", "sync:done", "a/b_c", "X1"}) {
    EXPECT_TRUE(vellmor::shell::valid_event_name(name)) << name;
  }
  // Letters, digits, "-", "_", ":" and "/" pass above; an empty name, a dot, a space, quotes and
  // non-ASCII letters do not.
  for (const char* name : {"", "with space", "quote'", "dot.name", "semi;colon", "é"}) {
    EXPECT_FALSE(vellmor::shell::valid_event_name(name)) << name;
  }
}

}  // namespace origin_test
