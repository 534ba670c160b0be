// Paths on Windows, shared by the extractor's and the packer's host files: bytes in the
// active code page turned into wide characters, as the system's narrow file functions
// read them, and the extended-length form of an absolute path ("\\?\C:\..."), which
// reaches past the classic 260-character limit. Included by Windows builds only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>
#include <string>

namespace morvask::windows_paths {

// `bytes` read in the active code page; empty when they cannot be.
inline std::wstring widen(const std::string& bytes) {
    if (bytes.empty()) return std::wstring();
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::wstring();
    const int length = static_cast<int>(bytes.size());
    const int wide_length = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, nullptr, 0);
    if (wide_length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), length, wide.data(), wide_length);
    return wide;
}

// The absolute, extended-length form of `path`; empty if it cannot be formed. Paths that
// already name a device or are in extended form ("\\.\", "\\?\") are kept as they are.
inline std::wstring extended_length(const std::wstring& path) {
    if (path.empty()) return std::wstring();
    const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) return std::wstring();
    full.resize(written);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace morvask::windows_paths
