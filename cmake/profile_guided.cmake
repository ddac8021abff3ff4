# Profile-guided optimisation of the rendering code (GCC, native Release
# builds). A second, instrumented build of the renderer in <build>/pgo-training
# renders the embedded song on one thread; its counts then steer how the
# engine and the render loops are compiled here: which branches are laid out
# as the fall-through, what is inlined, which loops are unrolled. None of that
# touches the arithmetic (the numerics flags hold in both builds), so the
# bytes a song renders to are the same with and without it.
#
#   CORVANELLE_PGO                   use the profile (default: on where it applies)
#   CORVANELLE_PGO_TRAINING_PROFILE  set by this file for the instrumented build only

set(corvanelle_pgo_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CMAKE_CROSSCOMPILING
   AND NOT CORVANELLE_SANITIZE AND NOT CORVANELLE_TSAN AND NOT CORVANELLE_FUZZ AND NOT CORVANELLE_EXACT_ROUNDING
   AND NOT CORVANELLE_PGO_TRAINING_PROFILE)
  set(corvanelle_pgo_default ON)
endif()
option(CORVANELLE_PGO "Optimise the rendering code with a profile of training renders (GCC)" ${corvanelle_pgo_default})

set(CORVANELLE_PGO_TRAINING_PROFILE "" CACHE PATH
    "Internal: the instrumented build writes its profile here")
mark_as_advanced(CORVANELLE_PGO_TRAINING_PROFILE)

# Profile files are named after the object files' paths below the build
# directory, so the two builds' files meet in one directory.
if(CORVANELLE_PGO_TRAINING_PROFILE)
  add_compile_options(-fprofile-generate=${CORVANELLE_PGO_TRAINING_PROFILE} -fprofile-update=single
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  add_link_options(-fprofile-generate)
endif()

# Call once the targets exist: compiles TARGETS with the profile.
function(corvanelle_profile_guided)
  if(CORVANELLE_PGO_TRAINING_PROFILE)
    # Named apart, so that nothing looking for the renderer in a build
    # directory finds the instrumented one.
    set_target_properties(corvanelle-render PROPERTIES OUTPUT_NAME corvanelle-render-instrumented)
  endif()
  if(NOT CORVANELLE_PGO)
    return()
  endif()
  if(CORVANELLE_PGO_TRAINING_PROFILE)
    message(FATAL_ERROR "CORVANELLE_PGO and CORVANELLE_PGO_TRAINING_PROFILE exclude each other")
  endif()
  include(ExternalProject)
  set(training_dir ${CMAKE_BINARY_DIR}/pgo-training)
  set(profile_dir ${CMAKE_BINARY_DIR}/pgo-profile)
  set(render ${training_dir}/bin/corvanelle-render-instrumented)
  ExternalProject_Add(corvanelle_pgo_instrumented
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${training_dir}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    # The same compiler and flags: a function compiled differently would not
    # match its profile.
    CMAKE_CACHE_ARGS -DCMAKE_MAKE_PROGRAM:FILEPATH=${CMAKE_MAKE_PROGRAM}
                     -DCMAKE_C_FLAGS:STRING=${CMAKE_C_FLAGS} -DCMAKE_CXX_FLAGS:STRING=${CMAKE_CXX_FLAGS}
                     -DCMAKE_C_FLAGS_RELEASE:STRING=${CMAKE_C_FLAGS_RELEASE}
                     -DCMAKE_CXX_FLAGS_RELEASE:STRING=${CMAKE_CXX_FLAGS_RELEASE}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCORVANELLE_TESTS=OFF -DCORVANELLE_BENCH=OFF
               -DCORVANELLE_PGO=OFF -DCORVANELLE_PGO_TRAINING_PROFILE=${profile_dir}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${training_dir} --target corvanelle-render
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${render}
    INSTALL_COMMAND ""
    EXCLUDE_FROM_ALL ON)

  # The embedded song on one thread, from an empty profile. (Adding the test
  # songs of bench/songs, or a render on two threads, made both the embedded
  # song and the test song with many voices render slower.) Code the
  # training never runs is optimised as without a profile.
  set(work ${training_dir}/renders)
  set(stamp ${profile_dir}/trained.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${profile_dir} ${work}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
    COMMAND ${render} --threads 1 --out ${work}/embedded.wav
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${render} corvanelle_pgo_instrumented
    COMMENT "Training render for profile-guided optimisation"
    VERBATIM)
  add_custom_target(corvanelle_pgo_profile DEPENDS ${stamp})

  foreach(target ${ARGN})
    # An object compiles after the training, so its profile always matches
    # its source.
    add_dependencies(${target} corvanelle_pgo_profile)
    # A function whose profile does not match is warned about and compiled
    # without it rather than failing the build.
    target_compile_options(${target} PRIVATE -fprofile-use=${profile_dir} -fprofile-partial-training
                           -fprofile-prefix-path=${CMAKE_BINARY_DIR} -Wno-missing-profile
                           -Wno-error=coverage-mismatch)
  endforeach()
endfunction()
