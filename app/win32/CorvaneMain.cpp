// SPDX-License-Identifier: MIT
#include "CorvaneMain.h"

#include <richedit.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "FormTable.h"
#include "WideText.h"

TfrmMain* frmMain = nullptr;

namespace {

using corvane_form::FormControl;
using corvane_form::Kind;
using corvane_form::kControls;
using corvane_form::kItems;
using corvane_form::kWindow;

constexpr UINT kRunCalls = WM_APP + 1;  // the link has calls for the window's thread
constexpr UINT_PTR kPaneRefresh = 1;     // timer: the log pane draws the lines added meanwhile
constexpr UINT kPaneRefreshMs = 100;
// The rich edit deletes lines one by one, each at a cost that grows with the lines after it, so
// the pane is not cut at every line past its limit: at kLogPaneLines + kLogPaneSlack lines it is
// replaced by a pane holding the latest kLogPaneLines, set in one piece.
constexpr int kLogPaneSlack = 2000;
constexpr wchar_t kClassName[] = L"TfrmMain";
constexpr int kLogTextLimit = 4 << 20;  // characters; a rich edit stops at 32 K otherwise
constexpr int kListItemPx = 16;          // a combo box's list items

std::wstring window_text(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

COLORREF colour(long rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

bool has_non_ascii(const wchar_t* text) {
  for (; *text != 0; ++text) {
    if (*text > 0x7F) return true;
  }
  return false;
}

// The rich edit class: Msftedit.dll (rich edit 4.1) where there is one, else riched20.dll.
const wchar_t* rich_edit_class() {
  static const wchar_t* name = [] {
    if (LoadLibraryW(L"Msftedit.dll") != nullptr) return MSFTEDIT_CLASS;
    if (LoadLibraryW(L"riched20.dll") != nullptr) return RICHEDIT_CLASSW;
    throw std::runtime_error("No rich edit control (Msftedit.dll, riched20.dll)");
  }();
  return name;
}

// The log pane keeps Tab for moving on to the next control, as the form's pane does; Enter still
// makes a new line in it.
WNDPROC g_rich_edit_proc = nullptr;
LRESULT CALLBACK log_pane_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  LRESULT code = CallWindowProcW(g_rich_edit_proc, hwnd, message, w, l);
  if (message == WM_GETDLGCODE) {
    const auto* msg = reinterpret_cast<const MSG*>(l);
    if (msg == nullptr || (msg->message == WM_KEYDOWN && msg->wParam == VK_TAB)) {
      code &= ~(DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
    }
  }
  return code;
}

// The controls' fields, by the form's names.
struct Field {
  const char* name;
  HWND TfrmMain::*field;
};
constexpr Field kFields[] = {
    {"Label1", &TfrmMain::Label1},       {"eSendData", &TfrmMain::eSendData},
    {"Label4", &TfrmMain::Label4},       {"eUserData", &TfrmMain::eUserData},
    {"ckCR", &TfrmMain::ckCR},           {"ckLF", &TfrmMain::ckLF},
    {"Label2", &TfrmMain::Label2},       {"pInterval", &TfrmMain::pInterval},
    {"Label3", &TfrmMain::Label3},       {"cbCOM", &TfrmMain::cbCOM},
    {"rdSpeed", &TfrmMain::rdSpeed},     {"rdParity", &TfrmMain::rdParity},
    {"rdStopbit", &TfrmMain::rdStopbit}, {"btnBackground", &TfrmMain::btnBackground},
    {"btnUser", &TfrmMain::btnUser},     {"btnStop", &TfrmMain::btnStop},
    {"btnExit", &TfrmMain::btnExit},     {"RichEdit1", &TfrmMain::RichEdit1},
};

}  // namespace

TfrmMain::TfrmMain() : logic_(std::make_unique<FormLogic>(*this)) {
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);  // clBtnFace
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
  }();
  if (registered == 0) throw std::runtime_error("RegisterClassEx failed");

  // The form's size is the window's outer size; it opens centred on the screen. The border has
  // the system menu only: no minimise or maximise box, no sizing.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - kWindow.width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - kWindow.height) / 2;
  hwnd_ = CreateWindowExW(0, kClassName, kWindow.caption, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                          x, y, kWindow.width, kWindow.height, nullptr, nullptr,
                          GetModuleHandleW(nullptr), this);
  if (hwnd_ == nullptr) throw std::runtime_error("CreateWindowEx failed");
  CreateControls();
  FormCreate();
}

