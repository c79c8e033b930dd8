# wreckhandler_add_symbols(TARGET URL TOKEN)
#
# After each build of TARGET: its debug information goes into a file of its
# own beside it (TARGET_FILE.debug, objcopy --only-keep-debug), TARGET is
# stripped of it (with a debug link to that file, so a local debugger still
# finds it), and the debug file is uploaded to the crash server at URL
# (POST URL/api/symbols, "Authorization: Bearer TOKEN"), which then names
# the frames of crashes of exactly this build. TOKEN "ENV:NAME" reads the
# token from the environment variable NAME at upload time, so that it is
# written neither into the sources nor into the generated build files.
# An upload that fails warns and leaves the build intact; the debug file
# stays to be uploaded later with `wreckyard upload-symbols`.
#
# Run as a script (cmake -P) it is the upload step itself.

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(name "${FILE}" NAME)
  if(TOKEN MATCHES "^ENV:(.+)$")
    set(TOKEN "$ENV{${CMAKE_MATCH_1}}")
  endif()
  execute_process(
    COMMAND "${CURL}" --silent --show-error --fail-with-body --max-time 600
      -H "Authorization: Bearer ${TOKEN}" -H "Content-Type: application/octet-stream"
      --data-binary "@${FILE}" "${URL}/api/symbols?name=${name}"
    RESULT_VARIABLE failed OUTPUT_VARIABLE answer ERROR_VARIABLE problem)
  if(failed)
    message(WARNING "wreckhandler_add_symbols: ${name} not uploaded to ${URL}: ${problem} ${answer}")
  else()
    message(STATUS "wreckhandler_add_symbols: ${name} uploaded: ${answer}")
  endif()
  return()
endif()

set(_WRECKHANDLER_SYMBOLS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(wreckhandler_add_symbols target url token)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "wreckhandler_add_symbols: no objcopy (CMAKE_OBJCOPY) to split the debug file with")
  endif()
  find_program(WRECKHANDLER_CURL curl)
  if(NOT WRECKHANDLER_CURL)
    message(FATAL_ERROR "wreckhandler_add_symbols: curl is needed to upload the debug file")
  endif()
  string(REGEX REPLACE "/+$" "" url "${url}")
  set(binary "$<TARGET_FILE:${target}>")
  set(debug "$<TARGET_FILE:${target}>.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "${binary}" "${debug}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug}" "${binary}"
    COMMAND "${CMAKE_COMMAND}" "-DFILE=${debug}" "-DURL=${url}" "-DTOKEN=${token}" "-DCURL=${WRECKHANDLER_CURL}"
      -P "${_WRECKHANDLER_SYMBOLS_SCRIPT}"
    COMMENT "Splitting off and uploading the debug file of ${target}"
    VERBATIM)
endfunction()
