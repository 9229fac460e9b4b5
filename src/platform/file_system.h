// The system calls the file layer is built on, one implementation per
// platform. Everything that does not depend on the platform (loops over
// partial reads and writes, sticky failures, the order of the steps of a
// replacement) lives above this, in the converters' file layer.
//
// One header per concern, each implemented by the *_posix.cpp and the
// *_win32.cpp file of the same name (what the files of one platform share
// is in file_system_posix.h and file_system_win32.h):
//   file_io.h     open, read, write, resize, close
//   target.h      finding the target of a replacement
//   new_file.h    the new version: create, publish, discard; the staging file
//   in_place.h    writing the existing target in place
//   removal.h     deleting only what is still the file meant; leftovers
//   attributes.h  owner, group, mode and extended attributes handed on
#pragma once

#include "platform/attributes.h"
#include "platform/file_io.h"
#include "platform/in_place.h"
#include "platform/new_file.h"
#include "platform/removal.h"
#include "platform/target.h"
