# One manual page: SOURCE (scdoc) to PAGE (roff) and PAGE.gz, with the
# project's version in place of @VERSION@.
# Usage: cmake -DSCDOC=... -DGZIP=... -DSOURCE=x.1.scd -DPAGE=out/x.1 -DVERSION=... -P render_man.cmake
cmake_minimum_required(VERSION 3.25)
configure_file(${SOURCE} ${PAGE}.scd @ONLY)
execute_process(COMMAND ${SCDOC} INPUT_FILE ${PAGE}.scd OUTPUT_FILE ${PAGE} ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${PAGE})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${error}")
endif()
# -n: no name or time stamp in the header, so the file is the same every build.
execute_process(COMMAND ${GZIP} -9nc ${PAGE} OUTPUT_FILE ${PAGE}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${PAGE}")
endif()
