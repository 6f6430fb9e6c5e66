#include <gtest/gtest.h>

#include "core/bridge.h"
#include "core/environment.h"
#include "core/hotkeys.h"
#include "core/preferences.h"
#include "core/relay.h"
#include "core/status.h"

namespace shellcore {
namespace {

TEST(Port, OnlyAWholeDecimalIntegerCounts) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {
      {nullptr, 8080}, {"9000", 9000}, {"+9000", 9000}, {"-5", -5},     {"0", 0},
      {"", 8080},      {"abc", 8080},  {"90a", 8080},   {" 9000", 8080}, {"9000 ", 8080},
      {"+", 8080},     {"-", 8080},    {"0x10", 8080},  {"99999999999999999999", 8080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortFromEnvironment(c.value), c.port) << (c.value ? c.value : "(unset)");
  }
}

TEST(DotEnvMerge, TableOfLines) {
  struct Case {
    const char* text;
    Environment want;
  } cases[] = {
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"KEY = value", {{"KEY ", " value"}}},
      {"\t  A=1  \t", {{"A", "1"}}},
      {"URL=http://x/?a=b=c", {{"URL", "http://x/?a=b=c"}}},
      {"# A=1\n\n   \nNOEQUALS\n  #B=2\nC=3", {{"C", "3"}}},
      {"Q=\"quoted value\"\nS='single'", {{"Q", "\"quoted value\""}, {"S", "'single'"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"A=1\xE2\x80\xA8" "B=2\xE2\x80\xA9" "C=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"A=1\nA=2", {{"A", "2"}}},
      {"=nokey", {{"", "nokey"}}},
      {"EMPTY=", {{"EMPTY", ""}}},
      {"export A=1", {{"export A", "1"}}},
      {"A=ünï", {{"A", "ünï"}}},
  };
  for (const auto& c : cases) {
    Environment env;
    MergeDotEnv(env, c.text);
    EXPECT_EQ(env, c.want) << c.text;
  }
}

TEST(ChildEnvironment, FixedKeysWinOverInheritedAndFile) {
  Environment inherited = {{"PATH", "/bin"}, {"WEBSOCKET_PORT", "1"}, {"DISABLE_NATIVE_HOTKEYS", "false"}};
  Environment env = ChildEnvironment(inherited, "WEBSOCKET_PORT=9000\nOPENAI_MODEL=m\nPATH=/x", 8080);
  EXPECT_EQ(env["WEBSOCKET_PORT"], "8080");
  EXPECT_EQ(env["WEBSOCKET_ENABLED"], "true");
  EXPECT_EQ(env["DISABLE_NATIVE_HOTKEYS"], "true");
  EXPECT_EQ(env["OPENAI_MODEL"], "m");
  EXPECT_EQ(env["PATH"], "/x");  // the file overrides what was inherited
  // The service is told which values are the file's, so the user's settings outrank them.
  EXPECT_EQ(env[kDotenvKeysVariable], "OPENAI_MODEL,PATH");

  Environment noFile = ChildEnvironment({{"A", "1"}}, std::nullopt, 9000);
  EXPECT_EQ(noFile, (Environment{{"A", "1"}, {"DISABLE_NATIVE_HOTKEYS", "true"},
                                 {"WEBSOCKET_ENABLED", "true"}, {"WEBSOCKET_PORT", "9000"}}));
  EXPECT_EQ(PageUrl(9000), "http://localhost:9000/");
  EXPECT_EQ(PollUrl(9000), "http://localhost:9000");
}

TEST(ChildEnvironment, SettingsRankAsTheServiceRanksThem) {
  Environment child = ChildEnvironment({{"HOTKEY_VOICE", "f9"}, {"HOTKEY_SQL", "f4"}},
                                       "HOTKEY_STOP=f2\nHOTKEY_HELP=f3\nHOTKEY_SQL=f7", 8080);
  Environment settings =
      SettingsFileValues("HOTKEY_VOICE=f5\nHOTKEY_STOP=f6\n# HOTKEY_QUIZ=f8\nHOTKEY_STOP=f1\nHOTKEY_SQL=f6\n");
  struct Case {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"HOTKEY_VOICE", "f9"},  // the user's environment outranks the settings file
      {"HOTKEY_STOP", "f1"},   // the settings file outranks .env; its last line wins
      {"HOTKEY_HELP", "f3"},   // .env where nothing else says
      {"HOTKEY_SQL", "f6"},    // .env overrode the environment for the child, so it ranks as .env
      {"HOTKEY_QUIZ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceSetting(child, settings, c.key), c.value) << c.key;
}

TEST(Hotkeys, TableAndPositions) {
  EXPECT_EQ(HotkeyTable().size(), 14u);
  EXPECT_EQ(KeyCodeForName("space"), 49);
  EXPECT_EQ(KeyCodeForName("S"), 1);
  EXPECT_EQ(KeyCodeForName("Return"), 36);
  EXPECT_EQ(KeyCodeForName("enter"), 36);
  EXPECT_EQ(KeyCodeForName("esc"), 53);
  EXPECT_EQ(KeyCodeForName("Cyrillic_es"), std::nullopt);
  EXPECT_TRUE(IsModifierKey("Shift_L"));
  for (const char* k : {"shift", "ctrl", "alt", "cmd"}) EXPECT_TRUE(IsModifierKey(k)) << k;
  EXPECT_TRUE(IsModifierKey("Super_R"));
  EXPECT_TRUE(IsModifierKey("ISO_Level3_Shift"));
  EXPECT_FALSE(IsModifierKey("s"));
}

KeyDown chord(const char* key, bool shift = true, bool ctrl = true, bool alt = true, bool super = true) {
  return KeyDown{key, shift, ctrl, alt, super, false};
}

TEST(Hotkeys, EveryTableKeyWithAllModifiersSendsItsName) {
  const std::pair<const char*, const char*> keys[] = {
      {"space", "voice"}, {"s", "screenshot_active"}, {"b", "screenshot_browser"}, {"q", "sql"},
      {"m", "algo"},      {"d", "design"},            {"f", "voice_design"},       {"r", "review"},
      {"u", "quiz"},      {"x", "stop"},              {"w", "clear"},              {"h", "help"},
      {"i", "status"},   {"l", "listen"},
  };
  for (const auto& [key, name] : keys) {
    KeyOutcome o = HandleKeyDown(chord(key), false);
    ASSERT_TRUE(o.hotkey) << key;
    EXPECT_EQ(*o.hotkey, name);
  }
  KeyDown repeat = chord("r");
  repeat.repeat = true;
  KeyOutcome held = HandleKeyDown(repeat, true);
  EXPECT_FALSE(held.hotkey) << "a held chord acts once";
  EXPECT_TRUE(held.lines.empty());
}

TEST(Hotkeys, TheUsersSettingsDecideTheChords) {
  std::map<std::string, std::string> settings = {
      {"HOTKEY_MODIFIERS", "ctrl+alt+shift"}, {"HOTKEY_VOICE", "f9"}, {"HOTKEY_SQL", "nokey"},
      {"HOTKEY_STOP", "super+esc"}};
  UseBindings(keyboard::ResolveBindings([&](const std::string& k) -> std::optional<std::string> {
    auto it = settings.find(k);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  }));
  EXPECT_EQ(HandleKeyDown(chord("F9", true, true, true, false), false).hotkey, "voice");
  EXPECT_FALSE(HandleKeyDown(chord("F9"), false).hotkey) << "Super held too: another chord";
  EXPECT_FALSE(HandleKeyDown(chord("q", true, true, true, false), false).hotkey) << "sql has no key";
  EXPECT_EQ(HandleKeyDown(chord("Escape", false, false, false, true), false).hotkey, "stop");
  KeyOutcome noAlt = HandleKeyDown(chord("s", true, true, false, false), false);
  EXPECT_FALSE(noAlt.hotkey);
  EXPECT_EQ(std::vector<std::string>(noAlt.lines.begin() + 3, noAlt.lines.end()),
            (std::vector<std::string>{"   ⚠️ Missing: Option", "   ❌ Not all modifiers pressed - ignoring"}));
  auto setup = SetupLines("");
  EXPECT_NE(std::find(setup.begin(), setup.end(), "⚠️ HOTKEY_SQL=nokey: unknown key \"nokey\"; no key for sql"), setup.end());
  EXPECT_NE(std::find(setup.begin(), setup.end(), "   101 -> voice"), setup.end());
  EXPECT_NE(std::find(setup.begin(), setup.end(), "   53 -> stop (Super+Esc)"), setup.end());
  UseBindings(keyboard::ResolveBindings([](const std::string&) { return std::nullopt; }));
}

TEST(Hotkeys, LinesOfAFullChord) {
  KeyOutcome o = HandleKeyDown(chord("space"), true);
  EXPECT_EQ(o.lines, (std::vector<std::string>{
                         "🏠 Local event (inside app): keyCode=49",
                         "🔔 Key event detected: keyCode=49, modifiers=1966080, characters=space",
                         "   Modifiers: Shift=true, Ctrl=true, Option=true, Cmd=true",
                         "   ✅ All modifiers present!",
                         "🔥 Hotkey detected: voice (keyCode: 49)",
                     }));
}

TEST(Hotkeys, MissingModifiersAreListedInOrder) {
  KeyOutcome noShift = HandleKeyDown(chord("s", false), false);
  EXPECT_FALSE(noShift.hotkey);
  EXPECT_EQ(noShift.lines[0], "🌍 Global event (outside app): keyCode=1");
  EXPECT_EQ(std::vector<std::string>(noShift.lines.begin() + 3, noShift.lines.end()),
            (std::vector<std::string>{"   ⚠️ Missing: Shift", "   ❌ Not all modifiers pressed - ignoring"}));

  KeyOutcome onlyCtrl = HandleKeyDown(chord("s", false, true, false, false), false);
  EXPECT_EQ(std::vector<std::string>(onlyCtrl.lines.begin() + 3, onlyCtrl.lines.end()),
            (std::vector<std::string>{"   ⚠️ Missing: Shift", "   ⚠️ Missing: Option",
                                      "   ⚠️ Missing: Cmd", "   ❌ Not all modifiers pressed - ignoring"}));
}

TEST(Hotkeys, UnknownKeysListTheTable) {
  const std::string list = "   Available keyCodes: [1, 2, 3, 4, 7, 11, 12, 13, 15, 32, 34, 37, 46, 49]";
  for (const char* key : {"g", "z", "F5", "Cyrillic_ze"}) {
    KeyOutcome o = HandleKeyDown(chord(key), false);
    EXPECT_FALSE(o.hotkey) << key;
    ASSERT_GE(o.lines.size(), 2u);
    EXPECT_EQ(o.lines.back(), list) << key;
  }
  EXPECT_EQ(HandleKeyDown(chord("g"), false).lines.end()[-2], "⚠️ Unknown keyCode: 5 with all modifiers");
  EXPECT_EQ(HandleKeyDown(chord("z"), false).lines.end()[-2], "⚠️ Unknown keyCode: 6 with all modifiers");
}

TEST(Hotkeys, TypingIsNeitherLoggedNorMatched) {
  for (KeyDown k : {chord("a", false, false, false, false), chord("A", true, false, false, false),
                     chord("Shift_L"), chord("Super_L", false, true, true, false)}) {
    KeyOutcome o = HandleKeyDown(k, false);
    EXPECT_TRUE(o.lines.empty()) << k.key;
    EXPECT_FALSE(o.hotkey);
  }
}

TEST(Hotkeys, SetupAndScript) {
  auto ok = SetupLines("");
  EXPECT_EQ(ok[0], "⌨️ Setting up global hotkeys...");
  EXPECT_EQ(ok[1], "✅ Accessibility permissions granted");
  EXPECT_NE(std::find(ok.begin(), ok.end(), "📋 Registered keyCodes: [1, 2, 3, 4, 7, 11, 12, 13, 15, 32, 34, 37, 46, 49]"), ok.end());
  EXPECT_EQ(ok.back(), "   49 -> voice");
  auto bad = SetupLines("no XInput2");
  EXPECT_NE(std::find(bad.begin(), bad.end(), "❌ Failed to register global event monitor!"), bad.end());
  // Under XWayland the keys reach us only while an X11 window has the focus: nothing may
  // claim they are registered.
  auto xwayland = SetupLines("", SessionNotice("xwayland", "RandR monitor XWAYLAND0"));
  EXPECT_EQ(xwayland[1], "⚠️ XWayland session (RandR monitor XWAYLAND0): global hotkeys reach this app only while an X11 window has the focus");
  for (const auto& line : xwayland) {
    EXPECT_EQ(line.find("✅"), std::string::npos) << line;
    EXPECT_EQ(line.find("registered"), std::string::npos) << line;
  }
  EXPECT_TRUE(SessionNotice("x11", "").empty());
  EXPECT_EQ(SessionStatusNotice("x11"), "");

  std::string script = HotkeyScript("voice");
  EXPECT_NE(script.find("JSON.stringify({type: 'trigger_hotkey', hotkey: 'voice'})"), std::string::npos);
  EXPECT_NE(script.find("console.log('✅ Hotkey sent: voice')"), std::string::npos);
  EXPECT_NE(script.find("console.error('❌ WebSocket not connected')"), std::string::npos);
}

TEST(Preferences, AbsentMeansNoKeyAtAll) {
  MemoryStore empty;
  WindowOptions d = RestorePreferences(empty);
  EXPECT_TRUE(d.hideInScreenshots);
  EXPECT_FALSE(d.alwaysOnTop);

  MemoryStore stored;
  stored.SetBool(kHideInScreenshotsKey, false);
  stored.SetBool(kAlwaysOnTopKey, true);
  WindowOptions s = RestorePreferences(stored);
  EXPECT_FALSE(s.hideInScreenshots);  // a stored false is honoured
  EXPECT_TRUE(s.alwaysOnTop);

  MemoryStore garbage;
  garbage.SetString(kHideInScreenshotsKey, "banana");
  EXPECT_FALSE(RestorePreferences(garbage).hideInScreenshots);  // present, reads as false
}

TEST(Preferences, FrameTextRoundTripsAndDamageFallsBack) {
  Rect r{12, 34, 640.5, 480};
  EXPECT_EQ(FormatRect(r), "{{12, 34}, {640.5, 480}}");
  EXPECT_EQ(ParseRect(FormatRect(r)), r);
  EXPECT_EQ(ParseRect("{{-20, 0}, {800, 600}}"), (Rect{-20, 0, 800, 600}));
  for (const char* bad : {"", "garbage", "{{1, 2}, {3}}", "{{0, 0}, {0, 0}}", "{{0, 0}, {-5, 100}}"}) {
    EXPECT_EQ(ParseRect(bad), std::nullopt) << bad;
  }
  MemoryStore store;
  EXPECT_EQ(RestoredContentRect(store), kDefaultContentRect);
  store.SetString(kWindowFrameKey, "{{0, 0}, {0, 0}}");
  EXPECT_EQ(RestoredContentRect(store), kDefaultContentRect);
  store.SetString(kWindowFrameKey, "{{5, 6}, {500, 400}}");
  EXPECT_EQ(RestoredContentRect(store), (Rect{5, 6, 500, 400}));
}

TEST(Preferences, ZoomLimits) {
  double z = 1.0;
  for (int i = 0; i < 8; ++i) z = ZoomOut(z);
  EXPECT_DOUBLE_EQ(z, 0.5);
  z = 1.0;
  for (int i = 0; i < 30; ++i) z = ZoomIn(z);
  EXPECT_NEAR(z, 4.0, 1e-9);
}

TEST(Preferences, PermissionsAreAskedOnce) {
  MemoryStore store;
  auto first = RequestPermissions(store);
  EXPECT_EQ(first[0], "🔐 First launch - requesting system permissions...");
  EXPECT_TRUE(store.GetBool(kHasRequestedPermissionsKey));
  EXPECT_EQ(RequestPermissions(store),
            std::vector<std::string>{"✅ Permissions already requested in previous launch"});
}

TEST(Bridge, ConsoleLines) {
  using O = std::optional<std::string>;
  EXPECT_EQ(ConsoleLine("error", "boom"), O("🔴 JS Error: boom"));
  EXPECT_EQ(ConsoleLine("warn", "hm"), O("🟡 JS Warning: hm"));
  EXPECT_EQ(ConsoleLine("log", "1 [object Object]"), O("🔵 JS Log: 1 [object Object]"));
  EXPECT_EQ(ConsoleLine("info", "x"), O("JS: x"));
  EXPECT_EQ(ConsoleLine("log", std::nullopt), std::nullopt);
  EXPECT_EQ(ConsoleLine(std::nullopt, "x"), std::nullopt);
}

TEST(Bridge, OnlyWebAndMailSchemesOpenExternally) {
  for (const char* ok : {"http://example.com", "HTTPS://example.com/a?b", "mailto:a@b"}) {
    EXPECT_TRUE(MayOpenExternally(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "x-custom:run", "", "no-scheme"}) {
    EXPECT_FALSE(MayOpenExternally(bad)) << bad;
  }
  EXPECT_NE(AboutText(9000).find("\n\nServer Port: 9000"), std::string::npos);
  EXPECT_NE(AboutText(8080).find("own screenshots leave this window out"), std::string::npos);
}

TEST(Relay, ReadsBecomeTrimmedEntries) {
  OutputRelay relay;
  EXPECT_EQ(relay.Feed("line one\nline two\n"), std::optional<std::string>("line one\nline two"));
  EXPECT_EQ(relay.Feed("  \n\t"), std::nullopt);
  EXPECT_EQ(relay.Feed("bad \xFF byte\n"), std::nullopt);
  EXPECT_EQ(relay.Feed("after bad\n"), std::optional<std::string>("after bad"));
}

TEST(Relay, ALetterCutByTheReadIsCarriedOver) {
  OutputRelay relay;
  std::string word = "Привет";  // two bytes per letter
  EXPECT_EQ(relay.Feed(word.substr(0, 3)), std::optional<std::string>("П"));
  EXPECT_EQ(relay.Feed(word.substr(3)), std::optional<std::string>("ривет"));
  std::string emoji = "🤖 ok";
  EXPECT_EQ(relay.Feed(emoji.substr(0, 2)), std::nullopt);
  EXPECT_EQ(relay.Feed(emoji.substr(2)), std::optional<std::string>("🤖 ok"));
}

TEST(Status, TextsAndColours) {
  EXPECT_EQ(Connected(9000), (Status{"✅ Connected to server on port 9000", StatusColor::Green}));
  EXPECT_EQ(ExitedWithCode(1), (Status{"❌ Server exited with code 1", StatusColor::Red}));
  EXPECT_EQ(NotResponding().color, StatusColor::Orange);
  EXPECT_EQ(BinaryNotFound("/x").text, "❌ Server binary not found at: /x");
  EXPECT_STREQ(ColorName(StatusColor::Red), "red");
}

TEST(Status, ListeningIsReadFromTheServiceAndShown) {
  EXPECT_EQ(ListeningFromOutput("[10:00:00] 🎧 Слушаю разговор: микрофон (default)"), true);
  EXPECT_EQ(ListeningFromOutput("[10:00:00] 🎧 Слушаю разговор: x\n[10:00:01] 🔇 Режим разговора выключен: больше не слушаю"), false);
  EXPECT_EQ(ListeningFromOutput("[10:00:00] ✅ Аудио система инициализирована"), std::nullopt);
  EXPECT_EQ(WithListening(Connected(9000), true).text, "✅ Connected to server on port 9000 · 🎧 Listening to the call");
  EXPECT_EQ(WithListening(Connected(9000), false), Connected(9000));
  EXPECT_EQ(WithListening(NotResponding(), true), NotResponding());
}

}  // namespace
}  // namespace shellcore
