#include "host/encode_convert.hpp"

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 headers start some intrinsics from a self-initialised
// undefined vector (`__m512i __Y = __Y;`), which -Wmaybe-uninitialized
// reports wherever an optimised build inlines them: dozens of warnings about
// the compiler's own headers, none about this file (GCC 13 silences them in
// the headers themselves). Off for those headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define TVX_CONVERT_X86 1
#endif

namespace tolvexan::host {
namespace {

struct Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
};

Planes planes_of(std::uint8_t* i420, std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  return {i420, i420 + luma, i420 + luma + luma / 4};
}

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + 16);
}

// Columns [x0, width) of the row pair starting at row 2j.
void convert_rows_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t x0,
                         std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                         std::uint8_t* v) {
  for (std::uint32_t x = x0; x < width; x += 2) {
    const std::uint8_t* a = row0 + std::size_t{x} * 4;
    const std::uint8_t* b = row1 + std::size_t{x} * 4;
    y0[x] = luma(a);
    y0[x + 1] = luma(a + 4);
    y1[x] = luma(b);
    y1[x + 1] = luma(b + 4);
    const int bm = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int gm = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int rm = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    u[x / 2] = static_cast<std::uint8_t>(((112 * bm - 38 * rm - 74 * gm) >> 8) + 128);
    v[x / 2] = static_cast<std::uint8_t>(((112 * rm - 94 * gm - 18 * bm) >> 8) + 128);
  }
}

using RowKernel = std::uint32_t (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t,
                                    std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*);

// Runs `kernel` over every row pair; it handles a prefix of the columns and
// returns where it stopped, and the scalar code finishes the row.
void convert_with(RowKernel kernel, const std::uint8_t* bgra, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* i420) {
  const Planes p = planes_of(i420, width, height);
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t j = 0; j < height / 2; ++j) {
    const std::uint8_t* row0 = bgra + stride * (2 * std::size_t{j});
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* y0 = p.y + std::size_t{width} * (2 * std::size_t{j});
    std::uint8_t* y1 = y0 + width;
    std::uint8_t* u = p.u + std::size_t{width / 2} * j;
    std::uint8_t* v = p.v + std::size_t{width / 2} * j;
    const std::uint32_t done = kernel ? kernel(row0, row1, width, y0, y1, u, v) : 0;
    convert_rows_scalar(row0, row1, done, width, y0, y1, u, v);
  }
}

#ifdef TVX_CONVERT_X86

// Luma of four pixels as 32-bit lanes: B and R sit in the even and odd 16-bit
// lanes of (px & 0x00FF00FF), G and A in those of (px >> 8).
inline __m128i luma4_sse2(__m128i px) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  const __m128i k_br = _mm_set1_epi32((66 << 16) | 25);
  const __m128i k_ga = _mm_set1_epi32(129);
  const __m128i br = _mm_and_si128(px, mask);
  const __m128i ga = _mm_srli_epi16(px, 8);
  return _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(br, k_br), _mm_madd_epi16(ga, k_ga)), 8);
}

inline __m128i luma16_sse2(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i lo = _mm_add_epi16(_mm_packs_epi32(luma4_sse2(a), luma4_sse2(b)), sixteen);
  const __m128i hi = _mm_add_epi16(_mm_packs_epi32(luma4_sse2(c), luma4_sse2(d)), sixteen);
  return _mm_packus_epi16(lo, hi);
}

// Rounded 2 x 2 channel means of four pixels of two rows, in the low 32 bits
// of each 64-bit lane: [B, R] in `br`, [G, A] in `ga`.
inline void means_sse2(__m128i top, __m128i bottom, __m128i& br, __m128i& ga) {
  const __m128i mask = _mm_set1_epi32(0x00FF00FF);
  const __m128i two = _mm_set1_epi16(2);
  br = _mm_add_epi16(_mm_and_si128(top, mask), _mm_and_si128(bottom, mask));
  ga = _mm_add_epi16(_mm_srli_epi16(top, 8), _mm_srli_epi16(bottom, 8));
  br = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(br, _mm_srli_epi64(br, 32)), two), 2);
  ga = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(ga, _mm_srli_epi64(ga, 32)), two), 2);
}

