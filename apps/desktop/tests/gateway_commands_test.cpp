// The gateway image and card commands through the dispatcher: the image from a loopback HTTPS
// release host under a test CA (Python's own server), the card on a loop device.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "card_fixture.hpp"
#include "desktop_test_support.hpp"
#include "vellmor/edge_install/gateway_settings.hpp"
#include "vellmor/fixtures/eventually.hpp"
#include "vellmor/fixtures/freed_blocks.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::desktop::testing {
namespace gateway_commands_test {

namespace fs = std::filesystem;
using edge_install::testing::card_bytes;
using edge_install::testing::card_command;

// Parsing loses the order in which the keys were sent. Tests that care about that order compare
// the raw payload text instead.
std::vector<nlohmann::json> payloads(const desktop_testing::RecordingShell& shell, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& event : shell.window_events(name)) out.push_back(nlohmann::json::parse(event.payload));
  return out;
}

// Reduces the progress events to their phases in order, repeats included, so that a test can count
// them or check the sequence.
std::vector<std::string> phases(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event["phase"]);
  return out;
}

// The release host: a CA of the test's own, a certificate for 127.0.0.1 signed by it, and the
// server serving a 3 MiB image.
class GatewayImage : public DesktopTest {
 protected:
  // Builds the release host from nothing for each test: certificates and image first, since the
  // server is given their paths, then the server, and last the settings that point the command at
  // it.
  void SetUp() override {
    host_ = tmp.path() / "host";
    fs::create_directories(host_);
    card_command(fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=release -keyout key.pem "
        "-out req.pem 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1' > ext.cnf && "
        "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out cert.pem 2>/dev/null && head -c 3145851 /dev/urandom > image",
        host_.string()));
    image_ = card_bytes(host_ / "image");
    auto started = fixtures::ServiceProcess::start(
        {"/usr/bin/python3",
         {VELLMOR_DESKTOP_TESTS "/gateway_image_server.py", host_.string(), (host_ / "cert.pem").string(),
          (host_ / "key.pem").string()},
         {}});
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // The server tells its port through a file, so the test waits for that file for up to 200
    // times 25 ms, which is 5 seconds.
    for (int i = 0; i < 200 && !fs::exists(host_ / "port"); ++i) std::this_thread::sleep_for(25ms);
    port_ = card_bytes(host_ / "port");
    // With no port there is no URL to build. The server's error output is added because it is the
    // likeliest place for the reason.
    ASSERT_FALSE(port_.empty()) << server_->err();

    shell.cache_dir = tmp.path() / "cache";
    auto& image = app.settings.gateway_image;
    image.url = url("/image");
    // sha256sum prints the digest followed by the file name; cut keeps the digest alone.
    image.sha256 = card_command(fmt::format("sha256sum '{}' | cut -d' ' -f1", (host_ / "image").string()));
    image.size = image_.size();
    // The certificate is signed by the test's own CA, which no system store knows, so the download
    // can succeed only with this file.
    image.ca_file = (host_ / "ca.pem").string();
    image.busy_poll = 50ms;
  }

  // Usable once SetUp has read the port.
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + port_ + std::string(path); }
  // SetUp does not create this folder. Tests that want something in it beforehand make it
  // themselves; otherwise that is left to the command.
  fs::path folder() const { return tmp.path() / "cache" / "gateway-os"; }
  fs::path cached() const { return folder() / app.settings.gateway_image.file_name; }
  // The server writes one line for each request, so the number of line ends is the number of
  // requests. A count that stays the same shows that the host was not asked.
  std::size_t requests() const {
    const std::string log = card_bytes(host_ / "requests.log");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Built with ordered_json because the command's answer is compared as text, so the keys must
  // come out in the order they are written here.
  std::string info() const {
    return nlohmann::ordered_json{{"version", "5.3.11"}, {"path", cached().string()}, {"sizeBytes", image_.size()}}.dump();
  }

  fs::path host_;
  std::string image_;
  std::string port_;
  // Belongs to the derived fixture, so it is destroyed before the base's temporary folder from
  // which it serves.
  std::unique_ptr<fixtures::ServiceProcess> server_;
};

