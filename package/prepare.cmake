# SPDX-FileCopyrightText: 2026 The bank developers
# SPDX-License-Identifier: MIT
#
# Run by cpack on the staged files, before it makes the package, to finish
# them as Debian's own package builds do: no .comment or .note section in the
# program, the manual page, the documents and the changelog compressed with
# gzip -9n (no name or time stamp in them, so the same sources make the same
# package).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")

execute_process(
  COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment --remove-section=.note
          "${usr}/bin/bank"
  COMMAND_ERROR_IS_FATAL ANY)

execute_process(COMMAND gzip -9nf "${usr}/share/man/man1/bank.1" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nf "${usr}/share/doc/bank/README.md" "${usr}/share/doc/bank/DIFFERENCES.md"
                COMMAND_ERROR_IS_FATAL ANY)

# The copyright file's installation made the folder of the documentation.
set(changelog "${usr}/share/doc/bank/changelog.gz")
execute_process(
  COMMAND gzip -9nc "${CPACK_BANK_CHANGELOG}"
  OUTPUT_FILE "${changelog}"
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${changelog}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