// U and V of the two blocks of four pixels of two rows, as 32-bit lanes 0, 1.
inline void chroma2_sse2(__m128i top, __m128i bottom, __m128i& u, __m128i& v) {
  const __m128i ku_br = _mm_set_epi16(0, 0, -38, 112, 0, 0, -38, 112);
  const __m128i ku_ga = _mm_set_epi16(0, 0, 0, -74, 0, 0, 0, -74);
  const __m128i kv_br = _mm_set_epi16(0, 0, 112, -18, 0, 0, 112, -18);
  const __m128i kv_ga = _mm_set_epi16(0, 0, 0, -94, 0, 0, 0, -94);
  __m128i br, ga;
  means_sse2(top, bottom, br, ga);
  u = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(br, ku_br), _mm_madd_epi16(ga, ku_ga)), 8);
  v = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(br, kv_br), _mm_madd_epi16(ga, kv_ga)), 8);
  u = _mm_shuffle_epi32(u, _MM_SHUFFLE(3, 1, 2, 0));
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
}

std::uint32_t rows_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                        std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m128i offset = _mm_set1_epi16(128);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* s0 = reinterpret_cast<const __m128i*>(row0 + std::size_t{x} * 4);
    const auto* s1 = reinterpret_cast<const __m128i*>(row1 + std::size_t{x} * 4);
    const __m128i a0 = _mm_loadu_si128(s0), a1 = _mm_loadu_si128(s0 + 1);
    const __m128i a2 = _mm_loadu_si128(s0 + 2), a3 = _mm_loadu_si128(s0 + 3);
    const __m128i b0 = _mm_loadu_si128(s1), b1 = _mm_loadu_si128(s1 + 1);
    const __m128i b2 = _mm_loadu_si128(s1 + 2), b3 = _mm_loadu_si128(s1 + 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16_sse2(a0, a1, a2, a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16_sse2(b0, b1, b2, b3));

    __m128i u0, v0, u1, v1, u2, v2, u3, v3;
    chroma2_sse2(a0, b0, u0, v0);
    chroma2_sse2(a1, b1, u1, v1);
    chroma2_sse2(a2, b2, u2, v2);
    chroma2_sse2(a3, b3, u3, v3);
    const __m128i uu = _mm_add_epi16(
        _mm_packs_epi32(_mm_unpacklo_epi64(u0, u1), _mm_unpacklo_epi64(u2, u3)), offset);
    const __m128i vv = _mm_add_epi16(
        _mm_packs_epi32(_mm_unpacklo_epi64(v0, v1), _mm_unpacklo_epi64(v2, v3)), offset);
    const __m128i uv = _mm_packus_epi16(uu, vv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
  }
  return x;
}

#define TVX_AVX2 __attribute__((target("avx2")))

// Luma of eight pixels in 32-bit lanes. The coefficients ride in the
// unsigned operand of maddubs and the pixels, less 128, in the signed one:
// sum c (p - 128) = sum c p - 128 x 220, exact in 16 bits.
TVX_AVX2 inline __m256i luma8_avx2(__m256i px) {
  const __m256i coef = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(coef, _mm256_xor_si256(px, bias)), ones);
}

// Adding 128 x 220 takes the sums back to those of the pixels themselves, and
// 16 x 256 more puts the 16 of Y in before the shift: the sums then lie in
// [4096, 60196], which the 16-bit lanes hold unsigned.
constexpr int kLumaBias = 128 * 220 + 16 * 256;

TVX_AVX2 inline __m256i luma16_avx2(__m256i a, __m256i b) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(kLumaBias));
  const __m256i sums = _mm256_add_epi16(_mm256_packs_epi32(luma8_avx2(a), luma8_avx2(b)), bias);
  return _mm256_srli_epi16(sums, 8);
}

TVX_AVX2 inline __m256i luma32_avx2(__m256i a, __m256i b, __m256i c, __m256i d) {
  // Packing works within 128-bit lanes: put the groups of four pixels back in order.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma16_avx2(a, b), luma16_avx2(c, d)),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Rounded channel means of the four 2 x 2 blocks of eight pixels of two rows,
// as 16-bit lanes B, G, R, A per block.
TVX_AVX2 inline __m256i means4_avx2(__m256i top, __m256i bottom) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones);
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(t, b), two), 2);
}

