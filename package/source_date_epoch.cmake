# SPDX-FileCopyrightText: 2026 The bank developers
# SPDX-License-Identifier: MIT
#
# Read by cpack before it makes a package. CPack's DEB generator gives every
# file and every member of the package the time SOURCE_DATE_EPOCH names, when
# the environment has it; otherwise the files' own times and the time of the
# build, which differ from build to build. A SOURCE_DATE_EPOCH given by the
# builder is kept, as the convention asks; else it is the time of the last
# commit of the sources, the same for every build of that commit.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(
  COMMAND git -C "${CPACK_BANK_SOURCE_DIR}" log -1 --format=%ct
  OUTPUT_VARIABLE epoch
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE failed)
if(NOT failed AND epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
else()
  message(WARNING "The sources are no git checkout, and SOURCE_DATE_EPOCH is not set: "
                  "the package takes the times of this build, and differs from build to build.")
endif()
