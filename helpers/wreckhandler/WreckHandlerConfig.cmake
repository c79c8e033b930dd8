# find_package(WreckHandler): the targets WreckHandler::wreckhandler (shared)
# and WreckHandler::wreckhandler_static.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/WreckHandlerTargets.cmake)
