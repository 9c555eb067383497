// The window's identity without a display: the application id that SDL is
// given through the environment, and the icon decoded from the package's
// PNG. The window under X is checked in launcher_window_test.cpp.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/state.h"
#include "support/support.h"
#include "window/window_internal.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const std::string kId = "io.github.brindlecast.Brindlecast";

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

TEST(ApplicationIdForSdl, NamesTheIdWhileItLivesAndKeepsWhatThePlayerSet) {
  const struct {
    const char* what;
    std::optional<std::string> x11, wayland;             // set by the player
    std::optional<std::string> x11During, waylandDuring; // while it lives
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, kId, kId},
      {"the X11 class", "PlayersClass", std::nullopt, "PlayersClass", "PlayersClass"},
      {"the Wayland class", std::nullopt, "PlayersApp", kId, "PlayersApp"},
      {"both", "PlayersClass", "PlayersApp", "PlayersClass", "PlayersApp"},
      {"both empty", "", "", "", ""},
  };
  const std::optional<std::string> savedX11 = Env("SDL_VIDEO_X11_WMCLASS");
  const std::optional<std::string> savedWayland = Env("SDL_VIDEO_WAYLAND_WMCLASS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetEnv("SDL_VIDEO_X11_WMCLASS", c.x11);
    SetEnv("SDL_VIDEO_WAYLAND_WMCLASS", c.wayland);
    {
      const ApplicationIdForSdl id;
      EXPECT_EQ(Env("SDL_VIDEO_X11_WMCLASS"), c.x11During);
      EXPECT_EQ(Env("SDL_VIDEO_WAYLAND_WMCLASS"), c.waylandDuring);
    }
    // Afterwards the environment is the player's again, for the builder
    // and the game.
    EXPECT_EQ(Env("SDL_VIDEO_X11_WMCLASS"), c.x11);
    EXPECT_EQ(Env("SDL_VIDEO_WAYLAND_WMCLASS"), c.wayland);
  }
  SetEnv("SDL_VIDEO_X11_WMCLASS", savedX11);
  SetEnv("SDL_VIDEO_WAYLAND_WMCLASS", savedWayland);
}

// A PNG made here with stb_image_write: side x side pixels, all of one
// colour.
std::string MakePng(int side, const unsigned char (&rgba)[4]) {
  std::vector<unsigned char> pixels;
  for (int i = 0; i < side * side; ++i) pixels.insert(pixels.end(), rgba, rgba + 4);
  std::string png;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), std::size_t(size));
  };
  EXPECT_TRUE(stbi_write_png_to_func(append, &png, side, side, 4, pixels.data(), side * 4));
  return png;
}

struct Pixel {
  int red, green, blue, alpha;
  bool operator==(const Pixel&) const = default;
};

Pixel At(const IconImage& icon, int x, int y) {
  const unsigned char* p = &icon.rgba[(std::size_t(y) * std::size_t(icon.width) + std::size_t(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(DecodeIcon, ThePackagesIconInRedGreenBlueAlphaOrder) {
  Startup.PackageDir = BRND_TEST_PACKAGE_DIR;
  const IconImage icon = DecodeIcon(ReadFile(PackageIconPath()));
  ASSERT_EQ(icon.width, 128);
  ASSERT_EQ(icon.height, 128);
  ASSERT_EQ(icon.rgba.size(), 128u * 128u * 4u);
  // The sun (#f6c453) and the transparent corner outside the rounded tile.
  EXPECT_EQ(At(icon, 84, 66), (Pixel{0xf6, 0xc4, 0x53, 0xff}));
  EXPECT_EQ(At(icon, 0, 0).alpha, 0);
}

TEST(DecodeIcon, RefusesWhatIsNoIconOfAFittingSize) {
  const unsigned char blue[4] = {0x20, 0x40, 0xe0, 0xff};
  const std::string small = MakePng(16, blue);
  // The header's width and height, 16 each, claimed as 100000 (CRCs are not
  // checked, so only the size check stands in the way).
  std::string huge = small;
  for (const std::size_t at : {std::size_t{16}, std::size_t{20}}) huge.replace(at, 4, std::string("\0\x01\x86\xa0", 4));
  const struct {
    const char* what;
    std::string bytes;
    int width;
  } cases[] = {
      {"a small PNG", small, 16},
      {"the largest side taken", MakePng(512, blue), 512},
      {"a side too large", MakePng(513, blue), 0},
      {"a header claiming 100000 pixels a side", huge, 0},
      {"the PNG cut short", small.substr(0, small.size() / 2), 0},
      {"only the signature", small.substr(0, 8), 0},
      {"text", "not an image at all", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const IconImage icon = DecodeIcon(c.bytes);
    EXPECT_EQ(icon.width, c.width);
    EXPECT_EQ(icon.height, c.width);
    EXPECT_EQ(icon.rgba.size(), std::size_t(c.width) * std::size_t(c.width) * 4);
    if (c.width > 0) {
      EXPECT_EQ(At(icon, c.width - 1, c.width - 1), (Pixel{0x20, 0x40, 0xe0, 0xff}));
    }
  }
}

} // namespace
