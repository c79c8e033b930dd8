# find_package(WreckHandler): the targets WreckHandler::wreckhandler (shared)
# and WreckHandler::wreckhandler_static, and wreckhandler_add_symbols()
# (WreckHandlerSymbols.cmake) to upload a target's debug file after each build.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/WreckHandlerTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/WreckHandlerSymbols.cmake)
