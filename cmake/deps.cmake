# Every third-party library, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
if(TOLVEXAN_TESTS)
  find_package(GTest REQUIRED CONFIG)
endif()
if(TOLVEXAN_BENCH AND NOT TOLVEXAN_FUZZ)
  find_package(benchmark REQUIRED CONFIG)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(USRSCTP REQUIRED IMPORTED_TARGET usrsctp)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(GL REQUIRED IMPORTED_TARGET gl)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xtst xrandr xfixes xdamage)

# libyuv ships no pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(tolvexan_libyuv INTERFACE)
target_include_directories(tolvexan_libyuv INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(tolvexan_libyuv INTERFACE ${LIBYUV_LIBRARY})
add_library(deps::libyuv ALIAS tolvexan_libyuv)

# Boost.Asio and Beast, header-only, with C++20 coroutines.
add_library(tolvexan_asio INTERFACE)
target_link_libraries(tolvexan_asio INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# Asio and Beast are compiled once, in base/src/asio_compiled.cpp, rather
# than inline in every file that uses them.
target_compile_definitions(tolvexan_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
add_library(deps::asio ALIAS tolvexan_asio)
