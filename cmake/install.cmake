# Installation and packaging: the velkori tool, velkori-batch,
# velkori-preview (installed from scripts/preview) and their man pages; the package libraries with one
# public header each; a CMake package config (find_package(velkori) gives
# velkori::raster, velkori::parallel, velkori::clone, velkori::transform,
# velkori::sheet, velkori::f64 and the tool as velkori::velkori); a pkg-config file; and a
# Debian package through CPack.
#
# Headers keep their tree layout below include/velkori/, and the package
# targets carry include/ alone, so users write <velkori/transform/transform.h>
# and no generic name (raster/raster.h) comes onto their include path. The
# public headers include each other relative to their own directory
# ("../raster/raster.h"), which holds both in the tree and in the install.
# The build tree offers the same <velkori/...> form for projects that add
# velkori as a subdirectory.

# Package name, its directory and its public header.
set(velkori_public_headers
  f64 math/f64 clamp.h
  raster raster raster.h
  parallel parallel parallel.h
  clone clone clone.h
  transform transform transform.h
  sheet sheet sheet.h)

set(velkori_packages)
set(velkori_build_include ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${velkori_build_include})
file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${velkori_build_include}/velkori SYMBOLIC)

include(GNUInstallDirs)
while(velkori_public_headers)
  list(POP_FRONT velkori_public_headers pkg dir header)
  list(APPEND velkori_packages ${pkg})
  set_target_properties(velkori_${pkg} PROPERTIES EXPORT_NAME ${pkg})
  target_compile_features(velkori_${pkg} INTERFACE cxx_std_20)
  target_include_directories(velkori_${pkg} INTERFACE
    $<BUILD_INTERFACE:${velkori_build_include}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  get_target_property(velkori_type velkori_${pkg} TYPE)
  if(NOT velkori_type STREQUAL "INTERFACE_LIBRARY")
    # Static archives that other people's shared libraries can link.
    set_target_properties(velkori_${pkg} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  list(APPEND velkori_header_files ${dir}/${header})
endwhile()
add_executable(velkori::velkori ALIAS velkori)

option(VELKORI_INSTALL "Generate the install rules and the Debian package" ${PROJECT_IS_TOP_LEVEL})
if(NOT VELKORI_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)
set(velkori_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velkori)

# ------------------------------------------------------------ tools and man pages

if(BUILD_SHARED_LIBS)
  # Installed shared libraries find each other, and the tool finds them,
  # wherever the prefix is. 0.x releases break compatibility at each minor.
  set_target_properties(velkori velkori-batch PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  foreach(pkg IN LISTS velkori_packages)
    get_target_property(velkori_type velkori_${pkg} TYPE)
    if(velkori_type STREQUAL "SHARED_LIBRARY")
      set_target_properties(velkori_${pkg} PROPERTIES INSTALL_RPATH "$ORIGIN"
        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    endif()
  endforeach()
endif()
install(TARGETS velkori EXPORT velkoriTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# velkori-batch runs the velkori in its own directory.
install(TARGETS velkori-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/preview
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME velkori-preview)

# Manual pages go out compressed, as Debian installs them.
set(velkori_man_pages)
foreach(page velkori.1 velkori-batch.1 velkori-preview.1)
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${page} ${out}
    COMMAND gzip -9nf ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${page}
    COMMENT "Compressing ${page}"
    VERBATIM)
  list(APPEND velkori_man_pages ${out}.gz)
endforeach()
add_custom_target(velkori_man ALL DEPENDS ${velkori_man_pages})
install(FILES ${velkori_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ------------------------------------------------------------ libraries

foreach(file IN LISTS velkori_header_files)
  get_filename_component(dir ${file} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velkori/${dir})
endforeach()

list(TRANSFORM velkori_packages PREPEND velkori_ OUTPUT_VARIABLE velkori_targets)
install(TARGETS ${velkori_targets}
  EXPORT velkoriTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT velkoriTargets NAMESPACE velkori:: DESTINATION ${velkori_cmake_dir})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/velkoriConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velkoriConfig.cmake
  INSTALL_DESTINATION ${velkori_cmake_dir})
# 0.x releases promise compatibility within a minor version only.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/velkoriConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velkoriConfig.cmake
              ${PROJECT_BINARY_DIR}/velkoriConfigVersion.cmake
        DESTINATION ${velkori_cmake_dir})

# ------------------------------------------------------------ pkg-config

# The link line follows the targets' own dependencies, private ones included
# (an archive needs them all): every library comes before the libraries it
# uses, so a program that uses any one package links. Interface libraries
# (f64) carry no archive.
function(velkori_pc_visit target)
  get_property(seen GLOBAL PROPERTY velkori_pc_seen)
  if(target IN_LIST seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY velkori_pc_seen ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  if(NOT deps)
    set(deps)
  endif()
  foreach(dep IN LISTS deps)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(dep MATCHES "^velkori_")
      velkori_pc_visit(${dep})
    elseif(dep STREQUAL "ZLIB::ZLIB")
      set_property(GLOBAL APPEND PROPERTY velkori_pc_modules zlib)
    elseif(dep STREQUAL "PkgConfig::LIBDEFLATE")
      set_property(GLOBAL APPEND PROPERTY velkori_pc_modules libdeflate)
    elseif(dep STREQUAL "Threads::Threads")
      set_property(GLOBAL PROPERTY velkori_pc_threads TRUE)
    else()
      message(FATAL_ERROR "velkori.pc: ${target} links ${dep}, which has no pkg-config form here")
    endif()
  endforeach()
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY velkori_pc_order ${target})
  endif()
endfunction()
foreach(target IN LISTS velkori_targets)
  velkori_pc_visit(${target})
endforeach()
get_property(velkori_pc_order GLOBAL PROPERTY velkori_pc_order)
get_property(velkori_pc_modules GLOBAL PROPERTY velkori_pc_modules)
list(JOIN velkori_pc_modules " " velkori_pc_modules)
get_property(velkori_pc_threads GLOBAL PROPERTY velkori_pc_threads)
list(REVERSE velkori_pc_order)
list(TRANSFORM velkori_pc_order REPLACE "^velkori_" "-lvelkori_")
list(JOIN velkori_pc_order " " velkori_pc_libs)

# Archives need their dependencies on the link line; shared libraries carry
# them and list them as private.
set(velkori_pc_requires "")
set(velkori_pc_libs_private "")
if(BUILD_SHARED_LIBS)
  if(velkori_pc_modules)
    set(velkori_pc_requires "Requires.private: ${velkori_pc_modules}")
  endif()
  if(velkori_pc_threads)
    set(velkori_pc_libs_private "Libs.private: -pthread")
  endif()
else()
  if(velkori_pc_modules)
    set(velkori_pc_requires "Requires: ${velkori_pc_modules}")
  endif()
  if(velkori_pc_threads)
    string(APPEND velkori_pc_libs " -pthread")
  endif()
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(velkori_pc_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(velkori_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# Written at install time, so that the prefix is the one installed into
# (cmake --install --prefix, or /usr inside the Debian package).
install(CODE "
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(VELKORI_PC_LIBDIR [[${velkori_pc_LIBDIR}]])
  set(VELKORI_PC_INCLUDEDIR [[${velkori_pc_INCLUDEDIR}]])
  set(VELKORI_PC_REQUIRES [[${velkori_pc_requires}]])
  set(VELKORI_PC_LIBS [[${velkori_pc_libs}]])
  set(VELKORI_PC_LIBS_PRIVATE [[${velkori_pc_libs_private}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/velkori.pc.in]] [[${PROJECT_BINARY_DIR}/velkori.pc]] @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/velkori.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ------------------------------------------------------------ Debian package

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian's maintainer field needs a name and a mail address.
set(VELKORI_MAINTAINER "velkori developers <velkori@example.org>" CACHE STRING
    "Maintainer of the Debian package, as: Name <address>")

# The package carries the licence as a machine-readable Debian copyright file
# (the text of LICENSE, reflowed into its fields) and a Debian changelog, in
# share/doc/velkori; a plain install has neither. CPack runs the script
# below into its staging directory (DESTDIR).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE velkori_license)
# LICENSE: a title line, a blank, the copyright line, a blank, the text.
list(POP_FRONT velkori_license velkori_license_title velkori_license_blank
     velkori_license_holder velkori_license_blank)
string(REGEX REPLACE "^Copyright \\(c\\) " "" velkori_license_holder "${velkori_license_holder}")
set(velkori_copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: velkori\n\n"
    "Files: *\n"
    "Copyright: ${velkori_license_holder}\n"
    "License: Expat\n")
foreach(line IN LISTS velkori_license)
  if(line STREQUAL "")
    list(APPEND velkori_copyright " .\n")
  else()
    list(APPEND velkori_copyright " ${line}\n")
  endif()
endforeach()
string(JOIN "" velkori_copyright ${velkori_copyright})
set(velkori_deb_docs ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${velkori_deb_docs}/copyright "${velkori_copyright}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${velkori_deb_docs}/changelog @ONLY)
file(WRITE ${velkori_deb_docs}/install.cmake "
if(NOT DEFINED ENV{DESTDIR})
  message(FATAL_ERROR \"the Debian files are installed by CPack only\")
endif()
set(doc \"\$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/velkori\")
file(MAKE_DIRECTORY \"\${doc}\")
file(COPY_FILE [[${velkori_deb_docs}/copyright]] \"\${doc}/copyright\")
file(COPY_FILE [[${velkori_deb_docs}/changelog]] \"\${doc}/changelog\")
execute_process(COMMAND gzip -9nf \"\${doc}/changelog\" COMMAND_ERROR_IS_FATAL ANY)
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkori)
set(CPACK_PACKAGE_VENDOR velkori)
set(CPACK_PACKAGE_CONTACT "${VELKORI_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns a texture into a sprite sheet of it spinning")
set(CPACK_INSTALL_SCRIPTS ${velkori_deb_docs}/install.cmake)
# Debian wants the long description in lines of at most 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "velkori reads a PNG texture and writes a vertical strip of animation frames"
  "in which the texture turns clockwise about its centre, one turn over the"
  "strip. velkori-batch turns whole folders of textures into such strips,"
  "running velkori for each and sharing the processors out among the runs;"
  "velkori-preview makes a web page that plays a strip."
  "The package also holds the C++20 libraries behind the tool (supersampled"
  "rotation, and resizing with seven resampling filters), their headers, a"
  "CMake package config and a pkg-config file.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Linking the libraries needs zlib's and libdeflate's development files.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zlib1g-dev, libdeflate-dev")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
