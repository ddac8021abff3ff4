# End-to-end test of corvanelle-song, run with cmake -P.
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

# Round trip: source -> song -> source -> song gives the same bytes.
run(TRUE ${TOOL} compile ${SONG_SOURCE} -o ${WORK_DIR}/a.song)
run(TRUE ${TOOL} dump ${WORK_DIR}/a.song -o ${WORK_DIR}/a.cvsong)
run(TRUE ${TOOL} compile ${WORK_DIR}/a.cvsong -o ${WORK_DIR}/b.song)
file(SHA256 ${WORK_DIR}/a.song first)
file(SHA256 ${WORK_DIR}/b.song second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "the dump of a.song compiles to different bytes")
endif()
run(TRUE ${TOOL} stats ${WORK_DIR}/b.song)
if(NOT out MATCHES "node definitions reached from the root")
  message(FATAL_ERROR "stats printed: ${out}")
endif()

# A bad source: the message names file, line and column; nothing is written.
run(FALSE ${TOOL} compile ${SOURCE_DIR}/bad.cvsong -o ${WORK_DIR}/bad.song)
if(NOT err MATCHES "bad.cvsong:5:41: error: unknown input 'sustian' of Envelope")
  message(FATAL_ERROR "unexpected message: ${err}")
endif()
if(EXISTS ${WORK_DIR}/bad.song)
  message(FATAL_ERROR "a failed compile left an output file")
endif()

# An invalid song file gets the loader's message.
file(WRITE ${WORK_DIR}/short.song "abc")
run(FALSE ${TOOL} dump ${WORK_DIR}/short.song)
if(NOT err MATCHES "short.song: byte 0: the file is 3 bytes long")
  message(FATAL_ERROR "unexpected message: ${err}")
endif()
# check: warnings with file, line and column and a summary; --strict fails
# on warnings; a source that does not compile fails.
run(TRUE ${TOOL} check ${SOURCE_DIR}/corvanelle-v1.cvsong)
if(NOT out MATCHES "corvanelle-v1.cvsong:[0-9]+:3: warning: pattern 'bassBuild' placed here \\(bars 53-60\\)"
   OR NOT out MATCHES "\ncheck: [0-9]+ warnings\n$")
  message(FATAL_ERROR "check printed: ${out}")
endif()
run(FALSE ${TOOL} check --strict ${SOURCE_DIR}/corvanelle-v1.cvsong)
file(WRITE ${WORK_DIR}/clean.cvsong "tempo 100\nlength 1 bars\n")
run(TRUE ${TOOL} check --strict ${WORK_DIR}/clean.cvsong)
if(NOT out STREQUAL "check: no warnings\n")
  message(FATAL_ERROR "check of a clean song printed: ${out}")
endif()
run(FALSE ${TOOL} check ${SOURCE_DIR}/bad.cvsong)
if(NOT out MATCHES "bad.cvsong:5:41: error: unknown input 'sustian' of Envelope")
  message(FATAL_ERROR "check of a bad song printed: ${out}")
endif()

run(TRUE ${TOOL} --help)
