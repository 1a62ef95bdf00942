# SPDX-License-Identifier: Apache-2.0
# ---- Shipping: the self-loading jar and the classes' jar, install rules (GNUInstallDirs, DESTDIR) and the
# Debian packages made by CPack (cpack -G DEB in the build directory).
include(GNUInstallDirs)

# The jar's directory for this OS and CPU, named as the loader names the running JVM's.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" _halverin_os)
if(_halverin_os STREQUAL "darwin")
  set(_halverin_os macos)
endif()
set(_halverin_cpu "${CMAKE_SYSTEM_PROCESSOR}")
if(_halverin_cpu MATCHES "^(amd64|AMD64)$")
  set(_halverin_cpu x86_64)
elseif(_halverin_cpu MATCHES "^(arm64|aarch64|ARM64)$")
  # Spelled as Java's native jars spell it (Netty's, os-maven-plugin's classifiers).
  set(_halverin_cpu aarch_64)
endif()
set(HALVERIN_NATIVE_PLATFORM "${_halverin_os}-${_halverin_cpu}")

# Three jars, named apart: the self-loading one of this build carries the libraries of its
# platform and is named for it as native jars are (halverin-0.1.0-linux-x86_64.jar,
# halverin-0.1.0-linux-aarch_64.jar); the classes alone keep the plain name (halverin-0.1.0.jar),
# the one they are installed under, beside the libraries' package. With
# -DHALVERIN_JAR_MORE_PLATFORMS="linux-x86_64=DIR;..." (DIR: another build's lib directory) the
# build also makes halverin-0.1.0-linux.jar, one self-loading jar carrying every platform named.
set(HALVERIN_JAR_MORE_PLATFORMS "" CACHE STRING
  "Other builds' libraries for the jar of several platforms, as PLATFORM=LIBDIR;...")
set(HALVERIN_RELEASE_JAR ${CMAKE_BINARY_DIR}/java/halverin-${PROJECT_VERSION}-${HALVERIN_NATIVE_PLATFORM}.jar)
set(HALVERIN_CLASSES_JAR ${CMAKE_BINARY_DIR}/java/halverin-${PROJECT_VERSION}.jar)
set(HALVERIN_MULTI_JAR ${CMAKE_BINARY_DIR}/java/halverin-${PROJECT_VERSION}-${_halverin_os}.jar)
set(_halverin_jar_libs "$<TARGET_FILE:halverin>|$<TARGET_FILE:halverinssl>|$<TARGET_FILE:halverinssl_npn>")
set(_halverin_jar_args -DJAR_TOOL=${Java_JAR_EXECUTABLE} -DCLASSES=${HALVERIN_JAR} -DLICENSE=${CMAKE_SOURCE_DIR}/LICENSE
  -DVERSION=${PROJECT_VERSION})
set(_halverin_jar_deps halverin halverinssl halverinssl_npn halverin_java ${HALVERIN_JAR}
  ${CMAKE_CURRENT_LIST_DIR}/make_jar.cmake ${CMAKE_SOURCE_DIR}/LICENSE)
add_custom_command(OUTPUT ${HALVERIN_RELEASE_JAR} ${HALVERIN_CLASSES_JAR}
  COMMAND ${CMAKE_COMMAND} ${_halverin_jar_args} "-DNATIVES=${HALVERIN_NATIVE_PLATFORM}=${_halverin_jar_libs}"
    -DSTAGE=${CMAKE_BINARY_DIR}/jar-stage -DOUT=${HALVERIN_RELEASE_JAR} -DOUT_CLASSES=${HALVERIN_CLASSES_JAR}
    -P ${CMAKE_CURRENT_LIST_DIR}/make_jar.cmake
  DEPENDS ${_halverin_jar_deps}
  COMMENT "Jar halverin-${PROJECT_VERSION}-${HALVERIN_NATIVE_PLATFORM}.jar with the libraries for ${HALVERIN_NATIVE_PLATFORM}"
  VERBATIM)