TEST_F(GatewayImage, ADownloadIsVerifiedAndCachedAndThenOnlyChecked) {
  fs::create_directories(folder());
  // An image of an earlier version and an unfinished download are put in the way, to show that
  // neither is reused and neither survives a good download.
  std::ofstream(folder() / "vellmor-gateway-os-5.3.10-raspberrypi4.wic.gz") << "older";
  std::ofstream(cached().string() + ".part") << "left over";

  fixtures::LogCapture logs(log::LevelFilter::Info);
  EXPECT_EQ(call("ensure_gateway_image"), info());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two binary strings of 3 MiB each.
  EXPECT_TRUE(card_bytes(cached()) == image_);
  EXPECT_EQ(requests(), 1U);
  // Only the image is left of what the folder held.
  std::vector<fs::path> entries(fs::directory_iterator(folder()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{cached()});
  const auto events = payloads(shell, "gateway-image-progress");
  // The smallest possible run is checking, one downloading, verifying and done.
  ASSERT_GE(events.size(), 4U);
  // The payloads' keys in their order, as sent.
  const auto sent = shell.window_events("gateway-image-progress");
  EXPECT_EQ(sent.front().payload, fmt::format(R"({{"phase":"checking","bytesDownloaded":0,"bytesTotal":{}}})", image_.size()));
  // The last event but one. Position 0 is used twice in the format, since the whole image has
  // arrived by then and both numbers are equal.
  EXPECT_EQ(sent[sent.size() - 2].payload,
            fmt::format(R"({{"phase":"verifying","bytesDownloaded":{0},"bytesTotal":{0}}})", image_.size()));
  EXPECT_EQ(events.back()["phase"], "done");
  std::uint64_t last = 0;
  // Leaves out the first event and the last two, so only the downloading reports are walked. With
  // four events in all, just index 1 is looked at.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    EXPECT_EQ(events[i]["phase"], "downloading");
    const std::uint64_t now = events[i]["bytesDownloaded"];
    // Reports are limited to steps of at least one hundredth of the image, here 3145851 / 100 =
    // 31458 bytes, so a fast download does not flood the page with events.
    EXPECT_GE(now - last, image_.size() / 100) << i;
    last = now;
  }
  // Follows from the step size: with at least 1% between reports there can be no more than 100.
  // The three taken off are checking, verifying and done.
  EXPECT_LE(events.size() - 3, 100U);
  EXPECT_EQ(logs.events("gateway image downloaded").size(), 1U);

  // Cached: checked and done, nothing asked of the host, and nothing else in the folder touched.
  std::ofstream(folder() / "notes.txt") << "kept";
  // The shell goes on collecting events across calls, so this marks where those of the next call
  // begin.
  const std::size_t before = events.size();
  EXPECT_EQ(call("ensure_gateway_image"), info());
  EXPECT_EQ(requests(), 1U);
  const auto again = payloads(shell, "gateway-image-progress");
  // A valid cached image gives exactly two events, with no download and no verifying phase.
  ASSERT_EQ(again.size(), before + 2);
  EXPECT_EQ(again[before]["phase"], "checking");
  EXPECT_EQ(shell.window_events("gateway-image-progress")[before + 1].payload,
            fmt::format(R"({{"phase":"done","bytesDownloaded":{0},"bytesTotal":{0}}})", image_.size()));
  // The folder is tidied only after a download, so a call that finds the image valid leaves other
  // files alone.
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));

  // One changed byte in the cached copy: fetched again, and then the older entries go.
  {
    // Opened for reading and writing together, which keeps the content; opening for output alone
    // would empty the file.
    std::fstream file(cached(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1000);
    // Flipping one bit makes sure that the byte differs from what was there. The size stays the
    // same, so only the checksum can find the damage.
    file.put(static_cast<char>(image_[1000] ^ 0x20));
  }
  EXPECT_EQ(call("ensure_gateway_image"), info());
  EXPECT_EQ(requests(), 2U);
  EXPECT_TRUE(card_bytes(cached()) == image_);
  // This time there was a download, so the file that survived the cached call is removed.
  EXPECT_FALSE(fs::exists(folder() / "notes.txt"));
}

