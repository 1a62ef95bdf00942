# SPDX-License-Identifier: Apache-2.0
# cmake -P make_jar.cmake: a self-loading jar from the class jar and the libraries of one or more
# platforms, and optionally the classes' jar alone.
#   JAR_TOOL  the JDK's jar command          CLASSES  the jar of the compiled com.quendo classes
#   NATIVES   PLATFORM=LIB|LIB|...;...        one entry per OS-CPU directory, e.g. linux-x86_64
#   STAGE     scratch directory               VERSION  the project's version
#   LICENSE   the licence, kept in META-INF/ of each jar
#   OUT       the self-loading jar (classes and libraries)
#   OUT_CLASSES  (optional) the classes alone, for systems whose packages put the libraries on
#                java.library.path
file(REMOVE_RECURSE "${STAGE}")
file(ARCHIVE_EXTRACT INPUT "${CLASSES}" DESTINATION "${STAGE}/classes")
# The jar tool writes a new manifest.
file(REMOVE_RECURSE "${STAGE}/classes/META-INF")
file(COPY "${LICENSE}" DESTINATION "${STAGE}/classes/META-INF")

set(native "${STAGE}/native/META-INF/native")
set(platforms "")
foreach(entry ${NATIVES})
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "NATIVES: \"${entry}\" is not PLATFORM=LIB|LIB...")
  endif()
  set(platform "${CMAKE_MATCH_1}")
  string(REPLACE "|" ";" libs "${CMAKE_MATCH_2}")
  set(sums "")
  foreach(lib ${libs})
    if(NOT EXISTS "${lib}")
      message(FATAL_ERROR "no ${lib} for ${platform}")
    endif()
    get_filename_component(name "${lib}" NAME)
    file(COPY "${lib}" DESTINATION "${native}/${platform}")
    file(SHA256 "${lib}" sum)
    string(APPEND sums "${sum}  ${name}\n")
  endforeach()
  file(WRITE "${native}/${platform}/SHA256SUMS" "${sums}")
  string(APPEND platforms "${platform}\n")
endforeach()
file(WRITE "${native}/PLATFORMS" "${platforms}")
file(WRITE "${STAGE}/MANIFEST.MF" "Implementation-Title: halverin\nImplementation-Version: ${VERSION}\n"
  "Automatic-Module-Name: com.quendo.halverin\n")

foreach(out "${OUT}" "${OUT_CLASSES}")
  if(out)
    file(REMOVE "${out}")
  endif()
endforeach()
execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUT}" --manifest "${STAGE}/MANIFEST.MF"
    -C "${STAGE}/classes" . -C "${STAGE}/native" . COMMAND_ERROR_IS_FATAL ANY)
if(OUT_CLASSES)
  execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUT_CLASSES}" --manifest "${STAGE}/MANIFEST.MF"
      -C "${STAGE}/classes" . COMMAND_ERROR_IS_FATAL ANY)
endif()
