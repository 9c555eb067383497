// What lets a desktop recognise the launcher's window: its application id
// and its icon.
//
// Docks and task bars match a window to its menu entry by the application
// id, WM_CLASS under X11 and app_id under Wayland. SDL2 reads both only from
// the environment variables SDL_VIDEO_X11_WMCLASS and
// SDL_VIDEO_WAYLAND_WMCLASS (SDL_SetHint does not reach them), so the id is
// put into the environment while SDL starts and makes the window, and taken
// out again, so that neither the builder nor the game inherits it. A value
// the player set is left alone.
//
// The icon is the package's own PNG, decoded with stb_image; a missing or
// damaged file leaves the window without an icon, never without a window.
#include "core/state.h"
#include "files/files.h"
#include "window/window_internal.h"

#include <stb_image.h>

#include <cstdlib>

namespace {

// Larger than any icon the package carries, small enough that a damaged
// file cannot make the decoder allocate much.
constexpr std::size_t kMaxIconBytes = std::size_t{1} << 20;
constexpr int kMaxIconSide = 512;

constexpr char kX11Class[] = "SDL_VIDEO_X11_WMCLASS";
constexpr char kWaylandClass[] = "SDL_VIDEO_WAYLAND_WMCLASS";

} // namespace

ApplicationIdForSdl::ApplicationIdForSdl() {
  if (!std::getenv(kX11Class) && setenv(kX11Class, kApplicationId, 0) == 0) addedX11 = true;
  // SDL's Wayland code falls back to the X11 variable; a class the player
  // gave only that way keeps counting there.
  const char* x11Class = std::getenv(kX11Class); // the player's, or the id set above
  if (!std::getenv(kWaylandClass) && setenv(kWaylandClass, x11Class ? x11Class : kApplicationId, 0) == 0)
    addedWayland = true;
}

ApplicationIdForSdl::~ApplicationIdForSdl() {
  if (addedX11) unsetenv(kX11Class);
  if (addedWayland) unsetenv(kWaylandClass);
}

IconImage DecodeIcon(const std::string& bytes) {
  IconImage icon;
  if (bytes.empty() || bytes.size() > kMaxIconBytes) return icon;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // The size first: a damaged header must not decide how much is allocated.
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) return icon;
  if (width <= 0 || height <= 0 || width > kMaxIconSide || height > kMaxIconSide) return icon;
  stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, 4);
  if (!pixels) return icon;
  icon.width = width;
  icon.height = height;
  icon.rgba.assign(pixels, pixels + std::size_t(width) * std::size_t(height) * 4);
  stbi_image_free(pixels);
  return icon;
}

std::filesystem::path PackageIconPath() {
  return Startup.PackageDir / "share/icons/hicolor/128x128/apps" / (std::string(kApplicationId) + ".png");
}

void SetPackageIcon(SDL_Window* window) {
  IconImage icon = DecodeIcon(ReadWholeFile(PackageIconPath(), kMaxIconBytes));
  if (icon.width == 0) return;
  // Bytes in memory order red, green, blue, alpha, whatever the byte order.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon.rgba.data(), icon.width, icon.height, 32,
                                                            icon.width * 4, SDL_PIXELFORMAT_RGBA32);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface); // SDL keeps a copy
  SDL_FreeSurface(surface);
}
