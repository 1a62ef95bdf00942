# SPDX-License-Identifier: Apache-2.0
# FindJNI looks for the JDK under JAVA_HOME and a few fixed places. Where JAVA_HOME is unset,
# take the JDK that holds the javac find_package(Java) found: /usr/bin/javac is a chain of
# symbolic links (Debian's alternatives) ending in <jdk>/bin/javac.
if(NOT JAVA_HOME AND "$ENV{JAVA_HOME}" STREQUAL "" AND Java_JAVAC_EXECUTABLE)
  file(REAL_PATH "${Java_JAVAC_EXECUTABLE}" _halverin_javac)
  get_filename_component(_halverin_jdk "${_halverin_javac}" DIRECTORY)
  get_filename_component(_halverin_jdk "${_halverin_jdk}" DIRECTORY)
  if(EXISTS "${_halverin_jdk}/include/jni.h")
    set(JAVA_HOME "${_halverin_jdk}" CACHE PATH "The JDK the natives are built against")
    message(STATUS "JDK from javac: ${JAVA_HOME}")
  endif()
endif()
