# The source tarball: the tracked files of the commit checked out, as git
# archive packs them (cmake --build BUILD --target dist gives
# BUILD/nemlo-VERSION.tar.gz). The Debian packages are built from it with
# debian/ (scripts/package.sh); CPack is left to a parent project.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  add_custom_target(dist
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} archive --format=tar.gz --prefix=nemlo-${PROJECT_VERSION}/
            -o ${PROJECT_BINARY_DIR}/nemlo-${PROJECT_VERSION}.tar.gz HEAD
    COMMENT "Packing the tracked files into nemlo-${PROJECT_VERSION}.tar.gz"
    VERBATIM)
endif()
