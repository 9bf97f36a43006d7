# Generates qp_version.hpp into the build tree from the version in project()
# and QP_VERSION_SUFFIX (top-level CMakeLists.txt), so the programs' banner
# and the manual pages take the version from one place.
set(QP_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qp_version.hpp.in
               ${QP_GENERATED_INCLUDE_DIR}/qp_version.hpp @ONLY)
include_directories(${QP_GENERATED_INCLUDE_DIR})
add_library(qp_version INTERFACE)
target_include_directories(qp_version INTERFACE ${QP_GENERATED_INCLUDE_DIR})