TEST_F(GatewayImage, AFailedDownloadLeavesNothingBehind) {
  // The common opening for failures of the transfer itself. What follows in the brackets depends
  // on the cause, so most cases stop at the opening.
  const std::string d = "Cannot download the gateway image. Check the internet connection, then try again. (";
  struct Case {
    std::string path;
    std::string answer;  // exact, or the beginning of sentence D
  };
  const Case cases[] = {
      {"/big", "The downloaded gateway image is larger than expected. Try again."},
      {"/short", "The downloaded gateway image is damaged. Try again."},
      {"/changed", "The downloaded gateway image is damaged. Try again."},
      {"/missing", d + "the server answered 404 Not Found)"},
      {"/redirect-http", d},
      {"/loop", d},
      {"/stall", d},
  };
  // Shortened so that the stalled transfer is given up well within the 10 seconds each case may
  // take.
  app.settings.gateway_image.low_speed_time = std::chrono::seconds(1);
  for (const auto& c : cases) {
    // A new capture for each case, so the count of one warning below belongs to this case alone.
    fixtures::LogCapture logs(log::LevelFilter::Info);
    app.settings.gateway_image.url = url(c.path);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = call("ensure_gateway_image");
    ASSERT_FALSE(answer) << c.path;
    // Cuts the answer to the length of the expected text, so a case may give the whole sentence or
    // only its beginning.
    EXPECT_EQ(answer.error().substr(0, c.answer.size()), c.answer) << c.path << ": " << answer.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.path;
    // The folder must exist, as is_empty throws for a missing path, and it must not hold even a
    // .part file.
    EXPECT_TRUE(fs::is_empty(folder())) << c.path;
    const auto warned = logs.events("gateway image download failed");
    ASSERT_EQ(warned.size(), 1U) << c.path;
    // The log carries the same sentence as the user's answer, together with the URL that was
    // tried.
    EXPECT_EQ(warned[0]["fields"]["error"], answer.error());
    EXPECT_EQ(warned[0]["fields"]["url"], url(c.path));
  }
  // A redirect that stays on https is followed.
  app.settings.gateway_image.url = url("/redirect");
  EXPECT_EQ(call("ensure_gateway_image"), info());
}

// A rename that fails keeps the verified download as .part, with nothing logged.
TEST_F(GatewayImage, ARenameThatFailsLeavesThePartFile) {
  // A folder with something in it stands at the image's final path, so a file cannot be renamed
  // onto it.
  fs::create_directories(cached() / "in-the-way");
  fixtures::LogCapture logs(log::LevelFilter::Info);
  const auto answer = call("ensure_gateway_image");
  ASSERT_FALSE(answer);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
  // leaves the system's own reason open.
  EXPECT_EQ(answer.error().rfind("Cannot save the gateway image: ", 0), 0U) << answer.error();
  EXPECT_TRUE(card_bytes(cached().string() + ".part") == image_);
  EXPECT_TRUE(logs.events("gateway image download failed").empty());
  // Verifying is the last phase, because done is sent only when the image is in its final place.
  EXPECT_EQ(phases(payloads(shell, "gateway-image-progress")).back(), "verifying");
}

// The second caller waits for the first, then finds the image valid and only checks it.
TEST_F(GatewayImage, TwoCallsAtOnceDownloadOnce) {
  app.settings.gateway_image.url = url("/slow");
  auto first = std::async(std::launch::async, [&] { return call("ensure_gateway_image"); });
  // Two events mean that the first call has finished checking and begun the transfer, so the
  // second call is sure to arrive while a download is running.
  ASSERT_TRUE(shell.wait_for_window_events("gateway-image-progress", 2, 10s));
  auto second = std::async(std::launch::async, [&] { return call("ensure_gateway_image"); });
  EXPECT_EQ(first.get(), info());
  EXPECT_EQ(second.get(), info());
  EXPECT_EQ(requests(), 1U);
  const auto all = phases(payloads(shell, "gateway-image-progress"));
  // Each call checks and finishes for itself, but only the one that downloaded verifies: two
  // checking, one verifying, two done.
  EXPECT_EQ(std::count(all.begin(), all.end(), "checking"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "verifying"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "done"), 2);
  EXPECT_EQ(all.back(), "done");
}

TEST_F(GatewayImage, WithoutACacheFolderNothingIsAsked) {
  // With no cache folder the command has nowhere to save, so it stops before it contacts the host.
  shell.cache_dir.reset();
  EXPECT_EQ(call("ensure_gateway_image").error(), "Cannot find the app cache folder: no cache folder in this test");
  EXPECT_EQ(requests(), 0U);
  // An ordinary file now takes the name of the cache folder, so the image folder cannot be made
  // beneath it.
  std::ofstream(tmp.path() / "cache") << "a file";
  shell.cache_dir = tmp.path() / "cache";
  EXPECT_EQ(call("ensure_gateway_image").error().rfind("Cannot make the image folder: ", 0), 0U);
}

