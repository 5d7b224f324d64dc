/*
 * Draws decoded video frames into a Dear ImGui window with OpenGL, converting luma and chroma to
 * RGB in a fragment shader. add_video_callback only records the frame and its rectangle in the
 * draw list; when that list is rendered, paint_callback maps the rectangle to framebuffer pixels,
 * has the pipeline upload the frame if its serial is new, and paints it. The pipeline's functions,
 * its destructor included, need the window's GL context to be current. The pipeline must outlive
 * the rendering of a draw list that refers to it.
 */
#include "desktop/ui/viewer/video_paint.hpp"

// Has to come before the GL headers, which declare the newer functions only when it is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "base/log.hpp"

namespace tolvexan::desktop::ui::viewer {
namespace {

// Needs no vertex buffer: vertex ids 0, 1 and 2 give the corners (-1, 1), (3, 1) and (-1, -3), a
// triangle that covers the whole viewport. The y axis is flipped so that v_uv (0, 0), the first
// row of the frame, is at the top.
constexpr const char* kVertexShader = R"(
out vec2 v_uv;
void main() {
  float x = float((gl_VertexID << 1) & 2);
  float y = float(gl_VertexID & 2);
  v_uv = vec2(x, y);
  gl_Position = vec4(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
}
)";

// Compiled once for the window's framebuffer: with LINEAR_OUT defined for
// an sRGB one. A branch on a uniform would cost the software renderers
// that run this on the processor the three powers for every pixel anyway.
constexpr const char* kFragmentShader = R"(
in vec2 v_uv;
out vec4 colour;
uniform sampler2D luma;
uniform sampler2D chroma;
// y_offset, y_scale, c_scale, linear_out; rv, gu, gv, bu
uniform vec4 params[2];
float to_linear(float c) {
  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}
void main() {
  vec4 p = params[0];
  vec4 m = params[1];
  float y = (texture(luma, v_uv).r * 255.0 - p.x) * p.y;
  vec2 c = (texture(chroma, v_uv).rg * 255.0 - 128.0) * p.z;
  vec3 rgb = vec3(y + m.x * c.y, y - m.y * c.x - m.z * c.y, y + m.w * c.x);
  rgb = clamp(rgb, 0.0, 1.0);
#ifdef LINEAR_OUT
  rgb = vec3(to_linear(rgb.r), to_linear(rgb.g), to_linear(rgb.b));
#endif
  colour = vec4(rgb, 1.0);
}
)";

// The preamble goes in as the first string because #version must precede all other code; the
// sources above therefore carry none. Returns 0 after a failure, with the log written and the
// shader deleted.
GLuint compile(GLenum kind, const char* source, const char* preamble = "#version 330 core\n") {
  GLuint shader = glCreateShader(kind);
  const char* parts[] = {preamble, source};
  glShaderSource(shader, 2, parts, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log - 1, nullptr, log);
    TVX_ERROR("tolvexan::ui::viewer", "the picture's shader does not compile: {}", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Leaves the new texture bound to the active unit, and prepare relies on that when it allocates
// the storage straight afterwards. Clamping keeps the linear filter from mixing in the opposite
// edge at the border.
GLuint make_texture() {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  return t;
}

// What the callback needs at render time. The shared_ptr keeps the frame alive until then, while
// the pipeline is merely pointed to.
struct Placed {
  YuvPipeline* pipeline;
  std::shared_ptr<const tolvexan::viewer::DecodedFrame> frame;
  std::uint64_t serial;
  ImVec2 min, max;
};

// Callbacks of this frame's draw list; cleared when the next frame places one.
std::vector<std::unique_ptr<Placed>>& placed_this_frame() {
  static std::vector<std::unique_ptr<Placed>> placed;
  return placed;
}

void paint_callback(const ImDrawList*, const ImDrawCmd* command) {
  const auto* placed = static_cast<const Placed*>(command->UserCallbackData);
  const ImDrawData* data = ImGui::GetDrawData();
  if (placed == nullptr || data == nullptr) return;
  const ImVec2 scale = data->FramebufferScale;
  const ImVec2 origin = data->DisplayPos;
  // ImGui measures y down from the top and GL up from the bottom, so the lower edge is subtracted
  // from the framebuffer's height. On an 800 x 600 display at scale 2, a picture from (100, 50) to
  // (500, 350) becomes x = 200, y = 1200 - 700 = 500, w = 800, h = 600.
  const float fb_height = data->DisplaySize.y * scale.y;
  const auto x = static_cast<GLint>(std::lround((placed->min.x - origin.x) * scale.x));
  const auto w = static_cast<GLsizei>(std::lround((placed->max.x - placed->min.x) * scale.x));
  const auto h = static_cast<GLsizei>(std::lround((placed->max.y - placed->min.y) * scale.y));
  const auto y = static_cast<GLint>(std::lround(fb_height - (placed->max.y - origin.y) * scale.y));
  placed->pipeline->prepare(*placed->frame, placed->serial);
  // Must be set before paint(), which reads the viewport back to choose the luma filter. The
  // scissor box is set too, as one left by an earlier draw command could cut the picture.
  glViewport(x, y, w, h);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y, w, h);
  placed->pipeline->paint();
}

}  // namespace

// The offset and scales are in 8-bit steps, since the shader multiplies its samples by 255 first.
// In limited range luma 16 gives 0 and 235 gives (235 - 16) / 219 = 1; chroma 240 gives (240 -
// 128) / 224 = 0.5. Whatever is not marked BT.709 gets the BT.601 factors.
YuvParams yuv_params(bool bt709, bool full_range, bool linear_out) {
  YuvParams p;
  if (full_range) {
    p.y_offset = 0.0f;
    p.y_scale = 1.0f / 255.0f;
    p.c_scale = 1.0f / 255.0f;
  } else {
    p.y_offset = 16.0f;
    p.y_scale = 1.0f / 219.0f;
    p.c_scale = 1.0f / 224.0f;
  }
  p.linear_out = linear_out ? 1.0f : 0.0f;
  if (bt709) {
    p.rv = 1.5748f;
    p.gu = 0.187324f;
    p.gv = 0.468124f;
    p.bu = 1.8556f;
  } else {
    p.rv = 1.402f;
    p.gu = 0.344136f;
    p.gv = 0.714136f;
    p.bu = 1.772f;
  }
  return p;
}

std::unique_ptr<YuvPipeline> YuvPipeline::create() {
  std::unique_ptr<YuvPipeline> p(new YuvPipeline);
  // The default framebuffer of the window is not an sRGB one.
  GLint encoding = GL_LINEAR;
  // A query that fails leaves `encoding` at GL_LINEAR, so the shader is built without the linear
  // conversion; the error it raised is then taken off so that later checks do not see it.
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
                                        &encoding);
  p->linear_out_ = encoding == GL_SRGB && glIsEnabled(GL_FRAMEBUFFER_SRGB);
  (void)glGetError();
  GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
  GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader,
                      p->linear_out_ ? "#version 330 core\n#define LINEAR_OUT 1\n" : "#version 330 core\n");
  if (vs == 0 || fs == 0) return nullptr;
  p->program_ = glCreateProgram();
  glAttachShader(p->program_, vs);
  glAttachShader(p->program_, fs);
  glLinkProgram(p->program_);
  // Attached shaders are only marked for deletion and go away with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(p->program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    TVX_ERROR("tolvexan::ui::viewer", "the picture's shader does not link");
    return nullptr;
  }
  p->params_location_ = glGetUniformLocation(p->program_, "params");
  // glUniform1i acts on the program in use. The units set here, 0 for luma and 1 for chroma, must
  // match the bindings in paint().
  glUseProgram(p->program_);
  glUniform1i(glGetUniformLocation(p->program_, "luma"), 0);
  glUniform1i(glGetUniformLocation(p->program_, "chroma"), 1);
  glUseProgram(0);
  // Holds no attributes, but a core profile refuses to draw without a bound vertex array.
  glGenVertexArrays(1, &p->vertex_array_);
  return p;
}

