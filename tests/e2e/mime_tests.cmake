# The MIME translation tests: Python 3 scripts (standard library only) that
# run the real binary and read every copy back with Python's email package.
# A test that cannot run here prints why and exits 77, shown as skipped;
# under CI=true it fails instead.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_FOUND)
  message(STATUS "MIME e2e tests: no python3, not registered")
  return()
endif()

foreach(name shapes corpus)
  add_test(NAME e2e.mime_${name}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/mime_${name}_test.py)
  set_tests_properties(e2e.mime_${name} PROPERTIES
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    ENVIRONMENT "QUILLPOST_BINARY=$<TARGET_FILE:quillpost>;QUILLPOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};QP_MIME_CORPUS=${QP_MIME_CORPUS}")
endforeach()

# UTF-8 end to end; iconv is the oracle.
add_test(NAME e2e.utf8 COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/utf8_e2e_test.py)
set_tests_properties(e2e.utf8 PROPERTIES
  TIMEOUT 600
  SKIP_RETURN_CODE 77
  ENVIRONMENT "QUILLPOST_BINARY=$<TARGET_FILE:quillpost>;QUILLPOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};QP_MIME_CORPUS=${QP_MIME_CORPUS}")