class GatewayCommands : public DesktopTest {};

TEST_F(GatewayCommands, ThePickerAsksForOneImageFile) {
  // No answer function is set, so the chooser ends without any result. That is an error, unlike
  // the cancelled choice further down.
  EXPECT_EQ(call("pick_gateway_image").error(), "image file picker closed unexpectedly");
  ASSERT_EQ(shell.choosers().size(), 1U);
  const auto asked = shell.choosers()[0];
  EXPECT_EQ(asked.title, "Select the gateway image");
  ASSERT_EQ(asked.filters.size(), 2U);
  EXPECT_EQ(asked.filters[0].name, "Gateway image");
  EXPECT_EQ(asked.filters[0].extensions, (std::vector<std::string>{"img", "wic", "gz"}));
  EXPECT_EQ(asked.filters[1].name, "All files");
  EXPECT_EQ(asked.filters[1].extensions, std::vector<std::string>{"*"});

  // The outer optional is filled and the answer inside it is empty: the user closed the chooser
  // without a file, and the command gives null instead of an error.
  shell.answer_chooser = [](const FileChooserRequest&) { return std::optional<FileChooserAnswer>(FileChooserAnswer{}); };
  EXPECT_EQ(call("pick_gateway_image"), "null");
  shell.answer_chooser = [](const FileChooserRequest&) {
    // The quotes in the name show that the path is returned as a JSON string with escapes and not
    // pasted between quotes.
    return std::optional<FileChooserAnswer>(fs::path("/media/x/os \"5\".wic.gz"));
  };
  EXPECT_EQ(call("pick_gateway_image"), R"("/media/x/os \"5\".wic.gz")");
}

