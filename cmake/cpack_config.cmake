# SPDX-License-Identifier: MIT
#
# Read by CPack once per generator: which install components each Linux
# package holds. The tarball carries the static tool and LICENSE under one
# top folder (tolvak-1.0.0-Linux/); the .deb carries the dynamic tool with
# Debian's copyright file and changelog.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL deb doc)
else()
  set(CPACK_COMPONENTS_ALL tool doc license)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
