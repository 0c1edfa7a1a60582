// Reading a Python sequence of str (a list, a tuple, a str as a sequence of
// one-character strings, any object the interpreter treats as a sequence).
#pragma once

#include <string>
#include <vector>

#include "pyutil.h"

namespace wayvane::python {

// Appends the items to `out` in index order. TypeError naming the function
// and `name` when `value` is not a sequence or an item is not a str; a
// failure of the sequence itself (its length, an item) propagates. Returns
// false with the exception set.
bool arg_text_sequence(const char* function, const char* name, PyObject* value,
                       std::vector<std::string>& out);

}  // namespace wayvane::python
