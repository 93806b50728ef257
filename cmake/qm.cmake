# qm_library(<name> [FOLDER <folder>] SOURCES ... [HEADERS ...] [EXCLUDE_HEADERS ...]
#            [PUBLIC ...] [PRIVATE ...])
# The library target qm_<name> for src/<folder> (the folder defaults to <name>).
# Its headers are included as "<folder>/<file>.h": HEADERS (relative to the folder)
# or else every .h below it, less EXCLUDE_HEADERS. PUBLIC lists the libraries its
# headers expose, PRIVATE those only its sources use.
#
# Each target exposes its own headers and no others: they are linked one by one
# into <build>/include/qm_<name>/<folder>/, and that directory is the target's
# public include directory. A source therefore compiles against a folder only when
# its target links the library that owns it (directly, or through a PUBLIC link of
# one it links); an include of a folder it does not link fails to compile.
function(qm_library name)
  cmake_parse_arguments(A "" "FOLDER" "SOURCES;HEADERS;EXCLUDE_HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(NOT A_FOLDER)
    set(A_FOLDER ${name})
  endif()
  set(folder ${PROJECT_SOURCE_DIR}/src/${A_FOLDER})
  if(NOT A_HEADERS)
    file(GLOB_RECURSE A_HEADERS CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
  endif()
  if(A_EXCLUDE_HEADERS)
    list(REMOVE_ITEM A_HEADERS ${A_EXCLUDE_HEADERS})
  endif()
  set(include_root ${PROJECT_BINARY_DIR}/include/qm_${name})
  file(REMOVE_RECURSE ${include_root})
  foreach(header IN LISTS A_HEADERS)
    set(link ${include_root}/${A_FOLDER}/${header})
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${folder}/${header} ${link} SYMBOLIC)
  endforeach()

  add_library(qm_${name} STATIC ${A_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${include_root})
  target_link_libraries(qm_${name} PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
endfunction()

# qm_test(<name> SOURCES ... DEPS ... [TIMEOUT <s>] [FILTER <gtest filter>]): a GoogleTest
# executable registered with CTest, one CTest test per GoogleTest case (only those
# FILTER matches, when given). DEPS are the libraries whose headers the test
# includes. Tests run from the build tree with QM_SOURCE_DIR and QM_BINARY_DIR set
# so fixtures can find tools and data.
function(qm_test name)
  cmake_parse_arguments(A "" "TIMEOUT;FILTER" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qm_testsupport GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(filter)
  if(A_FILTER)
    set(filter TEST_FILTER ${A_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter} PROPERTIES TIMEOUT ${A_TIMEOUT})
endfunction()