TEST_F(GatewayCommands, TheCacheFolderFollowsTheEnvironment) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv.
  const std::string saved_cache = cache != nullptr ? cache : "";
  const std::string saved_home = std::getenv("HOME");
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(app_cache_dir_of_environment().value(), fs::path("/x/cache/app.vellmor.desktop"));
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/grower", 1);
  // A relative XDG_CACHE_HOME is ignored, as the XDG base directory specification asks, so the
  // folder falls back to .cache under HOME.
  EXPECT_EQ(app_cache_dir_of_environment().value(), fs::path("/home/grower/.cache/app.vellmor.desktop"));
  ::setenv("HOME", "", 1);
  // XDG_CACHE_HOME is still relative and HOME is now empty, so nothing is left to build a path
  // from.
  EXPECT_FALSE(app_cache_dir_of_environment());
  ::setenv("HOME", saved_home.c_str(), 1);
  // A variable that was not set has to be removed again, because setting it to an empty text is
  // not the same as leaving it unset.
  if (cache != nullptr) {
    ::setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

TEST_F(GatewayCommands, CardArgumentsAndSettingsAreRefusedBeforeAnyDisk) {
  // Arguments that pass up to the image, whose path does not exist. Each case changes one of them,
  // so its answer shows which check spoke first.
  const nlohmann::json good = {{"device", "/dev/sdz"},
                               {"identity", "0000000000000000"},
                               {"imagePath", "/nonexistent/os.img"},
                               {"configJson", R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"}})"}};
  struct Case {
    nlohmann::json changes;
    std::string answer;
  };
  // Two limits apply to the pin: 256 does not fit a u8 and fails while the arguments are read,
  // whereas 28 fits but lies above GPIO 27. The pin and the JSON cases keep the missing image path
  // and still get their own answers, so both are checked before the image is opened.
  const Case cases[] = {
      {{{"identity", nullptr}}, "invalid args `identity` for command `flash_gateway_sd`: command flash_gateway_sd missing required key identity"},
      {{{"resetPin", 256}}, "invalid args `resetPin` for command `flash_gateway_sd`: invalid value: integer `256`, expected u8"},
      {{{"resetPin", 28}}, "The reset pin must be a GPIO from 0 to 27."},
      {{{"configJson", "{\"version\":1,\"version\":1}"}}, "The gateway settings are not valid JSON."},
      {{{"imagePath", "/x/os.iso"}}, "Select a .img, .img.gz, .wic or .wic.gz image."},
      {{{"imagePath", "/nonexistent/os.img"}}, "Cannot read the image: No such file or directory"},
      {{{"imagePath", (tmp.path() / "folder.img").string()}}, "The image is not a file."},
  };
  fs::create_directories(tmp.path() / "folder.img");
  for (const auto& c : cases) {
    nlohmann::json args = good;
    // A null in a merge patch removes the key, so the first case tests a missing identity and not
    // one that is null.
    args.merge_patch(c.changes);
    EXPECT_EQ(call("flash_gateway_sd", args).error(), c.answer) << c.changes.dump();
  }
  // All refusals come before the confirmation, so the user is never asked to erase a card for a
  // request that cannot run.
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_TRUE(shell.window_events("gateway-sd-progress").empty());
}

// The settings may carry the site's Wi-Fi key: no copy of ours goes back to the heap unwiped.
TEST_F(GatewayCommands, TheSettingsLeaveNoUnwipedCopyBehind) {
  if (!fixtures::FreedBlocks::available()) GTEST_SKIP() << "needs AddressSanitizer's allocator hooks";
  const std::string secret = "wifi-key-0123456789abcdef-secret";
  const std::string text = R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"edge"},"wifi":{"psk":")" +
                           secret + R"(","ssid":"site"}})";
  // Runs without and with a reset pin, since a pin has to be added to the settings and may make
  // further copies of the text.
  for (const auto pin : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
    fixtures::FreedBlocks freed({"{\"version\"", "{\"concentrator\"", secret});
    {
      // The inner block ends the life of the copy and of the prepared settings before the check,
      // so their memory counts as freed. The original text stays alive and is not among the freed
      // blocks.
      std::string copy = text;
      auto prepared = edge_install::prepare_gateway_settings(copy, pin);
      ASSERT_TRUE(prepared) << prepared.error();
      // Shows that the secret really went through the preparation; without it the check on the
      // freed blocks could pass for the wrong reason.
      EXPECT_NE(prepared->bytes.find(secret), std::string::npos);
    }
    EXPECT_FALSE(freed.any_holds(secret)) << pin.has_value() << ", blocks taken: " << freed.taken();
  }
  // Through the command, which refuses the image after taking the settings.
  fixtures::FreedBlocks freed({"{\"version\"", secret});
  // The wrong file ending stops the command early, so this covers the path on which the settings
  // are dropped after an error.
  const auto answer = call("flash_gateway_sd", {{"device", "/dev/sdz"}, {"identity", "0000000000000000"},
                                                {"imagePath", "/x/os.iso"}, {"configJson", text}, {"resetPin", 4}});
  EXPECT_EQ(answer.error(), "Select a .img, .img.gz, .wic or .wic.gz image.");
  EXPECT_FALSE(freed.any_holds(secret)) << "blocks taken: " << freed.taken();
}

class GatewayCard : public DesktopTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests may take it for
    // granted that the card exists.
    if (card_.path().empty()) GTEST_SKIP() << "loop devices need root";
    app.settings.gateway_sd_polls = 6;
    app.settings.gateway_sd_poll = 100ms;
  }
  // Finds the test's card among the disks the command lists. Its identity has to come from here,
  // because the write compares it with the card as it is then.
  nlohmann::json listed_card() {
    const auto listed = call("list_removable_disks");
    EXPECT_TRUE(listed) << listed.error();
    // A failed listing is read as an empty list, so it ends in the failure below and not in a
    // parse error.
    for (const auto& disk : nlohmann::json::parse(listed.value_or("[]"))) {
      if (disk["devicePath"] == card_.path()) return disk;
    }
    ADD_FAILURE() << "the card is not listed: " << listed.value_or("");
    return {};
  }
  edge_install::testing::LoopCard card_{tmp.path()};
};

