# The install and package tests build a consumer with the project's own compiler.
target_compile_definitions(install_embed_test PRIVATE
  KMLOG_CXX_COMPILER="${CMAKE_CXX_COMPILER}" KMLOG_VERSION="${PROJECT_VERSION}")
