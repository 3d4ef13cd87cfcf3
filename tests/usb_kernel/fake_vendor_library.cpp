// A stand-in for the vendor's libftd2xx.so as `nemlo ports` sees it: the
// ten functions the library needs before it uses the vendor's library
// (only their presence counts; they are never called) and the vendor's
// device list with two bridges, the second open in another process, which
// the vendor reports with empty strings.
#include <cstdint>
#include <cstring>

#define FAKE_VENDOR_API extern "C" __attribute__((visibility("default")))

FAKE_VENDOR_API void* FT_W32_CreateFile() { return nullptr; }
FAKE_VENDOR_API std::int32_t FT_W32_CloseHandle() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_ReadFile() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_WriteFile() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_GetCommState() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_SetCommState() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_SetCommTimeouts() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_SetupComm() { return 0; }
FAKE_VENDOR_API std::int32_t FT_W32_PurgeComm() { return 0; }
#if !defined(FAKE_VENDOR_WITHOUT_SET_COMM_MASK)
FAKE_VENDOR_API std::int32_t FT_W32_SetCommMask() { return 0; }
#endif

namespace {

struct Device {
    std::uint32_t flags;
    std::uint32_t id;
    const char* serial;
    const char* description;
};

constexpr Device kDevices[] = {
    {0, 0x04036001u, "NM000001", "Nemlo Sensor USB A"},
    {1, 0x04036010u, "", ""},  // FT_FLAGS_OPENED
};
constexpr std::uint32_t kCount = sizeof kDevices / sizeof kDevices[0];
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kInvalidParameter = 6;  // FT_INVALID_PARAMETER

}  // namespace

FAKE_VENDOR_API std::uint32_t FT_CreateDeviceInfoList(std::uint32_t* count) {
    if (count == nullptr) return kInvalidParameter;
    *count = kCount;
    return kOk;
}

FAKE_VENDOR_API std::uint32_t FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                                     std::uint32_t* id, std::uint32_t* location, void* serial,
                                                     void* description, void** handle) {
    if (index >= kCount) return kInvalidParameter;
    const Device& d = kDevices[index];
    if (flags != nullptr) *flags = d.flags;
    if (type != nullptr) *type = 5;  // FT_DEVICE_232R
    if (id != nullptr) *id = d.id;
    if (location != nullptr) *location = 0x11 + index;
    // The vendor's fields: 16 and 64 bytes.
    if (serial != nullptr) std::strncpy(static_cast<char*>(serial), d.serial, 16);
    if (description != nullptr) std::strncpy(static_cast<char*>(description), d.description, 64);
    if (handle != nullptr) *handle = nullptr;
    return kOk;
}