TfrmMain::~TfrmMain() {
  logic_->Link()->Detach();
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  for (auto& [key, font] : fonts_) DeleteObject(font);
  if (invalid_brush_ != nullptr) DeleteObject(invalid_brush_);
  if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::Show() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  // The first control of the tab order that takes the focus has it.
  HWND first = GetNextDlgTabItem(hwnd_, nullptr, FALSE);
  if (first != nullptr) SetFocus(first);
}

HFONT TfrmMain::Font(int px, bool bold, bool korean) {
  HFONT& font = fonts_[{px, bold, korean}];
  if (font == nullptr) {
    // Korean captions ask for a face with Hangul: the form's face has none, and the system's font
    // mapper picks one by the character set.
    font = CreateFontW(-px, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       korean ? HANGEUL_CHARSET : DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kWindow.face);
  }
  return font;
}

// In tab order, so that the dialog manager (IsDialogMessage) tabs through them as the form says;
// the rest (labels) before them.
void TfrmMain::CreateControls() {
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(kControls.size()); ++i) {
    if (kControls[static_cast<std::size_t>(i)].tab_index < 0) order.push_back(i);
  }
  for (int stop = 0; stop < corvane_form::kTabStops; ++stop) {
    for (int i = 0; i < static_cast<int>(kControls.size()); ++i) {
      if (kControls[static_cast<std::size_t>(i)].tab_index == stop) order.push_back(i);
    }
  }
  for (int i : order) CreateControl(i);
  for (const Field& f : kFields) {
    if (this->*f.field == nullptr) throw std::runtime_error(std::string("No control ") + f.name);
  }
}

// How each kind of control is made: its window class (nullptr: the rich edit's, known only once
// its DLL is loaded), the styles it adds, whether its height includes the dropped-down list, and
// the step that sets it up once made (none for a button). In the order of Kind.
struct TfrmMain::KindTraits {
  Kind kind;
  const wchar_t* window_class;
  DWORD style;
  DWORD ex_style;
  bool with_list;
  void (TfrmMain::*set_up)(const Made&);
};

const TfrmMain::KindTraits& TfrmMain::TraitsOf(Kind kind) {
  static constexpr KindTraits kKinds[] = {
      {Kind::Label, L"STATIC", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, false, &TfrmMain::SetUpLabel},
      {Kind::Edit, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, false,
       &TfrmMain::SetUpEdit},
      {Kind::CheckBox, L"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX, 0, false,
       &TfrmMain::SetUpCheckBox},
      {Kind::ComboBox, L"COMBOBOX", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, true,
       &TfrmMain::SetUpComboBox},
      {Kind::RadioGroup, L"BUTTON", BS_GROUPBOX, 0, false, &TfrmMain::SetUpRadioGroup},
      {Kind::Button, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON, 0, false, nullptr},
      {Kind::RichEdit, nullptr,
       WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
           ES_WANTRETURN | ES_DISABLENOSCROLL,
       WS_EX_CLIENTEDGE, false, &TfrmMain::SetUpRichEdit},
  };
  const KindTraits& traits = kKinds[static_cast<std::size_t>(kind)];
  if (traits.kind != kind) throw std::logic_error("The kinds' table is out of the order of Kind");
  return traits;
}

void TfrmMain::CreateControl(int index) {
  const FormControl& c = kControls[static_cast<std::size_t>(index)];
  const KindTraits& traits = TraitsOf(c.kind);
  const int px = c.font_px != 0 ? c.font_px : kWindow.font_px;
  const HFONT font = Font(px, c.bold, has_non_ascii(c.text));
  // Every control but a radio group's later items starts a group: arrow keys move within the
  // items of one radio group only.
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_GROUP | (c.enabled ? 0 : WS_DISABLED) | traits.style;
  const int height = c.place.height + (traits.with_list ? kListItemPx * c.item_count + 2 : 0);
  HWND hwnd = CreateWindowExW(
      traits.ex_style, traits.window_class != nullptr ? traits.window_class : rich_edit_class(), c.text,
      style, c.place.x, c.place.y, c.place.width, height, hwnd_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(corvane_form::ControlId(index))),
      GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) throw std::runtime_error(std::string("Cannot create ") + c.name);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  for (const Field& f : kFields) {
    if (std::string_view(f.name) == c.name) this->*f.field = hwnd;
  }
  if (traits.set_up != nullptr) (this->*traits.set_up)({hwnd, index, c, font, px});
}