set(_halverin_jars ${HALVERIN_RELEASE_JAR} ${HALVERIN_CLASSES_JAR})
if(HALVERIN_JAR_MORE_PLATFORMS)
  set(_natives "${HALVERIN_NATIVE_PLATFORM}=${_halverin_jar_libs}")
  set(_names ${HALVERIN_NATIVE_PLATFORM})
  foreach(entry ${HALVERIN_JAR_MORE_PLATFORMS})
    if(NOT entry MATCHES "^([a-z0-9_]+-[a-z0-9_]+)=(.+)$")
      message(FATAL_ERROR "HALVERIN_JAR_MORE_PLATFORMS: \"${entry}\" is not PLATFORM=LIBDIR")
    endif()
    set(dir "${CMAKE_MATCH_2}")
    set(files ${dir}/libhalverin.so ${dir}/libhalverinssl.so ${dir}/libhalverinssl_npn.so)
    list(JOIN files "|" joined)
    string(APPEND _natives ";${CMAKE_MATCH_1}=${joined}")
    list(APPEND _names ${CMAKE_MATCH_1})
    list(APPEND _halverin_jar_deps ${files})
  endforeach()
  list(JOIN _names ", " _names)
  # One argument for the script: the list's separators must survive the command line.
  string(REPLACE ";" "$<SEMICOLON>" _natives "${_natives}")
  add_custom_command(OUTPUT ${HALVERIN_MULTI_JAR}
    COMMAND ${CMAKE_COMMAND} ${_halverin_jar_args} "-DNATIVES=${_natives}" -DSTAGE=${CMAKE_BINARY_DIR}/jar-stage-multi
      -DOUT=${HALVERIN_MULTI_JAR} -P ${CMAKE_CURRENT_LIST_DIR}/make_jar.cmake
    DEPENDS ${_halverin_jar_deps}
    COMMENT "Jar halverin-${PROJECT_VERSION}-${_halverin_os}.jar with the libraries for ${_names}"
    VERBATIM)
  list(APPEND _halverin_jars ${HALVERIN_MULTI_JAR})
endif()
add_custom_target(halverin_release_jar ALL DEPENDS ${_halverin_jars})

