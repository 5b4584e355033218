// A host's walk through a source: load the plug-in, script a playlist on the in-memory
// transport, validate, browse the root and every folder, and ask for every channel's stream.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "host_support.h"
#include "oviptv.h"
#include "ovrch.h"

namespace {

using namespace test_support;

struct Api {
  void *so = nullptr;
  int (*use_fake)(void);
  void (*fake_reset)(void);
  int (*fake_set)(const char *, int, const char *);
  int (*fake_calls)(const char *);
  void (*cache_clear)(void);
  int (*validate)(const char *, char *, int);
  int (*list)(const char *, const char *, char *, int);
  int (*stream_url)(const char *, const char *, char *, int);
  const char *(*last_error)(void);
  const char *(*result_json)(void);
  const ovrch_handler *(*get)(void);
};

const char kPlaylistUrl[] = "http://playlists.example/tv.m3u";

const char kPlaylist[] =
    "#EXTM3U x-tvg-url=\"http://epg.example/guide.xml.gz\"\r\n"
    "#EXTINF:-1 tvg-id=\"France24.fr\" tvg-name=\"France 24\" tvg-logo=\"https://logo.example/f24.png\" "
    "group-title=\"News\",France 24 (1080p)\r\n"
    "https://live.example/f24/master.m3u8\r\n"
    "#EXTINF:-1 tvg-id=\"AlJazeera.qa\" tvg-logo=\"https://logo.example/aje.png\" group-title=\"News\","
    "Al Jazeera English\r\n"
    "#EXTVLCOPT:http-user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64)\r\n"
    "#EXTVLCOPT:http-referrer=https://www.example.com/live\r\n"
    "https://live.example/aje/index.m3u8\r\n"
    "#EXTINF:-1 tvg-id=\"RedBull.at\" group-title=\"Sports\" http-user-agent=\"RBTV/2.0\",Red Bull TV\r\n"
    "https://live.example/rbtv/master.m3u8\r\n"
    "#EXTINF:-1 tvg-id=\"Vevo.us\" group-title=\"Music/Pop\",Vevo Pop\r\n"
    "https://live.example/vevo/pop.m3u8\r\n"
    "#EXTINF:-1,Local Camera\r\n"
    "rtsp://192.168.1.10:554/stream1\r\n"
    "#EXTINF:-1 tvg-id=\"Broken\",Relative Entry\r\n"
    "relative/stream.m3u8\r\n"
    "#EXTINF:-1 tvg-id=\"RedBull.at\" group-title=\"Sports\",Red Bull TV again\r\n"
    "https://live.example/rbtv/master.m3u8\r\n"
    "#EXTINF:-1 tvg-id=\"France24.fr\" group-title=\"Sports\",France 24 (1080p)\r\n"
    "https://live.example/f24/master.m3u8\r\n";

struct Chan {
  const char *name, *url, *group, *tvg_id, *tvg_name, *logo;
  const char *stream;  // expected stream URL answer
};

std::string channel_json(const Chan &c) {
  std::string id = chan_id(c.url, c.tvg_id);
  return std::string("{\"id\":\"") + id + "\",\"name\":\"" + c.name + "\",\"path\":\"/" + c.group +
         "/" + id + "\",\"folder\":false,\"is_folder\":false,\"size\":-1,\"group\":\"" + c.group +
         "\",\"tvg_id\":\"" + c.tvg_id + "\",\"tvg_name\":\"" + c.tvg_name + "\",\"tvg_logo\":\"" +
         c.logo + "\",\"stream_url\":\"" + c.url + "\"}";
}

const Chan kF24{"France 24 (1080p)", "https://live.example/f24/master.m3u8", "News", "France24.fr",
                "France 24", "https://logo.example/f24.png",
                "{\"url\":\"https://live.example/f24/master.m3u8\",\"headers\":{}}"};
const Chan kAje{"Al Jazeera English", "https://live.example/aje/index.m3u8", "News", "AlJazeera.qa",
                "", "https://logo.example/aje.png",
                "{\"url\":\"https://live.example/aje/index.m3u8\",\"headers\":{\"User-Agent\":"
                "\"Mozilla/5.0 (Windows NT 10.0; Win64; x64)\",\"Referer\":"
                "\"https://www.example.com/live\"}}"};
const Chan kRbtv{"Red Bull TV", "https://live.example/rbtv/master.m3u8", "Sports", "RedBull.at", "",
                 "",
                 "{\"url\":\"https://live.example/rbtv/master.m3u8\",\"headers\":{\"User-Agent\":"
                 "\"RBTV/2.0\"}}"};
// The same channel listed again in another group answers like its first listing.
const Chan kF24Sports{"France 24 (1080p)", "https://live.example/f24/master.m3u8", "Sports",
                      "France24.fr", "", "",
                      "{\"url\":\"https://live.example/f24/master.m3u8\",\"headers\":{}}"};
const Chan kVevo{"Vevo Pop", "https://live.example/vevo/pop.m3u8", "Music/Pop", "Vevo.us", "", "",
                 "{\"url\":\"https://live.example/vevo/pop.m3u8\",\"headers\":{}}"};
const Chan kCam{"Local Camera", "rtsp://192.168.1.10:554/stream1", "Other", "", "", "",
                "{\"url\":\"rtsp://192.168.1.10:554/stream1\",\"headers\":{}}"};

struct FolderCase {
  const char *id, *name;
  std::vector<Chan> chans;
};

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.so = dlopen(OVIPTV_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, api_.so) << dlerror();
    bind(api_.so, "oviptv_use_fake", api_.use_fake);
    bind(api_.so, "oviptv_fake_reset", api_.fake_reset);
    bind(api_.so, "oviptv_fake_set", api_.fake_set);
    bind(api_.so, "oviptv_fake_calls", api_.fake_calls);
    bind(api_.so, "oviptv_cache_clear", api_.cache_clear);
    bind(api_.so, "oviptv_validate", api_.validate);
    bind(api_.so, "oviptv_list", api_.list);
    bind(api_.so, "oviptv_stream_url", api_.stream_url);
    bind(api_.so, "oviptv_last_error", api_.last_error);
    bind(api_.so, "oviptv_result_json", api_.result_json);
    bind(api_.so, "ovrch_get", api_.get);
    ASSERT_EQ(OVRCH_OK, api_.use_fake());
    api_.fake_reset();
    api_.cache_clear();
    ASSERT_EQ(OVRCH_OK, api_.fake_set(kPlaylistUrl, 200, kPlaylist));
  }
  // No dlclose: the plug-in keeps its cache and texts for the life of the process, as a host
  // that loaded it once would.
  Api api_;
};

