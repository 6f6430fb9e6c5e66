#include "screenshot/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace screenshot {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class ClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-clip-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "empty");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in for a clipboard tool that records its arguments and what it was fed.
  void fakeTool(const std::string& name) {
    fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho \"$*\" > \"$QV_CLIP_OUT.args\"\ncat > \"$QV_CLIP_OUT.tmp\"\n"
                        "mv \"$QV_CLIP_OUT.tmp\" \"$QV_CLIP_OUT\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  EnvGuard env_;
};

TEST_F(ClipboardTest, InitNamesWhatIsMissing) {
  fakeTool("xclip");
  struct Case {
    std::optional<std::string> display, wayland;
    bool toolsOnPath;
    std::string wantError;  // empty: Init succeeds
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true,
       "no display for the clipboard (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {":5", std::nullopt, false, "xclip not found in PATH"},
      {std::nullopt, "wayland-0", false, "wl-copy not found in PATH"},
      {":5", "wayland-0", false, "neither wl-copy nor xclip found in PATH"},
      {":5", std::nullopt, true, ""},
      // XWayland: no wl-copy, but xclip reaches the X side of the session.
      {":5", "wayland-0", true, ""},
  };
  for (const Case& c : cases) {
    env_.Set("DISPLAY", c.display);
    env_.Set("WAYLAND_DISPLAY", c.wayland);
    env_.Set("PATH", (dir_ / (c.toolsOnPath ? "bin" : "empty")).string());
    base::Error err = NewClipboard()->Init();
    EXPECT_EQ(err.message(), c.wantError) << c.display.value_or("-") << " " << c.wayland.value_or("-");
  }
}

TEST_F(ClipboardTest, WritesThePNGToTheToolWithoutWaitingAndReapsIt) {
  // A tool that dies before reading: the write fails quietly (the test process does not ignore
  // SIGPIPE, so this would end it otherwise) and the tool is reaped.
  {
    fs::create_directories(dir_ / "dying");
    fs::path p = dir_ / "dying" / "xclip";
    std::ofstream(p) << "#!/bin/sh\nexit 3\n";
    fs::permissions(p, fs::perms::owner_all);
    env_.Set("DISPLAY", ":5");
    env_.Set("WAYLAND_DISPLAY", std::nullopt);
    env_.Set("PATH", (dir_ / "dying").string());
    auto cb = NewClipboard();
    ASSERT_TRUE(cb->Init().ok());
    cb->WritePNG(std::string(1 << 20, 'x'));
  }
  fakeTool("xclip");
  fakeTool("wl-copy");
  // The stand-ins come first; the shell tools they use after them.
  env_.Set("PATH", "relative/dir:" + (dir_ / "bin").string() + ":/usr/bin:/bin");
  env_.Set("QV_CLIP_OUT", (dir_ / "out").string());
  const std::string png(3 << 20, '\x89');  // more than a pipe holds, so the write must not block us
  for (auto [wayland, wantArgs] :
       {std::pair<std::optional<std::string>, std::string>{std::nullopt,
                                                           "-selection clipboard -t image/png"},
        {"wayland-1", "--type image/png"}}) {
    fs::remove(dir_ / "out");
    env_.Set("DISPLAY", ":5");
    env_.Set("WAYLAND_DISPLAY", wayland);
    auto cb = NewClipboard();
    ASSERT_TRUE(cb->Init().ok());
    auto t0 = std::chrono::steady_clock::now();
    cb->WritePNG(png);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The tool ends once fed; then its output is in place and it has been reaped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir_ / "out") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(slurp(dir_ / "out").size(), png.size());
    EXPECT_EQ(slurp(dir_ / "out.args"), wantArgs + "\n");
    bool child = true;
    while (child && std::chrono::steady_clock::now() < deadline) {
      child = false;
      for (auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == getpid()) child = true;
      }
      if (child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(child) << "a clipboard tool was left unreaped";
  }
}

}  // namespace
}  // namespace screenshot
