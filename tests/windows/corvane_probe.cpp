// SPDX-License-Identifier: MIT
// The Windows side of Corvane's window tests: starts corvane.exe in a desktop and tells the test
// (a Linux program, tests/windows/corvane_wine) what the window shows, the way any other program
// on the desktop can see it: window rectangles, texts, check marks, enabled states, the focus,
// message boxes. It never sends the window input; the test does that with real clicks and keys.
//
//   corvane_probe.exe DESKTOP
//
// Commands on standard input, one a line; each answer ends with a line ".":
//   launch PATH             starts PATH in the desktop                 -> pid N
//   wait-window MS          until Corvane's window is there            -> window | none
//   exit-code MS            until the started program ends             -> exit N | running
//   kill                    ends the started program (exit code 1)
//   window                  the main window                            -> window L T R B,
//                           client L T R B, styles SYSMENU MINBOX MAXBOX SIZEBOX, caption TEXT
//   controls                every control of the form, then the items of the radio groups and
//                           the port list: control NAME L T W H ENABLED CHECKED TABSTOP TEXT,
//                           item NAME K L T W H ENABLED CHECKED TABSTOP TEXT (client coordinates),
//                           list NAME SELECTED COUNT ITEM_HEIGHT FIELD_HEIGHT, entry NAME K TEXT
//   screen NAME [K]         a control's (or item's) rectangle on the screen -> rect L T R B
//   focus                   the control with the keyboard focus      -> focus NAME | NAME K | none
//   boxes                   visible message boxes: box OWNED TITLE\tTEXT, icon L T R B,
//                           button L T R B TEXT
//   closebox                a point of the window's close box        -> point X Y
//   pane                    the log pane's lines and view             -> pane LINES FIRST_VISIBLE,
//                           then its text area (screen) and vertical scroll: area L T R B,
//                           scroll POS PAGE MAX
// Fields are separated by tabs; texts are UTF-8 with CR and LF written as \r and \n.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "FormTable.h"
#include "WideText.h"