YuvPipeline::~YuvPipeline() {
  if (luma_ != 0) glDeleteTextures(1, &luma_);
  if (chroma_ != 0) glDeleteTextures(1, &chroma_);
  if (vertex_array_ != 0) glDeleteVertexArrays(1, &vertex_array_);
  if (program_ != 0) glDeleteProgram(program_);
}

// Painting the same frame again costs no upload, as the serial is compared first. It also leaves
// the texture unit that was active at 0 when it does upload.
void YuvPipeline::prepare(const tolvexan::viewer::DecodedFrame& frame, std::uint64_t serial) {
  if (serial == uploaded_serial_) return;
  const std::uint32_t w = frame.width, h = frame.height;
  const auto [cw, ch] = chroma_size(w, h);
  // A frame with too little data is dropped before its serial is recorded, so the previous picture
  // stays up. The size_t factors keep the products from overflowing 32 bits; chroma takes two
  // bytes a sample.
  if (frame.y.size() < std::size_t{w} * h || frame.uv.size() < std::size_t{cw} * ch * 2) return;
  uploaded_serial_ = serial;
  ++uploads_;
  glActiveTexture(GL_TEXTURE0);
  const bool resize = luma_ == 0 || w != width_ || h != height_;
  if (resize) {
    if (luma_ != 0) glDeleteTextures(1, &luma_);
    if (chroma_ != 0) glDeleteTextures(1, &chroma_);
    luma_ = make_texture();
    // make_texture sets the linear filter, so the remembered state has to follow or paint() would
    // skip a needed switch.
    luma_nearest_ = false;
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RED,
                 GL_UNSIGNED_BYTE, nullptr);
    chroma_ = make_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, static_cast<GLsizei>(cw), static_cast<GLsizei>(ch), 0, GL_RG,
                 GL_UNSIGNED_BYTE, nullptr);
    width_ = w;
    height_ = h;
  }
  // Rows are tightly packed. With GL's default alignment of 4, a 1366-byte row would be read as
  // 1368 and the picture would shear.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, luma_);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RED, GL_UNSIGNED_BYTE,
                  frame.y.data());
  glBindTexture(GL_TEXTURE_2D, chroma_);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(cw), static_cast<GLsizei>(ch), GL_RG,
                  GL_UNSIGNED_BYTE, frame.uv.data());
  // Taken anew with each upload, since colour matrix and range belong to the frame.
  params_ = yuv_params(frame.bt709, frame.full_range, linear_out_);
  TVX_TRACE("tolvexan::ui::viewer::frames", "frame {} uploaded at {} us", serial,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
}

