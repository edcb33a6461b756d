/*
 * Counts this process's threads and open handles and measures its resident memory, from Win32
 * calls or from /proc. Each call takes a fresh reading, so tests compare two of them.
 */
#include "support/process_probe.h"

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

namespace tolvira::testing {

#ifdef _WIN32

std::size_t thread_count() {
  // The snapshot holds the threads of the whole system, hence the filter by owner below.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  std::size_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

std::size_t open_handle_count() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

std::size_t resident_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

#else

namespace {

std::size_t entries_in(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace

std::size_t thread_count() {
  return entries_in("/proc/self/task");
}

std::size_t open_handle_count() {
  // The iterator's own open descriptor is counted too, equally in each reading, so differences
  // stay right.
  return entries_in("/proc/self/fd");
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  // Both values are in pages: 2500 resident pages of 4096 bytes give 10240000.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

#endif

}  // namespace tolvira::testing