namespace {

using corvane_form::ControlId;
using corvane_form::ItemId;
using corvane_form::Kind;
using corvane_form::kControls;

HANDLE g_program = nullptr;
std::wstring g_desktop;

// UTF-8 with CR, LF and tab escaped, for one answer line.
std::string utf8(const std::wstring& text) {
  std::string escaped;
  for (char c : FromWide(text)) {
    if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Another process's window text, without hanging on a window that does not answer.
std::wstring text_of(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                      SMTO_ABORTIFHUNG, 2000, &copied);
  text.resize(copied);
  return text;
}

LRESULT ask(HWND hwnd, UINT message, WPARAM w = 0, LPARAM l = 0) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(hwnd, message, w, l, SMTO_ABORTIFHUNG, 2000, &result);
  return static_cast<LRESULT>(result);
}

std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

HWND main_window() {
  HWND hwnd = FindWindowW(L"TfrmMain", nullptr);
  return hwnd != nullptr && IsWindowVisible(hwnd) ? hwnd : nullptr;
}

// A rectangle in the main window's client coordinates.
RECT client_rect_of(HWND main, HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(HWND_DESKTOP, main, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void print_control(const char* what, const char* name, int k, HWND main, HWND hwnd) {
  const RECT r = client_rect_of(main, hwnd);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  const bool checkable = class_of(hwnd) == L"Button";
  std::cout << what << '\t' << name;
  if (k >= 0) std::cout << '\t' << k;
  std::cout << '\t' << r.left << '\t' << r.top << '\t' << r.right - r.left << '\t' << r.bottom - r.top
            << '\t' << (IsWindowEnabled(hwnd) ? 1 : 0) << '\t'
            << (checkable && ask(hwnd, BM_GETCHECK) == BST_CHECKED ? 1 : 0) << '\t'
            << ((style & WS_TABSTOP) != 0 ? 1 : 0) << '\t' << utf8(text_of(hwnd)) << '\n';
}

void controls(HWND main) {
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    const auto& c = kControls[i];
    HWND hwnd = GetDlgItem(main, ControlId(static_cast<int>(i)));
    if (hwnd == nullptr) {
      std::cout << "missing\t" << c.name << '\n';
      continue;
    }
    print_control("control", c.name, -1, main, hwnd);
    if (c.kind == Kind::RadioGroup) {
      for (int k = 0; k < c.item_count; ++k) {
        HWND item = GetDlgItem(main, ItemId(static_cast<int>(i), k));
        if (item != nullptr) print_control("item", c.name, k, main, item);
      }
    } else if (c.kind == Kind::ComboBox) {
      const auto count = static_cast<int>(ask(hwnd, CB_GETCOUNT));
      std::cout << "list\t" << c.name << '\t' << ask(hwnd, CB_GETCURSEL) << '\t' << count << '\t'
                << ask(hwnd, CB_GETITEMHEIGHT, 0) << '\t'
                << ask(hwnd, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1)) << '\n';
      for (int k = 0; k < count; ++k) {
        // CB_GETLBTEXT across processes: the system copies the text back.
        wchar_t text[64] = {};
        if (ask(hwnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(k)) < 64) {
          SendMessageW(hwnd, CB_GETLBTEXT, static_cast<WPARAM>(k), reinterpret_cast<LPARAM>(text));
        }
        std::cout << "entry\t" << c.name << '\t' << k << '\t' << utf8(text) << '\n';
      }
    }
  }
}

void focus(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  const DWORD thread = GetWindowThreadProcessId(main, nullptr);
  if (!GetGUIThreadInfo(thread, &info) || info.hwndFocus == nullptr) {
    std::cout << "focus\tnone\n";
    return;
  }
  const int id = GetDlgCtrlID(info.hwndFocus);
  const int index = (id - ControlId(0)) / 100;
  if (GetParent(info.hwndFocus) != main || index < 0 || index >= static_cast<int>(kControls.size())) {
    std::cout << "focus\tother\t" << utf8(class_of(info.hwndFocus)) << '\n';
    return;
  }
  std::cout << "focus\t" << kControls[static_cast<std::size_t>(index)].name;
  if (id != ControlId(index)) std::cout << '\t' << id - ControlId(index) - 1;
  std::cout << '\n';
}

BOOL CALLBACK each_box(HWND hwnd, LPARAM main) {
  if (!IsWindowVisible(hwnd) || class_of(hwnd) != L"#32770") return TRUE;
  const bool owned = GetWindow(hwnd, GW_OWNER) == reinterpret_cast<HWND>(main) && main != 0;
  std::wstring text;
  std::vector<HWND> children;
  for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  for (HWND child : children) {
    if (class_of(child) == L"Static" && (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON &&
        !text_of(child).empty()) {
      text = text_of(child);
    }
  }
  std::cout << "box\t" << (owned ? 1 : 0) << '\t' << utf8(text_of(hwnd)) << '\t' << utf8(text) << '\n';
  for (HWND child : children) {
    RECT r{};
    GetWindowRect(child, &r);
    if (class_of(child) == L"Static" && (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      std::cout << "icon\t" << r.left << '\t' << r.top << '\t' << r.right << '\t' << r.bottom << '\n';
    } else if (class_of(child) == L"Button" && IsWindowVisible(child)) {
      std::cout << "button\t" << r.left << '\t' << r.top << '\t' << r.right << '\t' << r.bottom << '\t'
                << utf8(text_of(child)) << '\n';
    }
  }
  return TRUE;
}

void screen_rect(HWND main, const std::string& name, int k) {
  const int index = corvane_form::IndexOf(name.c_str());
  HWND hwnd = index < 0 ? nullptr : GetDlgItem(main, k < 0 ? ControlId(index) : ItemId(index, k));
  RECT r{};
  if (hwnd == nullptr || !GetWindowRect(hwnd, &r)) {
    std::cout << "none\n";
    return;
  }
  std::cout << "rect\t" << r.left << '\t' << r.top << '\t' << r.right << '\t' << r.bottom << '\n';
}

void pane(HWND main) {
  HWND hwnd = GetDlgItem(main, ControlId(corvane_form::IndexOf("RichEdit1")));
  if (hwnd == nullptr) {
    std::cout << "none\n";
    return;
  }
  RECT area{};
  GetClientRect(hwnd, &area);
  MapWindowPoints(hwnd, HWND_DESKTOP, reinterpret_cast<POINT*>(&area), 2);
  SCROLLINFO scroll{};
  scroll.cbSize = sizeof scroll;
  scroll.fMask = SIF_ALL;
  GetScrollInfo(hwnd, SB_VERT, &scroll);
  std::cout << "pane\t" << ask(hwnd, EM_GETLINECOUNT) << '\t' << ask(hwnd, EM_GETFIRSTVISIBLELINE) << '\n'
            << "area\t" << area.left << '\t' << area.top << '\t' << area.right << '\t' << area.bottom << '\n'
            << "scroll\t" << scroll.nPos << '\t' << scroll.nPage << '\t' << scroll.nMax << '\n';
}

void close_box(HWND main) {
  RECT r{};
  GetWindowRect(main, &r);
  const int height = GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYFIXEDFRAME) + 2;
  for (int y = r.top; y < r.top + height; ++y) {
    for (int x = r.right - 1; x > r.right - 60; --x) {
      if (ask(main, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
        // The middle of the box, not its edge.
        std::cout << "point\t" << x - 6 << '\t' << y + 6 << '\n';
        return;
      }
    }
  }
  std::cout << "none\n";
}

void launch(const std::string& path) {
  std::wstring command = L"\"" + ToWide(path) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (!g_desktop.empty()) si.lpDesktop = g_desktop.data();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::cout << "error\t" << GetLastError() << '\n';
    return;
  }
  CloseHandle(pi.hThread);
  if (g_program != nullptr) CloseHandle(g_program);
  g_program = pi.hProcess;
  std::cout << "pid\t" << pi.dwProcessId << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  // The desktop the test shows on its display; the program it launches starts there too.
  if (argc > 1) {
    g_desktop = ToWide(argv[1]);
    HDESK desktop = OpenDesktopW(g_desktop.c_str(), 0, FALSE, GENERIC_ALL);
    if (desktop == nullptr || !SetThreadDesktop(desktop)) {
      std::fprintf(stderr, "corvane_probe: no desktop %s (%lu)\n", argv[1], GetLastError());
      return 2;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    HWND main = main_window();
    if (command == "launch") {
      launch(argument);
    } else if (command == "wait-window") {
      const DWORD until = GetTickCount() + static_cast<DWORD>(std::stoul(argument));
      while ((main = main_window()) == nullptr && static_cast<LONG>(until - GetTickCount()) > 0) Sleep(50);
      std::cout << (main != nullptr ? "window\n" : "none\n");
    } else if (command == "exit-code") {
      DWORD code = 0;
      if (g_program != nullptr &&
          WaitForSingleObject(g_program, static_cast<DWORD>(std::stoul(argument))) == WAIT_OBJECT_0 &&
          GetExitCodeProcess(g_program, &code)) {
        std::cout << "exit\t" << code << '\n';
      } else {
        std::cout << "running\n";
      }
    } else if (command == "kill") {
      if (g_program != nullptr) TerminateProcess(g_program, 1);
      std::cout << "killed\n";
    } else if (command == "boxes") {
      EnumWindows(each_box, reinterpret_cast<LPARAM>(main));
    } else if (main == nullptr) {
      std::cout << "no-window\n";
    } else if (command == "window") {
      RECT r{}, c{};
      GetWindowRect(main, &r);
      GetClientRect(main, &c);
      MapWindowPoints(main, HWND_DESKTOP, reinterpret_cast<POINT*>(&c), 2);
      const LONG_PTR style = GetWindowLongPtrW(main, GWL_STYLE);
      std::cout << "window\t" << r.left << '\t' << r.top << '\t' << r.right << '\t' << r.bottom << '\n'
                << "client\t" << c.left << '\t' << c.top << '\t' << c.right << '\t' << c.bottom << '\n'
                << "styles\t" << ((style & WS_SYSMENU) != 0) << '\t' << ((style & WS_MINIMIZEBOX) != 0)
                << '\t' << ((style & WS_MAXIMIZEBOX) != 0) << '\t' << ((style & WS_THICKFRAME) != 0)
                << '\n'
                << "screen\t" << GetSystemMetrics(SM_CXSCREEN) << '\t' << GetSystemMetrics(SM_CYSCREEN)
                << '\n'
                << "caption\t" << utf8(text_of(main)) << '\n';
    } else if (command == "controls") {
      controls(main);
    } else if (command == "screen") {
      const auto space = argument.find(' ');
      screen_rect(main, argument.substr(0, space),
                  space == std::string::npos ? -1 : std::stoi(argument.substr(space + 1)));
    } else if (command == "focus") {
      focus(main);
    } else if (command == "closebox") {
      close_box(main);
    } else if (command == "pane") {
      pane(main);
    } else {
      std::cout << "unknown\n";
    }
    std::cout << ".\n" << std::flush;
  }
  return 0;
}
