// What the Windows files of the file layer share: handle conversions, the
// forms of paths (paths_win32.cpp), file identities, the retries while
// another program holds a file, the mark for deletion, and the interrupt
// clean-up table (interrupt_cleanup_win32.cpp). Only the *_win32.cpp files
// include this.
//
// paths_win32.cpp              the forms of paths: long, device, stream names
// file_io_win32.cpp            open, read, write, resize, close; identities
// target_win32.cpp             finding the target: links, devices, spelling
// new_file_win32.cpp           the new version: create, hold, publish,
//                              discard; the staging file
// in_place_win32.cpp           writing the existing target in place
// removal_win32.cpp            deleting only what is still the file meant
// attributes_win32.cpp         what the new version takes over from the old
// interrupt_cleanup_win32.cpp  deleting unmarked new files on interrupts
//
// Virus scanners, indexers and the calling program itself may hold a file
// for a moment without sharing it; opening the input, deleting the dump,
// writing in place and replacing the target are retried for about a second
// while the system answers that the file is in use.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace tolvak::platform::win32 {

static_assert(sizeof(HANDLE) <= sizeof(FileHandle), "a handle must fit a FileHandle");

inline HANDLE handleOf(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline FileHandle handleValue(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// ---------------------------------------------------------------------------
// Paths (paths_win32.cpp).

// "\\.\C:\..." and "\\.\UNC\..." name the same files as their "\\?\"
// forms once normalised; only those forms let a folder be split off and a
// new file be made beside the target. Other "\\.\" paths are devices.
std::wstring withFilePrefix(const std::wstring& path);

bool isDevice(const std::wstring& path);

bool isSeparator(wchar_t c);

// The absolute form of a path ("." and ".." resolved, "/" turned into "\").
std::wstring absolutePath(const std::wstring& path);

// An absolute path in the form Win32 accepts at any length.
std::wstring extended(const std::wstring& absolute);

// The path to hand to Win32: unchanged when short (which keeps names such
// as NUL meaning what they mean to every other program), else absolute
// and extended. A device-form path is normalised first, as Win32 would,
// so that its "\\?\" form names the same file. Empty when it holds a NUL,
// which would shorten it.
std::wstring nativePath(const NativeString& path);

// Whether an absolute path names a stream of a file rather than a file:
// "x.mot:s" is the stream "s" of x.mot, "x.mot::$DATA" the main stream of
// x.mot itself. Writing there would add a stream to another file, or write
// that file in place, and "x.mot:s.tmp" (the dump of "x.mot:s") is such a
// name too. Only the last component counts: a drive ("C:") and the "\\?\"
// and "\\.\" prefixes put their colons in earlier ones.
bool namesAStream(const std::wstring& absolute);

// ---------------------------------------------------------------------------
// Open files (file_io_win32.cpp).

// The file's identity, with its size and the time of its last change (of
// its data or its attributes) as the handle sees them now.
FileId idOf(HANDLE file);

// ---------------------------------------------------------------------------
// Retries while another program holds a file.

// Virus scanners and indexers briefly open files without sharing them; a
// few retries ride that out. `attempt()` returns true on success, and
// `passing(error)` tells a failure that waiting may cure. At most about a
// second in all; the last error stays for the caller.
constexpr int kRetryRounds = 20;
constexpr DWORD kRetryPauseMs = 50;

template <class Attempt, class Passing>
bool retrying(Attempt attempt, Passing passing) {
  for (int round = 0;; ++round) {
    if (attempt()) return true;
    const DWORD error = GetLastError();
    if (round >= kRetryRounds || !passing(error)) {
      SetLastError(error);
      return false;
    }
    Sleep(kRetryPauseMs);
  }
}

inline bool heldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Retries while another program holds the file.
template <class Attempt>
bool whileHeld(Attempt attempt) {
  return retrying(attempt, heldByAnother);
}

// ---------------------------------------------------------------------------
// Deletion (removal_win32.cpp).

bool markForDeletion(HANDLE file, bool mark);

// ---------------------------------------------------------------------------
// New files (new_file_win32.cpp).

// What it is created with besides: the rights to give it the access list
// and the owner of the file it replaces. (A file's creator gets the rights
// it asks for, whatever access list the file ends up with.)
constexpr DWORD kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER;

// ---------------------------------------------------------------------------
// Clean-up on console interrupts (interrupt_cleanup_win32.cpp), for a new file that could not be marked
// for deletion.
//
// The console control handler runs on a thread of its own. Pending files
// are listed in a small table guarded by a lock that the handler takes
// too; it closes each listed file's holder, deletes the file and returns
// FALSE, so that the next handler (by default: the one that ends the
// process) acts as it would have. The file's other handle shares deletion,
// so deleting it works while this process still writes to it.

// Returns the slot index, or -1 when every slot is taken. `path` must stay
// valid until the slot is disarmed.
int armCleanup(const wchar_t* path);

// Gives the slot the holder of its file, which the slot then owns.
void setHolder(int index, HANDLE holder);

void closeHolder(int index);

void disarmCleanup(int& index);

}  // namespace tolvak::platform::win32
