# End-to-end test of corvanelle-song import, run with cmake -P: the source on
# standard output or in a new file, never over an existing one without
# --force, the summary on stderr, a damaged file's message with its byte.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run expect_ok)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${err}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "succeeded but should fail: ${ARGN}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

run(TRUE ${TOOL} import ${EXAMPLE})
if(NOT out MATCHES "pattern drums channel 0" OR NOT err MATCHES "song channel 0 \\(MIDI channel 10\\): 48 notes")
  message(FATAL_ERROR "unexpected import:\n${out}\n${err}")
endif()
set(printed "${out}")

run(TRUE ${TOOL} import ${EXAMPLE} -o ${WORK_DIR}/score.cvsong --quantize 16 --channel-map 10:3)
file(READ ${WORK_DIR}/score.cvsong written)
if(NOT written MATCHES "pattern drums channel 3" OR NOT err MATCHES "quantized: 2 of 93 note starts")
  message(FATAL_ERROR "unexpected import with options:\n${written}\n${err}")
endif()

# An existing file stays as it is without --force, and is replaced with it.
file(WRITE ${WORK_DIR}/keep.cvsong "mine\n")
run(FALSE ${TOOL} import ${EXAMPLE} -o ${WORK_DIR}/keep.cvsong)
file(READ ${WORK_DIR}/keep.cvsong kept)
if(NOT kept STREQUAL "mine\n" OR NOT err MATCHES "keep.cvsong exists already; use --force to replace it")
  message(FATAL_ERROR "an existing file was not kept: ${err}")
endif()
run(TRUE ${TOOL} import ${EXAMPLE} -o ${WORK_DIR}/keep.cvsong --force)
file(READ ${WORK_DIR}/keep.cvsong replaced)
if(NOT replaced STREQUAL printed)
  message(FATAL_ERROR "--force did not write the import")
endif()

# The import compiles.
run(TRUE ${TOOL} compile ${WORK_DIR}/keep.cvsong -o ${WORK_DIR}/score.song)

# A damaged file: its message with the byte, exit status 1, no file.
run(FALSE ${TOOL} import ${DAMAGED} -o ${WORK_DIR}/damaged.cvsong)
if(NOT err MATCHES "chunk_past_file.mid: error: byte 18: chunk \"MTrk\" claims 100 bytes but only 11 follow")
  message(FATAL_ERROR "unexpected message: ${err}")
endif()
if(EXISTS ${WORK_DIR}/damaged.cvsong)
  message(FATAL_ERROR "a failed import left a file")
endif()

run(FALSE ${TOOL} import ${EXAMPLE} --quantize 0)
if(NOT err MATCHES "--quantize takes a note division from 1 to 384")
  message(FATAL_ERROR "unexpected message: ${err}")
endif()
run(TRUE ${TOOL} --help)
if(NOT out MATCHES "import FILE.mid")
  message(FATAL_ERROR "--help does not show import")
endif()
