# cmake -P make_jar.cmake: the release jars from the class jar and the three libraries.
#   JAR_TOOL  the JDK's jar command          CLASSES  the jar of the compiled com.quendo classes
#   LIBS      the libraries, |-separated      PLATFORM OS-CPU directory name, e.g. linux-x86_64
#   STAGE     scratch directory               VERSION  the project's version
#   OUT       the self-loading jar (classes and libraries)
#   OUT_CLASSES  the classes alone, for systems whose packages put the libraries on java.library.path
file(REMOVE_RECURSE "${STAGE}")
file(ARCHIVE_EXTRACT INPUT "${CLASSES}" DESTINATION "${STAGE}/classes")
# The jar tool writes a new manifest.
file(REMOVE_RECURSE "${STAGE}/classes/META-INF")

set(native "${STAGE}/native/META-INF/native")
string(REPLACE "|" ";" LIBS "${LIBS}")
set(sums "")
foreach(lib ${LIBS})
  get_filename_component(name "${lib}" NAME)
  file(COPY "${lib}" DESTINATION "${native}/${PLATFORM}")
  file(SHA256 "${lib}" sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${native}/${PLATFORM}/SHA256SUMS" "${sums}")
file(WRITE "${native}/PLATFORMS" "${PLATFORM}\n")
file(WRITE "${STAGE}/MANIFEST.MF" "Implementation-Title: halverin\nImplementation-Version: ${VERSION}\n"
  "Automatic-Module-Name: com.quendo.halverin\n")

foreach(out "${OUT}" "${OUT_CLASSES}")
  file(REMOVE "${out}")
endforeach()
execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUT}" --manifest "${STAGE}/MANIFEST.MF"
    -C "${STAGE}/classes" . -C "${STAGE}/native" . COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUT_CLASSES}" --manifest "${STAGE}/MANIFEST.MF"
    -C "${STAGE}/classes" . COMMAND_ERROR_IS_FATAL ANY)