# ---- Install: the libraries where the JVM's library path looks, the jar where Java packages go.
# Debian's OpenJDK searches /usr/lib/<triplet>/jni. GNUInstallDirs picks the triplet from the
# prefix given at configure time, but cpack and `cmake --install --prefix /usr` give the prefix
# at install time, so the directory is decided then, by the same rule.
install(CODE "
  set(_halverin_jni_dir \"${CMAKE_INSTALL_LIBDIR}/jni\")
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\" AND \"${CMAKE_INSTALL_LIBDIR}\" STREQUAL \"lib\"
     AND NOT \"${CMAKE_LIBRARY_ARCHITECTURE}\" STREQUAL \"\" AND EXISTS /etc/debian_version)
    set(_halverin_jni_dir \"lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni\")
  endif()" COMPONENT jni)
install(TARGETS halverin halverinssl halverinssl_npn LIBRARY DESTINATION "\${_halverin_jni_dir}" COMPONENT jni)
set(_halverin_link_dir ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_halverin_link_dir})
file(CREATE_LINK halverin-${PROJECT_VERSION}.jar ${_halverin_link_dir}/halverin.jar SYMBOLIC)
install(FILES ${HALVERIN_CLASSES_JAR} DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT java)
install(FILES ${_halverin_link_dir}/halverin.jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT java)

# ---- Debian packages: libhalverin-jni (the libraries) and libhalverin-java (the jar), which
# depends on the first at the same version. Both carry the machine-readable copyright file and
# the changelog that Debian policy asks of every package.
#
# The maintainer is set when configuring (-DHALVERIN_MAINTAINER="Name <address>"); without it,
# Debian's own DEBFULLNAME and DEBEMAIL, as dch uses them, and else the project's address.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if("$ENV{DEBEMAIL}" MATCHES "<")
    set(_halverin_maintainer "$ENV{DEBEMAIL}")
  elseif(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(_halverin_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(_halverin_maintainer "Halverin Maintainers <$ENV{DEBEMAIL}>")
  endif()
else()
  set(_halverin_maintainer "Halverin Maintainers <halverin@quendo.com>")
endif()
set(HALVERIN_MAINTAINER "${_halverin_maintainer}" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
if(NOT HALVERIN_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+[.][^<>@ ]+>$")
  message(WARNING "HALVERIN_MAINTAINER is \"${HALVERIN_MAINTAINER}\": Debian packages want \"Name <user@host.domain>\"")
endif()
set(HALVERIN_COPYRIGHT "2026 the halverin authors" CACHE STRING "Copyright line of the packages' copyright file")
# Build trees configured before the licence was published keep the old name in their cache.
if(HALVERIN_LICENSE STREQUAL "all-rights-reserved")
  unset(HALVERIN_LICENSE CACHE)
endif()
set(HALVERIN_LICENSE "Apache-2.0" CACHE STRING "License short name of the packages' copyright file")
# The text is no cache entry: the cache keeps only the first line of a value of several lines.
unset(HALVERIN_LICENSE_TEXT CACHE)
set(HALVERIN_LICENSE_TEXT "Licensed under the Apache License, Version 2.0 (the \"License\");
you may not use this file except in compliance with the License.
You may obtain a copy of the License at

    https://www.apache.org/licenses/LICENSE-2.0

Unless required by applicable law or agreed to in writing, software
distributed under the License is distributed on an \"AS IS\" BASIS,
WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
See the License for the specific language governing permissions and
limitations under the License.

On Debian systems, the complete text of the Apache License, Version 2.0
can be found in \"/usr/share/common-licenses/Apache-2.0\".")

# The copyright file (one space before each line of the license text, " ." for a blank one)
# and the changelog compressed as Debian's tools do (gzip -9n: no name or time stamp inside).
set(_halverin_doc ${CMAKE_BINARY_DIR}/packaging/doc)
string(REPLACE "\n\n" "\n.\n" _text "${HALVERIN_LICENSE_TEXT}")
string(REPLACE "\n" "\n " _text " ${_text}")
set(_license_text "${HALVERIN_LICENSE_TEXT}")
set(HALVERIN_LICENSE_TEXT "${_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${_halverin_doc}/copyright @ONLY)
set(HALVERIN_LICENSE_TEXT "${_license_text}")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog _halverin_changelog_head LIMIT_COUNT 1)
if(NOT _halverin_changelog_head MATCHES "^halverin \\(${PROJECT_VERSION}\\) ")
  message(WARNING "cmake/debian/changelog begins \"${_halverin_changelog_head}\": the packages want an entry "
    "for version ${PROJECT_VERSION}, the project's version, at its top")
endif()
find_program(HALVERIN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_halverin_doc}/changelog.gz
  COMMAND ${HALVERIN_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${_halverin_doc}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog VERBATIM)
add_custom_target(halverin_package_doc ALL DEPENDS ${_halverin_doc}/changelog.gz)
foreach(component jni java)
  install(FILES ${_halverin_doc}/copyright ${_halverin_doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libhalverin-${component} COMPONENT ${component})
endforeach()

# Stripped as Debian's dh_strip does: CPack's strip leaves the compiler's .comment section.
find_program(HALVERIN_STRIP NAMES ${CMAKE_STRIP} strip)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB _halverin_libs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_halverin_jni_dir}/libhalverin*.so\")
    foreach(_lib \${_halverin_libs})
      execute_process(COMMAND \"${HALVERIN_STRIP}\" --remove-section=.comment --remove-section=.note
        --strip-unneeded \"\${_lib}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()" COMPONENT jni)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halverin)
set(CPACK_PACKAGE_VENDOR halverin)
set(CPACK_PACKAGE_CONTACT "${HALVERIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVERIN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL jni java)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JNI_PACKAGE_NAME libhalverin-jni)
# A cross build's packages are for its target (CPack would ask dpkg, which names the build machine).
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
endif()
set(CPACK_DEBIAN_JNI_PACKAGE_SHLIBDEPS ON)
# Packages the libraries work better with but do not need; one list element per package.
# libisal2: CRC-64 through ISA-L, opened at run time when present.
set(HALVERIN_JNI_RECOMMENDS libisal2)
if(HALVERIN_JNI_RECOMMENDS)
  list(JOIN HALVERIN_JNI_RECOMMENDS ", " CPACK_DEBIAN_JNI_PACKAGE_RECOMMENDS)
endif()
# The first line is the synopsis; the lines after it stay within 80 columns once dpkg indents them.
set(CPACK_COMPONENT_JNI_DESCRIPTION "native libraries of the halverin Java application server
libhalverin gives the server sockets, files, processes, profiling and /proc
statistics; libhalverinssl and libhalverinssl_npn give it TLS through
OpenSSL 3, without and with protocol negotiation. They are installed in the
directory the JVM searches for JNI libraries.")
set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libhalverin-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_JAVA_DEPENDS jni)
set(CPACK_COMPONENT_JAVA_DESCRIPTION "Java classes of the halverin native libraries
The com.quendo classes whose native methods libhalverin-jni implements, as
/usr/share/java/halverin.jar. They load the libraries from java.library.path.")
include(CPack)
