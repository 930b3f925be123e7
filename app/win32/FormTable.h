// SPDX-License-Identifier: MIT
// The window's layout as a table, generated from the Designer form (app/qt/CorvaneMain.ui) by
// form-table.cmake: the Win32 window builds itself from it, and its tests find the controls by it.
#pragma once

#include <cstring>
#include <span>

namespace corvane_form {

enum class Kind { Label, Edit, CheckBox, ComboBox, RadioGroup, Button, RichEdit };

struct Place {
  int x, y, width, height;
};

struct FormWindow {
  const wchar_t* caption;
  int width, height;  // the window's outer size
  const wchar_t* face;
  int font_px;
};

struct FormControl {
  const char* name;
  Kind kind;
  Place place;          // in the window's client area
  const wchar_t* text;  // caption, title or contents
  bool enabled;
  bool checked;         // check box
  int font_px;          // 0: the window's
  int tab_index;        // place in the tab order, -1: none
  int columns;          // radio group
  int max_length;       // edit box, 0: no limit
  long text_colour;     // 0xRRGGBB, -1: the system's
  long back_colour;
  bool bold;
  int first_item;       // into kItems: a combo box's or radio group's items
  int item_count;
};

struct FormItem {
  const wchar_t* text;
  int row, column;  // a radio item's place in its group's grid
  bool checked;
};

extern const FormWindow kWindow;
extern const std::span<const FormControl> kControls;
extern const std::span<const FormItem> kItems;
extern const int kTabStops;

// Control identifiers: 1000 + 100 per control in table order; a radio group's items follow it.
constexpr int ControlId(int index) { return 1000 + 100 * index; }
constexpr int ItemId(int index, int item) { return ControlId(index) + 1 + item; }

// The index of the control named name, -1 when there is none.
inline int IndexOf(const char* name) {
  for (int i = 0; i < static_cast<int>(kControls.size()); ++i) {
    if (std::strcmp(kControls[static_cast<std::size_t>(i)].name, name) == 0) return i;
  }
  return -1;
}

}  // namespace corvane_form
