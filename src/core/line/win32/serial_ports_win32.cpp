// The serial ports of a Windows machine: every driver that creates a COM port lists it under
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (value: the port's name).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/serial_ports.h"
#include "serial_device.h"

namespace quillon {

// A key that cannot be opened gives an empty list, not an error.
std::vector<std::string> EnumSerialPorts() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    wchar_t valueName[256];
    DWORD valueNameSize = 256;
    wchar_t data[256];
    // In bytes, while valueNameSize counts characters. The call overwrites both with the lengths
    // it found, so they must be set afresh each round.
    DWORD dataSize = sizeof data;
    DWORD type = 0;
    const LONG rc = ::RegEnumValueW(key, index, valueName, &valueNameSize, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    // A registry string may be stored with or without its terminating null, so the length comes
    // from dataSize and trailing nulls are stripped: 10 bytes for COM3 make 5 characters, then 4.
    std::wstring wide(data, dataSize / sizeof(wchar_t));
    while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    // This call only measures. An empty string gives 0, and the empty name is dropped below.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), name.data(), n, nullptr, nullptr);
    if (!name.empty()) names.push_back(std::move(name));
  }
  ::RegCloseKey(key);
  std::sort(names.begin(), names.end(), detail::NaturalLess);
  // std::unique removes only neighbouring repeats, so it has to follow the sort.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<TSerialPortInfo> EnumSerialPortInfo() {
  std::vector<TSerialPortInfo> ports;
  for (std::string& name : EnumSerialPorts()) {
    TSerialPortInfo info;
    info.Name = std::move(name);
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace quillon
