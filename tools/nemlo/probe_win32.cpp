// Why a COM port did not open, on Windows. A COM port is opened for one
// program at a time: the system refuses a second open with "access denied",
// which here means in use by another program, not a missing permission.
#include "probe.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <string>

namespace nemlo::cli {
namespace {

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "COM12" (as in "COM12", "com12", "COM12:") -> "COM12"; empty for any
// other name.
std::string com_name(const std::string& given) {
    std::string name = upper(given);
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0 || name[3] < '1' || name[3] > '9' || name.size() > 6) {
        return {};
    }
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return {};
    }
    return name;
}

std::string system_text(DWORD error) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<char*>(&text), 0, nullptr);
    std::string words = n != 0 && text != nullptr ? std::string(text, n) : "system error " + std::to_string(error);
    if (text != nullptr) ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\r' || words.back() == '\n' || words.back() == '.' || words.back() == ' ')) {
        words.pop_back();
    }
    if (words.size() > 1 && std::isupper(static_cast<unsigned char>(words[0])) != 0 &&
        std::islower(static_cast<unsigned char>(words[1])) != 0) {
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
    return words;
}

}  // namespace

std::string serial_port_name(const std::string& given) {
    // \\.\COMn is the one form CreateFile takes for every COM port: a bare
    // "COM10" and above names no device.
    const std::string com = com_name(given);
    return com.empty() ? given : "\\\\.\\" + com;
}

std::string open_failure_reason(const std::string& path) {
    // Opened as the library opens it, but never kept.
    const std::string name = serial_port_name(path);
    const HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        switch (error) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_BAD_PATHNAME:
            case ERROR_INVALID_NAME:
                return "no such file";
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
                return "in use by another program";
            default:
                return system_text(error);
        }
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool serial = ::GetCommState(h, &dcb) != FALSE;
    ::CloseHandle(h);
    return serial ? "cannot be set up as a serial port" : "not a serial port";
}

}  // namespace nemlo::cli
