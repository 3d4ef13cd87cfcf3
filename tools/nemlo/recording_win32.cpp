// The recording on Windows. The file is opened through its wide name (the
// name is UTF-8, whatever the ANSI code page), shared for reading and
// writing so that a viewer can read it and a second recorder gets as far as
// the lock. The lock (LockFileEx) is on one byte far past any recording's
// end: a byte-range lock on Windows keeps other programs from reading what
// it covers, and the rows must stay readable.
#include "recording.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

#include "format.h"
#include "output.h"
#include "recording_file.h"
#include "wide_text_win32.h"

namespace nemlo::cli {
namespace {

constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0;

// The C run-time's errno for a system error of a file call.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

HANDLE open_file(const std::wstring& name, DWORD creation) {
    return ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool prepare_recording(Recording& recording, const std::string& path) {
    recording.name = path;
    const std::wstring name = common::wide_text(path);
    HANDLE h = name.empty() ? INVALID_HANDLE_VALUE : open_file(name, CREATE_NEW);
    recording.created = h != INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) h = open_file(name, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = name.empty() ? ENOENT : errno_of(::GetLastError());
        report("cannot write to " + path + " (" + error_text(error) + ")", Failure::kOutput);
        return false;
    }
    recording.regular = ::GetFileType(h) == FILE_TYPE_DISK;
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        report("cannot write to " + path + " (" + error_text(EMFILE) + ")", Failure::kOutput);
        return false;
    }
    recording.fd = fd;
    if (!recording.regular) {
        // Nothing to lock or empty; a device is not ours to remove.
        recording.created = false;
        return true;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        recording.created = false;  // not ours to remove: the other recorder made it
        (void)finish_recording(recording);
        report(error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                   ? "cannot record to " + path + ": another program is recording to it"
                   : "cannot lock " + path + " (" + error_text(errno_of(error)) + ")",
               Failure::kOutput);
        return false;
    }
    return true;
}

namespace recording_file {

long long position(int fd) { return ::_lseeki64(fd, 0, SEEK_CUR); }

long long seek_end(int fd) { return ::_lseeki64(fd, 0, SEEK_END); }

bool truncate_to(int fd, long long size) { return ::_chsize_s(fd, size) == 0 && ::_lseeki64(fd, size, SEEK_SET) >= 0; }

long long write_some(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(size));
}

}  // namespace recording_file

bool finish_recording(Recording& recording) {
    if (recording.fd < 0) return true;
    // The lock goes with the handle; an open file cannot be deleted, so a
    // file made for a recording that never started goes once it is closed.
    const bool ok = ::_close(recording.fd) == 0;
    recording.fd = -1;
    if (!recording.started && recording.created) (void)::DeleteFileW(common::wide_text(recording.name).c_str());
    return ok;
}

}  // namespace nemlo::cli