std::span<const corvane_form::FormItem> TfrmMain::Made::Items() const {
  return kItems.subspan(static_cast<std::size_t>(c.first_item),
                        static_cast<std::size_t>(c.item_count));
}

// A label is as wide as its caption from its place on, never narrower than the place.
void TfrmMain::SetUpLabel(const Made& m) {
  HDC dc = GetDC(m.hwnd);
  const HGDIOBJ old = SelectObject(dc, m.font);
  SIZE extent{};
  GetTextExtentPoint32W(dc, m.c.text, static_cast<int>(wcslen(m.c.text)), &extent);
  SelectObject(dc, old);
  ReleaseDC(m.hwnd, dc);
  if (extent.cx > m.c.place.width) {
    SetWindowPos(m.hwnd, nullptr, 0, 0, extent.cx, m.c.place.height, SWP_NOMOVE | SWP_NOZORDER);
  }
}

void TfrmMain::SetUpEdit(const Made& m) {
  if (m.c.max_length > 0) {
    SendMessageW(m.hwnd, EM_LIMITTEXT, static_cast<WPARAM>(m.c.max_length), 0);
  }
}

void TfrmMain::SetUpCheckBox(const Made& m) {
  SendMessageW(m.hwnd, BM_SETCHECK, m.c.checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TfrmMain::SetUpComboBox(const Made& m) {
  for (const auto& item : m.Items()) {
    SendMessageW(m.hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.text));
  }
  SendMessageW(m.hwnd, CB_SETITEMHEIGHT, 0, kListItemPx);
  // The closed box is as high as its place: its selection field makes up the difference.
  for (int round = 0; round < 2; ++round) {
    RECT r{};
    GetWindowRect(m.hwnd, &r);
    const LRESULT field = SendMessageW(m.hwnd, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
    const LONG off = m.c.place.height - (r.bottom - r.top);
    if (off == 0 || field == CB_ERR) break;
    SendMessageW(m.hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), field + off);
  }
}

// Items in the form's grid: equal columns across the group, rows sharing its height below the
// caption.
void TfrmMain::SetUpRadioGroup(const Made& m) {
  const FormControl& c = m.c;
  const auto items = m.Items();
  int rows = 0;
  for (const auto& item : items) rows = std::max(rows, item.row + 1);
  HDC dc = GetDC(m.hwnd);
  const HGDIOBJ old = SelectObject(dc, m.font);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(m.hwnd, dc);
  const HFONT item_font = Font(m.px, false, false);
  const int column_width = (c.place.width - 10) / std::max(c.columns, 1);
  const int room = c.place.height - tm.tmHeight - 5;
  const int row_height = room / std::max(rows, 1);
  const int top = tm.tmHeight + 1 + (room % std::max(rows, 1)) / 2;
  std::vector<HWND>& group_items = items_[m.hwnd];
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto& item = items[k];
    const DWORD item_style = WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON | (k == 0 ? WS_GROUP : 0) |
                             (c.enabled ? 0 : WS_DISABLED);
    HWND button = CreateWindowExW(
        0, L"BUTTON", item.text, item_style, c.place.x + 8 + item.column * column_width,
        c.place.y + top + item.row * row_height, column_width, row_height, hwnd_,
        reinterpret_cast<HMENU>(
            static_cast<INT_PTR>(corvane_form::ItemId(m.index, static_cast<int>(k)))),
        GetModuleHandleW(nullptr), nullptr);
    if (button == nullptr) throw std::runtime_error(std::string("Cannot create ") + c.name);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(item_font), FALSE);
    SendMessageW(button, BM_SETCHECK, item.checked ? BST_CHECKED : BST_UNCHECKED, 0);
    group_items.push_back(button);
  }
  MoveTabStopToChecked(m.hwnd);
}

