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
pkg_check_modules(FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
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

# Boost.Asio and Beast, with C++20 coroutines. Debug builds compile their
# non-template parts once, in cmake/boost_src.cpp, instead of in every
# source that includes them: at -O0 each of those sources emitted its own
# copy of every inline function of the scheduler, the reactor, the socket
# operations, OpenSSL's engine and Beast's parsers that it used (a tenth to
# a fifth of the compile of a batch that uses them). Optimised builds keep
# the headers alone, so that the compiler can inline across them.
set(boost_separate_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(boost_separate_default ON)
endif()
option(TOLVEXAN_BOOST_SEPARATE "Compile Asio's and Beast's non-template parts once (default: in Debug builds)"
       ${boost_separate_default})
if(TOLVEXAN_BOOST_SEPARATE)
  add_library(tolvexan_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_src.cpp)
  target_link_libraries(tolvexan_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(tolvexan_asio PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
                                                  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
else()
  add_library(tolvexan_asio INTERFACE)
  target_link_libraries(tolvexan_asio INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(tolvexan_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
endif()
add_library(deps::asio ALIAS tolvexan_asio)
