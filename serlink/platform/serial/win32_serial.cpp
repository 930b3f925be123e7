// SPDX-License-Identifier: MIT
// The serial calls on Windows: each one is the system's own, called with the arguments as given.
#include "platform/serial/serial.h"

namespace serlink::os {

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  // The global ::CreateFileA is meant here, not this function. The check in serial.h makes sure
  // that name is no macro. Failures leave their code for GetLastError below.
  return ::CreateFileA(name, access, share_mode, security, disposition, flags, template_file);
}

BOOL CloseHandle(HANDLE object) { return ::CloseHandle(object); }

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name) {
  return ::CreateEventA(security, manual_reset, initial_state, name);
}

BOOL SetCommMask(HANDLE file, DWORD event_mask) { return ::SetCommMask(file, event_mask); }

BOOL SetupComm(HANDLE file, DWORD in_queue, DWORD out_queue) {
  return ::SetupComm(file, in_queue, out_queue);
}

BOOL PurgeComm(HANDLE file, DWORD flags) { return ::PurgeComm(file, flags); }

BOOL GetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return ::GetCommTimeouts(file, timeouts);
}

BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  return ::SetCommTimeouts(file, timeouts);
}

BOOL GetCommState(HANDLE file, DCB* dcb) { return ::GetCommState(file, dcb); }

BOOL SetCommState(HANDLE file, DCB* dcb) { return ::SetCommState(file, dcb); }

// With an OVERLAPPED, the system call may return FALSE with ERROR_IO_PENDING. The caller then
// finishes it through GetOverlappedResult.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, OVERLAPPED* overlapped) {
  return ::ReadFile(file, buffer, to_read, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written,
               OVERLAPPED* overlapped) {
  return ::WriteFile(file, buffer, to_write, written, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, LPDWORD transferred, BOOL wait) {
  return ::GetOverlappedResult(file, overlapped, transferred, wait);
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, COMSTAT* status) {
  return ::ClearCommError(file, errors, status);
}

BOOL WaitCommEvent(HANDLE file, LPDWORD event_mask, OVERLAPPED* overlapped) {
  // Reports only the events chosen earlier with SetCommMask on the same handle.
  return ::WaitCommEvent(file, event_mask, overlapped);
}

// Reads the calling thread's last error as the system calls above left it.
DWORD GetLastError() { return ::GetLastError(); }

// Sets the same per-thread value that GetLastError reads.
void SetLastError(DWORD error) { ::SetLastError(error); }

}  // namespace serlink::os