void TfrmMain::SetUpRichEdit(const Made& m) {
  const FormControl& c = m.c;
  g_rich_edit_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(m.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(log_pane_proc)));
  SendMessageW(m.hwnd, EM_EXLIMITTEXT, 0, kLogTextLimit);
  // Every added line would stay on the undo stack for the whole run.
  SendMessageW(m.hwnd, EM_SETUNDOLIMIT, 0, 0);
  if (c.back_colour >= 0) SendMessageW(m.hwnd, EM_SETBKGNDCOLOR, 0, colour(c.back_colour));
  // Bold, coloured text of the form's face in the Korean character set.
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  format.dwMask = CFM_FACE | CFM_SIZE | CFM_CHARSET | CFM_BOLD | CFM_COLOR;
  format.dwEffects = c.bold ? CFE_BOLD : 0;
  if (c.text_colour >= 0) {
    format.crTextColor = colour(c.text_colour);
  } else {
    format.dwEffects |= CFE_AUTOCOLOR;
  }
  HDC dc = GetDC(m.hwnd);
  format.yHeight = MulDiv(m.px, 1440, GetDeviceCaps(dc, LOGPIXELSY));  // twips
  ReleaseDC(m.hwnd, dc);
  format.bCharSet = HANGEUL_CHARSET;
  lstrcpynW(format.szFaceName, kWindow.face, LF_FACESIZE);
  SendMessageW(m.hwnd, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
  SendMessageW(m.hwnd, EM_SETCHARFORMAT, SCF_ALL, reinterpret_cast<LPARAM>(&format));
  // The text's area is the client area. Wine's rich edit takes it from the window's size, scroll
  // bars included, and scrolled to the end it then hides the newest line under the horizontal
  // bar.
  RECT area{};
  GetClientRect(m.hwnd, &area);
  SendMessageW(m.hwnd, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&area));
}

// Only the checked item of a radio group is a tab stop, so Tab enters the group at it and the
// group is one stop in the tab order.
void TfrmMain::MoveTabStopToChecked(HWND group) {
  const std::vector<HWND>& items = items_.at(group);
  const int checked = std::max(ItemIndex(group), 0);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const LONG_PTR style = GetWindowLongPtrW(items[k], GWL_STYLE);
    const LONG_PTR want = static_cast<int>(k) == checked ? style | WS_TABSTOP : style & ~WS_TABSTOP;
    if (want != style) SetWindowLongPtrW(items[k], GWL_STYLE, want);
  }
}

int TfrmMain::ItemIndex(HWND group) const {
  const std::vector<HWND>& items = items_.at(group);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (SendMessageW(items[k], BM_GETCHECK, 0, 0) == BST_CHECKED) return static_cast<int>(k);
  }
  return -1;
}

LRESULT CALLBACK TfrmMain::WindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<TfrmMain*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfrmMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self != nullptr ? self->OnMessage(message, w, l) : DefWindowProcW(hwnd, message, w, l);
}

LRESULT TfrmMain::OnMessage(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_COMMAND:
      if (l != 0) OnCommand(LOWORD(w), HIWORD(w));
      return 0;  // IDOK and IDCANCEL (Enter, Escape) do nothing, as in the form
    case kRunCalls:
      logic_->Link()->RunPending();
      return 0;
    case WM_TIMER:
      if (w == kPaneRefresh) {
        KillTimer(hwnd_, kPaneRefresh);
        ShowLatestLines();
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
      // The interval box on a reddish ground while it holds no valid interval.
      if (reinterpret_cast<HWND>(l) == pInterval && !interval_valid_) {
        const COLORREF ground = colour(static_cast<long>(kInvalidBoxColour));
        if (invalid_brush_ == nullptr) invalid_brush_ = CreateSolidBrush(ground);
        SetBkColor(reinterpret_cast<HDC>(w), ground);
        return reinterpret_cast<LRESULT>(invalid_brush_);
      }
      break;
    case WM_ACTIVATE:
      // Like a dialog: the focus leaves with the window and comes back to the same control.
      if (LOWORD(w) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hwnd_, focus)) focus_ = focus;
      } else if (focus_ != nullptr && IsWindow(focus_)) {
        SetFocus(focus_);
        return 0;
      }
      break;
    case WM_DESTROY:
      // Writers never reach a window that is gone; the loop ends and with it the program.
      logic_->Link()->Detach();
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      HWND gone = std::exchange(hwnd_, nullptr);
      SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      return DefWindowProcW(gone, message, w, l);
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, w, l);
}

