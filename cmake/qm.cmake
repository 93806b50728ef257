# qm_library(<sub> SOURCES ... DEPS ...): the library target qm_<sub> for src/<sub>.
# Headers are included as "<sub>/<file>.h" from src/.
function(qm_library sub)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${sub} STATIC ${A_SOURCES})
  target_include_directories(qm_${sub} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${sub} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# qm_test(<name> SOURCES ... DEPS ...): a GoogleTest executable registered with CTest,
# one CTest test per GoogleTest case. Tests run from the build tree with QM_SOURCE_DIR
# and QM_BINARY_DIR set so fixtures can find tools and data.
function(qm_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qm_testsupport GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()

# Adds every <top>/<subsystem>/ folder that has a CMakeLists.txt.
macro(qm_add_subsystem_dirs top)
  foreach(sub IN LISTS QM_SUBSYSTEMS)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${top}/${sub}/CMakeLists.txt)
      add_subdirectory(${top}/${sub})
    endif()
  endforeach()
endmacro()
