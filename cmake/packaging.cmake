# ---- Shipping: the self-loading release jar, install rules (GNUInstallDirs, DESTDIR) and the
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
elseif(_halverin_cpu STREQUAL "arm64")
  set(_halverin_cpu aarch64)
endif()
set(HALVERIN_NATIVE_PLATFORM "${_halverin_os}-${_halverin_cpu}")

set(HALVERIN_RELEASE_JAR ${CMAKE_BINARY_DIR}/java/halverin-${PROJECT_VERSION}.jar)
set(HALVERIN_CLASSES_JAR ${CMAKE_BINARY_DIR}/java/halverin-classes-${PROJECT_VERSION}.jar)
add_custom_command(OUTPUT ${HALVERIN_RELEASE_JAR} ${HALVERIN_CLASSES_JAR}
  COMMAND ${CMAKE_COMMAND} -DJAR_TOOL=${Java_JAR_EXECUTABLE} -DCLASSES=${HALVERIN_JAR}
    "-DLIBS=$<TARGET_FILE:halverin>|$<TARGET_FILE:halverinssl>|$<TARGET_FILE:halverinssl_npn>"
    -DPLATFORM=${HALVERIN_NATIVE_PLATFORM} -DSTAGE=${CMAKE_BINARY_DIR}/jar-stage -DVERSION=${PROJECT_VERSION}
    -DOUT=${HALVERIN_RELEASE_JAR} -DOUT_CLASSES=${HALVERIN_CLASSES_JAR} -P ${CMAKE_CURRENT_LIST_DIR}/make_jar.cmake
  DEPENDS halverin halverinssl halverinssl_npn halverin_java ${HALVERIN_JAR} ${CMAKE_CURRENT_LIST_DIR}/make_jar.cmake
  COMMENT "Jar halverin-${PROJECT_VERSION}.jar with the libraries for ${HALVERIN_NATIVE_PLATFORM}" VERBATIM)
add_custom_target(halverin_release_jar ALL DEPENDS ${HALVERIN_RELEASE_JAR} ${HALVERIN_CLASSES_JAR})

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
install(FILES ${HALVERIN_CLASSES_JAR} DESTINATION ${CMAKE_INSTALL_DATADIR}/java
  RENAME halverin-${PROJECT_VERSION}.jar COMPONENT java)
install(FILES ${_halverin_link_dir}/halverin.jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT java)

# ---- Debian packages: libhalverin-jni (the libraries) and libhalverin-java (the jar), which
# depends on the first at the same version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halverin)
set(CPACK_PACKAGE_VENDOR halverin)
set(CPACK_PACKAGE_CONTACT "halverin maintainers <halverin@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL jni java)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JNI_PACKAGE_NAME libhalverin-jni)
set(CPACK_DEBIAN_JNI_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_JNI_PACKAGE_RECOMMENDS libisal2)  # CRC-64 through ISA-L, opened at run time when present
set(CPACK_COMPONENT_JNI_DESCRIPTION "native libraries of the halverin Java application server
libhalverin (sockets, files, processes, profiling, /proc statistics) and the TLS
libraries libhalverinssl and libhalverinssl_npn (OpenSSL 3), in the directory the
JVM searches for JNI libraries.")
set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libhalverin-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_JAVA_DEPENDS jni)
set(CPACK_COMPONENT_JAVA_DESCRIPTION "Java classes of the halverin native libraries
The com.quendo classes whose native methods libhalverin-jni implements, as
/usr/share/java/halverin.jar.")
include(CPack)
