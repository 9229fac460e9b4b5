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
//
// Access never grows with the owner or group the writer could not keep: a
// new owner or group gets no set-id bits (nor file capabilities), and a
// new group gets no more than the old file gave everybody else, in the
// group bits and in the ACL's entry for the file's group and its mask.
// A file planted by another user hands on nothing: the new file is the
// writer's, with the ordinary mode.
bool takeOverProperties(const Target& target, NewFile& file);

}  // namespace tolvak::platform
