include(GoogleTest)

# A library from every .cpp in DIR (none yet: an interface library that only carries the headers).
# Its users include its headers by folder ("common/result.h"): the include directory is DIR's parent.
function(velloran_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  get_filename_component(include_dir "${dir}" DIRECTORY)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${include_dir}")
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${include_dir}")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# A GoogleTest program per test file; ctest names its cases "<area>_<Suite>.<Case>".
# velloran_test(settings SOURCES settings_test.cpp LIBS velloran_desktop [WEBKIT])
# Every one links fixture_process, which checks the children a test starts or forks,
# fixture_private_home, which gives it a HOME and XDG folders of its own, and fixture_decoder,
# which names the tests' decoder program.
# PROCESSORS: how many processors each case keeps busy (ggml's compute threads spin while they
# wait for each other, so cases that run models must not share the machine's processors with
# more such cases than it has).
function(velloran_test area)
  cmake_parse_arguments(ARG "WEBKIT" "TIMEOUT;PROCESSORS" "SOURCES;LIBS" ${ARGN})
  add_executable(${area}_test ${ARG_SOURCES})
  target_link_libraries(${area}_test PRIVATE ${ARG_LIBS} fixture_process fixture_private_home fixture_decoder GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests' own code is compiled without optimisation, which halves its compile time; the
  # code under test keeps the build's flags.
  target_compile_options(${area}_test PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0> -Wno-subobject-linkage)
  # Its files are compiled together, eight to a unit: most of a test file's compile time goes to the
  # headers it shares with its neighbours. (So helpers in a file's anonymous namespace need names
  # of their own within the program, or a namespace named after the file; GCC's warning about such
  # helpers, which it gives once their file is included by another, is off.)
  set_target_properties(${area}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(VELLORAN_HAVE_LLD)
    target_link_options(${area}_test PRIVATE -fuse-ld=lld)
  endif()
  target_compile_definitions(${area}_test PRIVATE
    VELLORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELLORAN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELLORAN_DEPS_DIR="${VELLORAN_DEPS_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The sanitizer build is unoptimised and instrumented: its cases run about three times slower.
  if(VELLORAN_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  # Test programs may link the language-model runtime binding, directly or through the desktop.
  velloran_check_no_ggml_exports(${area}_test)
  # Empty values vanish from the list of properties: only those that are set are passed on.
  set(properties TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${ARG_PROCESSORS})
  # WEBKIT: the cases run GTK and WebKit. GLib and JavaScriptCore have no frame pointers, so the
  # sanitizer build records whole stacks for them: their own leaks are then told by their
  # functions (scripts/lsan.supp), and a leak of ours in a callback they made keeps our frames.
  if(ARG_WEBKIT AND VELLORAN_SANITIZE)
    list(APPEND properties ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=path_list_append:fast_unwind_on_malloc=0")
  endif()
  # Names without the printed parameter values, which hold spaces and, for some types, the bytes
  # of pointers. (A case that skips itself is recorded by ctest as not run, never as passed.)
  gtest_discover_tests(${area}_test
    TEST_PREFIX "${area}_"
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# Tests that are not velloran_test programs (scripts, Node) get a HOME and XDG folders of their
# own below the build folder, so that nothing they start uses the home of whoever runs them:
#   velloran_private_home(<test> ...)   in the folder that added the tests
function(velloran_private_home)
  foreach(test IN LISTS ARGN)
    set(home "${PROJECT_BINARY_DIR}/test-homes/${test}")
    file(MAKE_DIRECTORY "${home}/runtime")
    file(CHMOD "${home}/runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "HOME=set:${home}" "XDG_CONFIG_HOME=set:${home}/config" "XDG_DATA_HOME=set:${home}/data"
      "XDG_CACHE_HOME=set:${home}/cache" "XDG_STATE_HOME=set:${home}/state" "XDG_RUNTIME_DIR=set:${home}/runtime")
  endforeach()
endfunction()

# No executable may export ggml symbols: libllama would bind to whisper's older ggml copy.
function(velloran_check_no_ggml_exports target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -P "${PROJECT_SOURCE_DIR}/cmake/check-no-ggml-exports.cmake"
    VERBATIM)
endfunction()

# A generated model for tests (writers in tests/fixtures/models, run with Debian's python3):
#   velloran_model_fixture(whisper OUTPUT <file> [TEXT <text>] [ARGS <writer options>])
#   velloran_model_fixture(gguf OUTPUT <file> [TEXT <text>])
#   velloran_model_fixture(onnx OUTPUT <file>)                      the ONNX demo model
#   velloran_model_fixture(my_gen.py OUTPUT <file> [ARGS ...])      a generator of your own,
#       relative to the calling folder, that can `import onnx_model` (run as: my_gen.py OUTPUT ARGS)
# Adds the rule that writes OUTPUT; list OUTPUT in a custom target of the same folder.
function(velloran_model_fixture kind)
  cmake_parse_arguments(ARG "" "OUTPUT;TEXT" "ARGS" ${ARGN})
  set(helpers_dir "${PROJECT_SOURCE_DIR}/tests/fixtures/models")
  if(kind MATCHES "[.]py$")
    get_filename_component(writer "${kind}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    set(writer "${helpers_dir}/${kind}_model.py")
  endif()
  file(GLOB helpers "${helpers_dir}/*.py")
  set(args ${ARG_ARGS})
  if(DEFINED ARG_TEXT)
    list(APPEND args --text "${ARG_TEXT}")
  endif()
  add_custom_command(OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${helpers_dir}" PYTHONDONTWRITEBYTECODE=1
            /usr/bin/python3 "${writer}" "${ARG_OUTPUT}" ${args}
    DEPENDS "${writer}" ${helpers}
    COMMENT "Generating ${ARG_OUTPUT}"
    VERBATIM)
endfunction()
