// Clean-up on console interrupts on Windows, for a new file that could not be marked
// for deletion.
//
// The console control handler runs on a thread of its own. Pending files
// are listed in a small table guarded by a lock that the handler takes
// too; it closes each listed file's holder, deletes the file and returns
// FALSE, so that the next handler (by default: the one that ends the
// process) acts as it would have. The file's other handle shares deletion,
// so deleting it works while this process still writes to it.
#include "platform/file_system_win32.h"

namespace tolvak::platform {
namespace {

using namespace win32;

constexpr int kSlotCount = 4;

SRWLOCK cleanupLock = SRWLOCK_INIT;

const wchar_t* cleanupPaths[kSlotCount] = {};

HANDLE cleanupHolders[kSlotCount] = {};

int armedSlots = 0;

// With the lock taken.
void closeHolderLocked(int index) {
  if (cleanupHolders[index] != nullptr) {
    CloseHandle(cleanupHolders[index]);
    cleanupHolders[index] = nullptr;
  }
}

BOOL WINAPI removePendingOnInterrupt(DWORD) {
  AcquireSRWLockExclusive(&cleanupLock);
  for (int i = 0; i < kSlotCount; ++i) {
    closeHolderLocked(i);
    if (cleanupPaths[i] != nullptr) {
      DeleteFileW(cleanupPaths[i]);
      cleanupPaths[i] = nullptr;
    }
  }
  ReleaseSRWLockExclusive(&cleanupLock);
  return FALSE;
}

}  // namespace
}  // namespace tolvak::platform

namespace tolvak::platform::win32 {

// Gives the slot the holder of its file, which the slot then owns.
void setHolder(int index, HANDLE holder) {
  AcquireSRWLockExclusive(&cleanupLock);
  closeHolderLocked(index);
  cleanupHolders[index] = holder;
  ReleaseSRWLockExclusive(&cleanupLock);
}

void closeHolder(int index) {
  if (index < 0) return;
  AcquireSRWLockExclusive(&cleanupLock);
  closeHolderLocked(index);
  ReleaseSRWLockExclusive(&cleanupLock);
}

void disarmCleanup(int& index) {
  if (index < 0) return;
  AcquireSRWLockExclusive(&cleanupLock);
  closeHolderLocked(index);
  cleanupPaths[index] = nullptr;
  if (--armedSlots == 0) SetConsoleCtrlHandler(removePendingOnInterrupt, FALSE);
  ReleaseSRWLockExclusive(&cleanupLock);
  index = -1;
}

// Returns the slot index, or -1 when every slot is taken. `path` must stay
// valid until the slot is disarmed.
int armCleanup(const wchar_t* path) {
  AcquireSRWLockExclusive(&cleanupLock);
  int index = -1;
  for (int i = 0; i < kSlotCount && index < 0; ++i) {
    if (cleanupPaths[i] == nullptr) index = i;
  }
  if (index >= 0) {
    if (armedSlots++ == 0) SetConsoleCtrlHandler(removePendingOnInterrupt, TRUE);
    cleanupPaths[index] = path;
  }
  ReleaseSRWLockExclusive(&cleanupLock);
  return index;
}

}  // namespace tolvak::platform::win32
