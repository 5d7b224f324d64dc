// The fonts and icons of the windows, carried in the program's image. The
// assembler copies each file as it stands (no source array to compile);
// assets.hpp declares the symbols. The folder of the files comes with -I.
#define ASSET(name, file)          \
  .section .rodata.tvx_assets, "a"; \
  .balign 16;                       \
  .global name##_begin;             \
  .global name##_end;               \
  name##_begin:                     \
  .incbin file;                     \
  name##_end:                       \
  .byte 0

ASSET(tvx_font_poppins, "fonts/Poppins-Regular.ttf")
ASSET(tvx_font_poppins_medium, "fonts/Poppins-Medium.ttf")
ASSET(tvx_font_space_grotesk, "fonts/SpaceGrotesk-SemiBold.ttf")
ASSET(tvx_font_jetbrains_mono, "fonts/JetBrainsMono-Regular.ttf")
ASSET(tvx_icon_256, "icon/icon-256.png")
ASSET(tvx_icon_64, "icon/icon-64.png")

.section .note.GNU-stack, "", @progbits