void YuvPipeline::paint() {
  // Nothing has been uploaded yet, so there is nothing to draw.
  if (luma_ == 0 || program_ == 0) return;
  // Drawn texel for texel, every pixel's centre falls on a luma texel's
  // centre, where the linear filter gives that texel alone: read it
  // directly, which a software renderer does in far less time. The
  // half-size chroma stays filtered, its samples fall between texels.
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  const bool texel_for_texel = viewport[2] == static_cast<GLint>(width_) && viewport[3] == static_cast<GLint>(height_);
  // ImGui's own state, blending among it, is in force when the callback runs; the reset queued by
  // add_video_callback brings it back afterwards.
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glUseProgram(program_);
  const float values[8] = {params_.y_offset, params_.y_scale, params_.c_scale, params_.linear_out,
                           params_.rv,       params_.gu,      params_.gv,      params_.bu};
  glUniform4fv(params_location_, 2, values);
  // Luma is bound last on purpose: the filter calls below act on the texture of the active unit,
  // which must be luma's.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, chroma_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, luma_);
  if (texel_for_texel != luma_nearest_) {
    const GLint filter = texel_for_texel ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    luma_nearest_ = texel_for_texel;
  }
  glBindVertexArray(vertex_array_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Call it at most once a frame: it discards the record placed before, and an earlier callback in
// the same draw list would be left pointing at it.
void add_video_callback(ImDrawList* painter, YuvPipeline& pipeline,
                        std::shared_ptr<const tolvexan::viewer::DecodedFrame> frame, std::uint64_t serial,
                        ImVec2 min, ImVec2 max) {
  auto& placed = placed_this_frame();
  placed.clear();  // the previous frame's have been drawn
  placed.push_back(std::make_unique<Placed>(Placed{&pipeline, std::move(frame), serial, min, max}));
  // The draw list keeps the bare pointer, so the record lives on the heap, owned by the static
  // list until the next call.
  painter->AddCallback(paint_callback, placed.back().get());
  // Has the renderer set up its program, viewport and blending again before the commands that
  // follow the picture.
  painter->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

}  // namespace tolvexan::desktop::ui::viewer