// Means of eight blocks as bytes B, G, R, A per block, blocks in order.
TVX_AVX2 inline __m256i means8_avx2(__m256i t0, __m256i b0, __m256i t1, __m256i b1) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(means4_avx2(t0, b0), means4_avx2(t1, b1)),
                                  _MM_SHUFFLE(3, 1, 2, 0));
}

// (sum of the coefficients times the means) >> 8 for eight blocks, 32-bit lanes.
TVX_AVX2 inline __m256i chroma8_avx2(__m256i means, __m256i coef) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_srai_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(means, coef), ones), 8);
}

TVX_AVX2 std::uint32_t rows_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                 std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                 std::uint8_t* u, std::uint8_t* v) {
  // Signed byte coefficients per block B, G, R, A.
  const __m256i ucoef = _mm256_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0
  const __m256i vcoef = _mm256_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  const __m256i offset = _mm256_set1_epi16(128);
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* s0 = reinterpret_cast<const __m256i*>(row0 + std::size_t{x} * 4);
    const auto* s1 = reinterpret_cast<const __m256i*>(row1 + std::size_t{x} * 4);
    const __m256i a0 = _mm256_loadu_si256(s0), a1 = _mm256_loadu_si256(s0 + 1);
    const __m256i a2 = _mm256_loadu_si256(s0 + 2), a3 = _mm256_loadu_si256(s0 + 3);
    const __m256i b0 = _mm256_loadu_si256(s1), b1 = _mm256_loadu_si256(s1 + 1);
    const __m256i b2 = _mm256_loadu_si256(s1 + 2), b3 = _mm256_loadu_si256(s1 + 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32_avx2(a0, a1, a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32_avx2(b0, b1, b2, b3));

    const __m256i m_lo = means8_avx2(a0, b0, a1, b1);  // blocks 0 to 7
    const __m256i m_hi = means8_avx2(a2, b2, a3, b3);  // blocks 8 to 15
    const __m256i uu = _mm256_add_epi16(
        _mm256_packs_epi32(chroma8_avx2(m_lo, ucoef), chroma8_avx2(m_hi, ucoef)), offset);
    const __m256i vv = _mm256_add_epi16(
        _mm256_packs_epi32(chroma8_avx2(m_lo, vcoef), chroma8_avx2(m_hi, vcoef)), offset);
    const __m256i uv = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(uu, vv),
                                                   _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

#define TVX_AVX_VNNI __attribute__((target("avx2,avxvnni")))

// The AVX2 kernel with the dot products of AVX-VNNI: four byte products and
// the bias summed into each 32-bit lane by one instruction, in place of
// maddubs, madd and an addition, and no saturating 16-bit step in between.
TVX_AVX_VNNI inline __m256i luma16_vnni(__m256i a, __m256i b) {
  const __m256i coef = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i bias = _mm256_set1_epi32(kLumaBias);
  // Each sum lies in [4096, 60196]: an unsigned 16-bit pack keeps it exactly.
  const __m256i sa = _mm256_dpbusd_avx_epi32(bias, coef, _mm256_xor_si256(a, flip));
  const __m256i sb = _mm256_dpbusd_avx_epi32(bias, coef, _mm256_xor_si256(b, flip));
  return _mm256_srli_epi16(_mm256_packus_epi32(sa, sb), 8);
}

TVX_AVX_VNNI inline __m256i luma32_vnni(__m256i a, __m256i b, __m256i c, __m256i d) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(luma16_vnni(a, b), luma16_vnni(c, d)),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// U or V of sixteen blocks as 16-bit lanes, from their means as bytes B, G,
// R, A (blocks 0 to 7 in `lo`, 8 to 15 in `hi`). The 128 of U and V goes in
// as 128 x 256 before the shift: the sums then lie in [4208, 61328].
TVX_AVX_VNNI inline __m256i chroma16_vnni(__m256i lo, __m256i hi, __m256i coef) {
  const __m256i bias = _mm256_set1_epi32(128 * 256);
  const __m256i s_lo = _mm256_dpbusd_avx_epi32(bias, lo, coef);
  const __m256i s_hi = _mm256_dpbusd_avx_epi32(bias, hi, coef);
  return _mm256_srli_epi16(_mm256_packus_epi32(s_lo, s_hi), 8);
}

TVX_AVX_VNNI std::uint32_t rows_avx_vnni(const std::uint8_t* row0, const std::uint8_t* row1,
                                         std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                         std::uint8_t* u, std::uint8_t* v) {
  const __m256i ucoef = _mm256_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0
  const __m256i vcoef = _mm256_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* s0 = reinterpret_cast<const __m256i*>(row0 + std::size_t{x} * 4);
    const auto* s1 = reinterpret_cast<const __m256i*>(row1 + std::size_t{x} * 4);
    const __m256i a0 = _mm256_loadu_si256(s0), a1 = _mm256_loadu_si256(s0 + 1);
    const __m256i a2 = _mm256_loadu_si256(s0 + 2), a3 = _mm256_loadu_si256(s0 + 3);
    const __m256i b0 = _mm256_loadu_si256(s1), b1 = _mm256_loadu_si256(s1 + 1);
    const __m256i b2 = _mm256_loadu_si256(s1 + 2), b3 = _mm256_loadu_si256(s1 + 3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma32_vnni(a0, a1, a2, a3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma32_vnni(b0, b1, b2, b3));

    const __m256i m_lo = means8_avx2(a0, b0, a1, b1);  // blocks 0 to 7
    const __m256i m_hi = means8_avx2(a2, b2, a3, b3);  // blocks 8 to 15
    const __m256i uv = _mm256_permutevar8x32_epi32(
        _mm256_packus_epi16(chroma16_vnni(m_lo, m_hi, ucoef), chroma16_vnni(m_lo, m_hi, vcoef)),
        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  return x;
}

#define TVX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni")))

// The AVX-VNNI kernel at twice the width: 64 pixels of each row a pass. The
// packs work within each of the four 128-bit lanes; lane_order_512 puts the
// 32-bit groups they leave back in order.
TVX_AVX512 inline __m512i lane_order_512(__m512i v) {
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(order, v);
}

TVX_AVX512 inline __m512i luma32_512(__m512i a, __m512i b) {
  const __m512i coef = _mm512_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i bias = _mm512_set1_epi32(kLumaBias);
  const __m512i sa = _mm512_dpbusd_epi32(bias, coef, _mm512_xor_si512(a, flip));
  const __m512i sb = _mm512_dpbusd_epi32(bias, coef, _mm512_xor_si512(b, flip));
  return _mm512_srli_epi16(_mm512_packus_epi32(sa, sb), 8);
}

TVX_AVX512 inline __m512i luma64_512(__m512i a, __m512i b, __m512i c, __m512i d) {
  return lane_order_512(_mm512_packus_epi16(luma32_512(a, b), luma32_512(c, d)));
}

// Rounded channel means of the eight 2 x 2 blocks of sixteen pixels of two
// rows, as 16-bit lanes B, G, R, A per block (two blocks a 128-bit lane).
TVX_AVX512 inline __m512i means8_512(__m512i top, __m512i bottom) {
  const __m512i pairs = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i two = _mm512_set1_epi16(2);
  const __m512i t = _mm512_maddubs_epi16(_mm512_shuffle_epi8(top, pairs), ones);
  const __m512i b = _mm512_maddubs_epi16(_mm512_shuffle_epi8(bottom, pairs), ones);
  return _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(t, b), two), 2);
}

// Means of sixteen blocks as bytes B, G, R, A per block, blocks in order.
TVX_AVX512 inline __m512i means16_512(__m512i t0, __m512i b0, __m512i t1, __m512i b1) {
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm512_permutexvar_epi64(order, _mm512_packus_epi16(means8_512(t0, b0), means8_512(t1, b1)));
}

TVX_AVX512 inline __m512i chroma32_512(__m512i lo, __m512i hi, __m512i coef) {
  const __m512i bias = _mm512_set1_epi32(128 * 256);
  const __m512i s_lo = _mm512_dpbusd_epi32(bias, lo, coef);
  const __m512i s_hi = _mm512_dpbusd_epi32(bias, hi, coef);
  return _mm512_srli_epi16(_mm512_packus_epi32(s_lo, s_hi), 8);
}

TVX_AVX512 std::uint32_t rows_avx512(const std::uint8_t* row0, const std::uint8_t* row1,
                                     std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                     std::uint8_t* u, std::uint8_t* v) {
  const __m512i ucoef = _mm512_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0
  const __m512i vcoef = _mm512_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  std::uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    const std::uint8_t* s0 = row0 + std::size_t{x} * 4;
    const std::uint8_t* s1 = row1 + std::size_t{x} * 4;
    const __m512i a0 = _mm512_loadu_si512(s0), a1 = _mm512_loadu_si512(s0 + 64);
    const __m512i a2 = _mm512_loadu_si512(s0 + 128), a3 = _mm512_loadu_si512(s0 + 192);
    const __m512i b0 = _mm512_loadu_si512(s1), b1 = _mm512_loadu_si512(s1 + 64);
    const __m512i b2 = _mm512_loadu_si512(s1 + 128), b3 = _mm512_loadu_si512(s1 + 192);
    _mm512_storeu_si512(y0 + x, luma64_512(a0, a1, a2, a3));
    _mm512_storeu_si512(y1 + x, luma64_512(b0, b1, b2, b3));

    const __m512i m_lo = means16_512(a0, b0, a1, b1);  // blocks 0 to 15
    const __m512i m_hi = means16_512(a2, b2, a3, b3);  // blocks 16 to 31
    const __m512i uv =
        lane_order_512(_mm512_packus_epi16(chroma32_512(m_lo, m_hi, ucoef), chroma32_512(m_lo, m_hi, vcoef)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
  }
  // A rest of 32 pixels or more (widths such as 1366) at half the width.
  return x + rows_avx2(row0 + std::size_t{x} * 4, row1 + std::size_t{x} * 4, width - x, y0 + x, y1 + x, u + x / 2,
                       v + x / 2);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool has_avx_vnni() {
  static const bool yes = has_avx2() && __builtin_cpu_supports("avxvnni");
  return yes;
}

bool has_avx512() {
  static const bool yes = has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return yes;
}

#endif  // TVX_CONVERT_X86

}  // namespace

std::vector<ConvertKernel> available_convert_kernels() {
  std::vector<ConvertKernel> kernels{ConvertKernel::scalar};
#ifdef TVX_CONVERT_X86
  kernels.push_back(ConvertKernel::sse2);
  if (has_avx2()) kernels.push_back(ConvertKernel::avx2);
  if (has_avx_vnni()) kernels.push_back(ConvertKernel::avx_vnni);
  if (has_avx512()) kernels.push_back(ConvertKernel::avx512);
#endif
  return kernels;
}

const char* convert_kernel_name(ConvertKernel kernel) {
  switch (kernel) {
    case ConvertKernel::scalar: return "scalar";
    case ConvertKernel::sse2: return "sse2";
    case ConvertKernel::avx2: return "avx2";
    case ConvertKernel::avx_vnni: return "avx_vnni";
    case ConvertKernel::avx512: return "avx512";
  }
  return "?";
}

void convert_bgra_to_i420_with(ConvertKernel kernel, const std::uint8_t* bgra,
                               std::uint32_t width, std::uint32_t height, std::uint8_t* i420) {
  RowKernel rows = nullptr;
#ifdef TVX_CONVERT_X86
  if (kernel == ConvertKernel::sse2) rows = rows_sse2;
  if (kernel == ConvertKernel::avx2 && has_avx2()) rows = rows_avx2;
  if (kernel == ConvertKernel::avx_vnni && has_avx_vnni()) rows = rows_avx_vnni;
  if (kernel == ConvertKernel::avx512 && has_avx512()) rows = rows_avx512;
#else
  (void)kernel;
#endif
  convert_with(rows, bgra, width, height, i420);
}

ConvertKernel best_convert_kernel() {
  static const ConvertKernel best = available_convert_kernels().back();
  return best;
}

void convert_bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                          std::uint8_t* i420) {
  convert_bgra_to_i420_with(best_convert_kernel(), bgra, width, height, i420);
}

}  // namespace tolvexan::host