TEST_F(HostEndToEnd, ValidateBrowseAndPlayEveryChannel) {
  std::vector<char> buf(1 << 16);
  const int cap = (int)buf.size();
  const std::string settings = "{\"URL\":\"http://playlists.example/tv.m3u\",\"Name\":\"My TV\"}";

  // Validate: settings come back with the runtime type and a new identifier.
  ASSERT_EQ(OVRCH_OK, api_.validate(settings.c_str(), buf.data(), cap)) << api_.last_error();
  const std::string validated(buf.data());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      validated, m,
      std::regex("\\{\"URL\":\"http://playlists\\.example/tv\\.m3u\",\"Name\":\"My TV\","
                 "\"RuntimeType\":\"IPTV\",\"ID\":\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                 "[89ab][0-9a-f]{3}-[0-9a-f]{12})\"\\}")))
      << validated;
  EXPECT_STREQ("", api_.last_error());
  // The host stores the completed settings; validating them again keeps the identifier and
  // moves "RuntimeType" behind it.
  ASSERT_EQ(OVRCH_OK, api_.validate(validated.c_str(), buf.data(), cap)) << api_.last_error();
  EXPECT_EQ("{\"URL\":\"http://playlists.example/tv.m3u\",\"Name\":\"My TV\",\"ID\":\"" +
                m[1].str() + "\",\"RuntimeType\":\"IPTV\"}",
            std::string(buf.data()));

  // The root: one folder per group in order of first appearance; ungrouped ones in "Other".
  ASSERT_EQ(OVRCH_OK, api_.list(validated.c_str(), NULL, buf.data(), cap)) << api_.last_error();
  EXPECT_EQ(
      "[{\"id\":\"/News\",\"name\":\"News\",\"path\":\"/News\",\"folder\":true,\"is_folder\":true,"
      "\"size\":-1,\"count\":2},"
      "{\"id\":\"/Sports\",\"name\":\"Sports\",\"path\":\"/Sports\",\"folder\":true,"
      "\"is_folder\":true,\"size\":-1,\"count\":2},"
      "{\"id\":\"/Music/Pop\",\"name\":\"Music\xe2\x88\x95Pop\",\"path\":\"/Music/Pop\","
      "\"folder\":true,\"is_folder\":true,\"size\":-1,\"count\":1},"
      "{\"id\":\"/Other\",\"name\":\"Other\",\"path\":\"/Other\",\"folder\":true,"
      "\"is_folder\":true,\"size\":-1,\"count\":1}]",
      std::string(buf.data()));

  const FolderCase folders[] = {
      {"/News", "News", {kF24, kAje}},
      // The second Red Bull TV entry equals the first in the same group and is not listed.
      {"/Sports", "Sports", {kRbtv, kF24Sports}},
      {"/Music/Pop", "Music/Pop", {kVevo}},
      {"/Other", "Other", {kCam}},
  };
  int channels = 0;
  for (const FolderCase &f : folders) {
    SCOPED_TRACE(f.id);
    std::string want = "[";
    for (size_t i = 0; i < f.chans.size(); i++) want += (i ? "," : "") + channel_json(f.chans[i]);
    want += "]";
    ASSERT_EQ(OVRCH_OK, api_.list(validated.c_str(), f.id, buf.data(), cap)) << api_.last_error();
    EXPECT_EQ(want, std::string(buf.data()));
    // The bare group name opens the same folder.
    ASSERT_EQ(OVRCH_OK, api_.list(validated.c_str(), f.name, buf.data(), cap));
    EXPECT_EQ(want, std::string(buf.data()));

    // Play: the channel object goes back as the entry.
    for (const Chan &c : f.chans) {
      std::string entry = channel_json(c);
      ASSERT_EQ(OVRCH_OK, api_.stream_url(validated.c_str(), entry.c_str(), buf.data(), cap))
          << c.name << ": " << api_.last_error();
      EXPECT_EQ(c.stream, std::string(buf.data())) << c.name;
      EXPECT_EQ(c.stream, std::string(api_.result_json()));
      // The same through the handler table with the host's own choice of backend.
      ASSERT_EQ(OVRCH_OK, api_.get()->stream_url(NULL, NULL,
                                                  (std::string("{\"stream_url\":\"") + c.url + "\"}").c_str(),
                                                  buf.data(), cap));
      EXPECT_EQ(std::string("{\"url\":\"") + c.url + "\",\"headers\":{}}", std::string(buf.data()));
      channels++;
    }
  }
  EXPECT_EQ(6, channels);
  // Two validations fetch; everything after them comes from the cache.
  EXPECT_EQ(2, api_.fake_calls(kPlaylistUrl));

  // Errors the host meets while browsing.
  EXPECT_EQ(OVRCH_E_NOTFOUND, api_.list(validated.c_str(), "/Weather", buf.data(), cap));
  EXPECT_STREQ("{\"error\":\"folder not found\"}", buf.data());
  EXPECT_EQ(OVRCH_E_NOTFOUND,
            api_.stream_url(validated.c_str(), "{\"id\":\"00000000000000ff\"}", buf.data(), cap));
  EXPECT_STREQ("{\"error\":\"entry id not found\"}", buf.data());
  EXPECT_STREQ("entry id not found", api_.last_error());
}

}  // namespace
