/*
 * Turns the carried PNG icons into pixels for two uses, the window's icon and a GL texture for the
 * heading. Both decode through the same function but fail differently: the window icon logs a
 * warning, the texture quietly yields nothing. The texture's name is kept for the whole process,
 * with 0 meaning not made, so making and releasing it both need the window's GL context current.
 */
#include "desktop/ui/app_icon.hpp"

#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <cstring>

#include "base/log.hpp"
#include "desktop/ui/assets.hpp"

namespace tolvexan::desktop::ui {
namespace {

GLuint heading_texture = 0;  // one window per process

}  // namespace

Result<IconImage> decode_png(std::span<const std::uint8_t> png) {
  int w = 0, h = 0, channels = 0;
  // The final 4 forces RGBA output whatever the file holds, so 64 x 64 pixels give 64 * 64 * 4 =
  // 16384 bytes.
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    const char* why = stbi_failure_reason();
    return Error(why != nullptr ? why : "cannot decode the picture");
  }
  IconImage image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.rgba.assign(pixels, pixels + std::size_t{image.width} * image.height * 4);
  stbi_image_free(pixels);
  return image;
}

void load_app_icon(GLFWwindow* window) {
  auto image = decode_png(assets().icon_256);
  if (!image.ok()) {
    TVX_WARN("tolvexan::ui::theme", "app icon: {}", image.error().to_string());
    return;
  }
  GLFWimage icon{static_cast<int>(image->width), static_cast<int>(image->height), image->rgba.data()};
  // GLFW copies the pixels before it returns, so `image` may end with this function.
  glfwSetWindowIcon(window, 1, &icon);
}

std::optional<ImTextureID> app_icon_texture() {
  if (heading_texture == 0) {
    auto image = decode_png(assets().icon_64);
    if (!image.ok()) return std::nullopt;  // tried again next frame
    // The caller's texture binding is saved here and put back after the upload.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glGenTextures(1, &heading_texture);
    glBindTexture(GL_TEXTURE_2D, heading_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image->width), static_cast<GLsizei>(image->height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image->rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  }
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(heading_texture));
}

void release_app_icon_texture() {
  if (heading_texture != 0) glDeleteTextures(1, &heading_texture);
  // Back to 0, so that a later call makes a new texture instead of returning a deleted name.
  heading_texture = 0;
}

}  // namespace tolvexan::desktop::ui