// From the listing to the ejected card, as the page does it.
TEST_F(GatewayCard, AListedCardIsWrittenWithItsSettings) {
  const fs::path image = card_.image("os.wic.gz");
  // The size of the uncompressed image. The file handed to the command is compressed, but the
  // number of bytes written refers to the raw content.
  const auto raw_size = fs::file_size(tmp.path() / "image.raw");
  const auto disk = listed_card();
  EXPECT_EQ(disk["id"], "sdvtest");
  EXPECT_EQ(disk["model"], "Test Card Reader");
  EXPECT_EQ(disk["bus"], "usb");
  EXPECT_EQ(disk["sizeBytes"], 64 * 1024 * 1024);
  const nlohmann::json args = {
      {"device", card_.path()},
      {"identity", disk["identity"]},
      {"imagePath", image.string()},
      {"configJson", R"({ "version": 1, "gatewayEui": "0016c001ff1a2b3c", "target": {"kind": "edge"} })"},
      {"resetPin", 17}};

  // The user declines first: the command ends with an error, and no progress event means that not
  // even the unmounting was begun.
  shell.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); };
  EXPECT_EQ(call("flash_gateway_sd", args).error(), "operation cancelled in the native confirmation dialog");
  EXPECT_TRUE(shell.window_events("gateway-sd-progress").empty());

  // Without an answer function the shell accepts the dialog.
  shell.answer_dialog = nullptr;
  const auto written = call("flash_gateway_sd", args);
  ASSERT_TRUE(written) << written.error();
  // The raw size is rounded up to whole sectors of 512 bytes: 1000 bytes would give (1000 + 511) /
  // 512 = 2 sectors, so 1024.
  EXPECT_EQ(written.value(), fmt::format(R"({{"devicePath":"{}","bytesWritten":{},"gatewayEui":"0016c001ff1a2b3c","ejected":true}})",
                                         card_.path(), (raw_size + 511) / 512 * 512));
  // The last dialog, since the declined attempt has left one of its own.
  const auto asked = shell.dialogs().back();
  EXPECT_EQ(asked.title, "Erase SD Card");
  // The size is in decimal units with one digit: 64 MiB are 67108864 bytes, about 0.067 GB, which
  // is shown as 0.1.
  EXPECT_EQ(asked.text, "Erase Test Card Reader, 0.1 GB at " + card_.path() +
                            " and write Vellmor Gateway OS to it? Everything on this disk will be lost.");
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Erase and Write", "Cancel"}));
  auto seen = phases(payloads(shell, "gateway-sd-progress"));
  // Removes repeats that stand next to each other, so several writing reports count as one phase
  // while the order of the phases is still checked.
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"unmounting", "writing", "syncing", "mounting", "config", "ejecting", "done"}));

  // The card was written, so its fingerprint changed: the old identity is refused.
  EXPECT_EQ(call("flash_gateway_sd", args).error(),
            card_.path() + " changed after you confirmed it. Nothing was written. Refresh the list, then try again.");
}

// A second card write while one runs is refused after its own confirmation, and the first goes on.
TEST_F(GatewayCard, OneCardAtATime) {
  const fs::path image = card_.image("os.img");
  const auto disk = listed_card();
  const nlohmann::json args = {
      {"device", card_.path()}, {"identity", disk["identity"]}, {"imagePath", image.string()},
      {"configJson", R"({"version":1,"gatewayEui":"0016c001ff1a2b3c","target":{"kind":"cloud"}})"}};
  // The first write waits 3 s for the card's partitions.
  ::setenv("VELLMOR_TEST_SETTLE_SECONDS", "3", 1);
  // Runs on its own thread, because the call returns only when the card is finished and the second
  // one has to be made before that.
  auto first = std::async(std::launch::async, [&] { return call("flash_gateway_sd", args); });
  // Waits until the first write has reached mounting, where the settle time holds it for 3
  // seconds. The second call then arrives while the card is certainly in use.
  ASSERT_TRUE(fixtures::eventually([&] {
    const auto events = payloads(shell, "gateway-sd-progress");
    return !events.empty() && events.back()["phase"] == "mounting";
  }, 60s));
  EXPECT_EQ(call("flash_gateway_sd", args).error(), "An SD card is already being written.");
  // Both calls asked for confirmation, so the check for a running write comes after the dialog.
  EXPECT_EQ(shell.dialogs().size(), 2U);
  const auto written = first.get();
  ASSERT_TRUE(written) << written.error();
  // The first write still ends with an ejected card, so the refused call did not disturb it.
  EXPECT_EQ(nlohmann::json::parse(*written)["ejected"], true);
}

}  // namespace gateway_commands_test
}  // namespace vellmor::desktop::testing