void TfrmMain::OnCommand(int id, int code) {
  const int index = (id - corvane_form::ControlId(0)) / 100;
  if (index < 0 || index >= static_cast<int>(kControls.size())) return;
  const HWND control = GetDlgItem(hwnd_, corvane_form::ControlId(index));
  if (control == pInterval && code == EN_CHANGE) {
    const bool valid = ParseInterval(IntervalText()).has_value();
    if (valid != interval_valid_) {
      interval_valid_ = valid;
      InvalidateRect(pInterval, nullptr, TRUE);
    }
    return;
  }
  if (code != BN_CLICKED) return;
  if (id != corvane_form::ControlId(index)) {
    MoveTabStopToChecked(control);  // a radio item
  } else if (control == btnUser) {
    btnUserClick();
  } else if (control == btnBackground) {
    btnBackgroundClick();
  } else if (control == btnStop) {
    btnStopClick();
  } else if (control == btnExit) {
    btnExitClick();
  }
}

int TfrmMain::PortIndex() const {
  const LRESULT index = SendMessageW(cbCOM, CB_GETCURSEL, 0, 0);
  return index == CB_ERR ? -1 : static_cast<int>(index);
}

int TfrmMain::PortCount() const { return static_cast<int>(SendMessageW(cbCOM, CB_GETCOUNT, 0, 0)); }

