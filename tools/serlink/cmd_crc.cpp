// SPDX-License-Identifier: MIT
// serlink crc: the check bytes of a form, computed by the library.
#include <cstdio>

#include "bytes.h"
#include "commands.h"
#include "crc_forms.h"

namespace serlink_tool {

int execute(const CrcCommand& c) {
  const CrcForm* form = find_crc_form(c.form);
  if (form == nullptr) return fail("no frame check named " + c.form);
  return write_out(hex_text(check_bytes(*form, c.data)) + "\n") ? kExitDone : output_failed();
}

}  // namespace serlink_tool
