// The replaced file's owner, group, permissions and extended attributes,
// handed on to its new version.
#pragma once

#include "platform/new_file.h"
#include "platform/target.h"

namespace tolvak::platform {

// Gives the new file the permissions (and, where allowed, the owner or at
// least the group, and the extended attributes, ACLs included) of the file
// it replaces. False when the permissions cannot be set, or an attribute
// (an ACL above all) cannot be read or copied: the new file must never give
// wider access than the old one. Only an attribute this user may not set
// at all (security.*, trusted.*) is left out.
bool takeOverProperties(const Target& target, NewFile& file);

}  // namespace tolvak::platform
