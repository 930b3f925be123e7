// SPDX-License-Identifier: MIT
// Conversions between the window's UTF-16 texts and 8-bit ones: UTF-8 (the core's texts) or the
// system's ANSI code page (what a port receives).
#pragma once

#include <windows.h>

#include <string>

inline std::wstring ToWide(const std::string& bytes, UINT code_page = CP_UTF8) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), size, out.data(), n);
  return out;
}

inline std::string FromWide(const std::wstring& text, UINT code_page = CP_UTF8) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}