void TfrmMain::SetPortIndex(int index) { SendMessageW(cbCOM, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

bool TfrmMain::CrTicked() const { return SendMessageW(ckCR, BM_GETCHECK, 0, 0) == BST_CHECKED; }

bool TfrmMain::LfTicked() const { return SendMessageW(ckLF, BM_GETCHECK, 0, 0) == BST_CHECKED; }

std::string TfrmMain::UserText(std::size_t max_bytes) const {
  // The system's 8-bit code page, cut between characters (a character may take two bytes).
  const std::wstring text = window_text(eUserData);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const int units = IS_HIGH_SURROGATE(text[i]) && i + 1 < text.size() ? 2 : 1;
    char bytes[8];
    const int n = WideCharToMultiByte(CP_ACP, 0, &text[i], units, bytes, sizeof bytes, nullptr, nullptr);
    if (n <= 0 || out.size() + static_cast<std::size_t>(n) > max_bytes) break;
    out.append(bytes, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(units);
  }
  return out;
}

std::string TfrmMain::IntervalText() const { return FromWide(window_text(pInterval)); }

std::string TfrmMain::Caption() const { return FromWide(window_text(hwnd_)); }

void TfrmMain::ShowSendData(const std::string& text) {
  SetWindowTextW(eSendData, ToWide(text, CP_ACP).c_str());
  UpdateWindow(eSendData);
}

// A new pane in place of the old: emptying a full rich edit by its text takes seconds (its lines
// go one by one), destroying it a fraction of one.
void TfrmMain::ClearLog() { ReplaceLogPane(L""); }

void TfrmMain::ReplaceLogPane(const std::wstring& text) {
  const HWND old = RichEdit1;
  const bool had_focus = GetFocus() == old;
  const HWND before = GetWindow(old, GW_HWNDPREV);  // its place in the tab order
  KillTimer(hwnd_, kPaneRefresh);
  pane_frozen_ = false;
  DestroyWindow(old);
  CreateControl(corvane_form::IndexOf("RichEdit1"));
  SetWindowPos(RichEdit1, before != nullptr ? before : HWND_TOP, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (focus_ == old) focus_ = RichEdit1;
  if (had_focus) SetFocus(RichEdit1);
  if (!text.empty()) {
    FreezeLogPane();
    SetWindowTextW(RichEdit1, text.c_str());
    const auto end = static_cast<LPARAM>(text.size());
    SendMessageW(RichEdit1, EM_SETSEL, static_cast<WPARAM>(end), end);
  }
}

void TfrmMain::FreezeLogPane() {
  if (pane_frozen_) return;
  SendMessageW(RichEdit1, WM_SETREDRAW, FALSE, 0);
  pane_frozen_ = true;
  SetTimer(hwnd_, kPaneRefresh, kPaneRefreshMs, nullptr);
}

void TfrmMain::AppendLog(const std::string& line) {
  FreezeLogPane();
  GETTEXTLENGTHEX length{GTL_NUMCHARS | GTL_PRECISE, 1200};
  const auto end = static_cast<LPARAM>(SendMessageW(RichEdit1, EM_GETTEXTLENGTHEX,
                                                    reinterpret_cast<WPARAM>(&length), 0));
  const std::wstring text = (end > 0 ? L"\r" : L"") + ToWide(line, CP_ACP);
  // The caret is at the end already unless the user moved it; placing it there anew costs a walk
  // through every line.
  CHARRANGE selection{};
  SendMessageW(RichEdit1, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&selection));
  if (selection.cpMin != end || selection.cpMax != end) {
    SendMessageW(RichEdit1, EM_SETSEL, static_cast<WPARAM>(end), end);
  }
  SendMessageW(RichEdit1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  // The latest lines only: the oldest go once there are more (see kLogPaneSlack).
  const auto lines = static_cast<int>(SendMessageW(RichEdit1, EM_GETLINECOUNT, 0, 0));
  if (lines >= kLogPaneLines + kLogPaneSlack) {
    const auto cut = static_cast<LONG>(
        SendMessageW(RichEdit1, EM_LINEINDEX, static_cast<WPARAM>(lines - kLogPaneLines), 0));
    const auto total = static_cast<LONG>(SendMessageW(RichEdit1, EM_GETTEXTLENGTHEX,
                                                      reinterpret_cast<WPARAM>(&length), 0));
    std::wstring kept(static_cast<std::size_t>(total - cut) + 1, L'\0');
    TEXTRANGEW range{{cut, total}, kept.data()};
    kept.resize(static_cast<std::size_t>(
        SendMessageW(RichEdit1, EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range))));
    ReplaceLogPane(kept);
  }
}

// Draws the pane again, scrolled to the end of its text: while it does not draw itself it does not
// follow the lines added either.
void TfrmMain::ShowLatestLines() {
  if (!pane_frozen_) return;
  pane_frozen_ = false;
  SendMessageW(RichEdit1, WM_SETREDRAW, TRUE, 0);
  SendMessageW(RichEdit1, WM_VSCROLL, SB_BOTTOM, 0);
  InvalidateRect(RichEdit1, nullptr, TRUE);
  UpdateWindow(RichEdit1);
}

// The focus stays where a user expects it: on "Process Stop" while a run goes, back on
// "Background" after it. A disabled button loses the focus to no control at all, and then
// neither Space nor Tab reaches the window.
void TfrmMain::SetRunningButtons(bool running) {
  const HWND focus = GetFocus();
  if (running) {
    EnableWindow(btnStop, TRUE);
    if (focus == btnBackground || focus == btnUser) MoveFocus(btnStop);
    EnableWindow(btnBackground, FALSE);
    EnableWindow(btnUser, FALSE);
  } else {
    EnableWindow(btnBackground, TRUE);
    EnableWindow(btnUser, TRUE);
    if (focus == btnStop || (focus == nullptr && GetActiveWindow() == hwnd_)) {
      MoveFocus(btnBackground);
    }
    EnableWindow(btnStop, FALSE);
  }
  if (focus_ == btnBackground || focus_ == btnUser || focus_ == btnStop) {
    if (!IsWindowEnabled(focus_)) focus_ = running ? btnStop : btnBackground;
  }
}

void TfrmMain::MoveFocus(HWND to) {
  if (GetActiveWindow() == hwnd_) {
    SetFocus(to);
  } else {
    focus_ = to;  // given back when the window is active again
  }
}

void TfrmMain::ShowMessageBox(bool owned, const std::string& text, const std::string& caption,
                              unsigned flags) {
  MessageBoxW(owned ? hwnd_ : nullptr, ToWide(text).c_str(), ToWide(caption).c_str(), flags | MB_OK);
}

void TfrmMain::CloseWindow() { DestroyWindow(hwnd_); }

void TfrmMain::WakeForCalls() { PostMessageW(hwnd_, kRunCalls, 0, 0); }

void RunCorvane() {
  try {
    frmMain = new TfrmMain;  // lives as long as the program
    frmMain->Show();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      const HWND main = frmMain->Handle();
      if (main != nullptr && IsDialogMessageW(main, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  } catch (const std::exception& e) {
    MessageBoxW(nullptr, ToWide(e.what(), CP_ACP).c_str(), L"Corvane", MB_ICONERROR | MB_OK);
  }
  // Writer threads are not waited for: they may be asleep or waiting on the window, which is
  // gone. Ending the process here ends them too.
  ExitProcess(0);
}
